// VoSystemInfoWin.isVistaOrLater (): true on Windows Vista and later. The
// reference host stands for a current Windows whatever system it runs on,
// so the answer is always true; the toolkit imports the module only while
// WIN_ENV is true.
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

int sysinfo_is_vista_or_later(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

int open_system_info_win(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, sysinfo_is_vista_or_later);
    lua_setfield(L, -2, "isVistaOrLater");
    publish(L, "VoSystemInfoWin");
    return 0;
}

}  // namespace zephyn
