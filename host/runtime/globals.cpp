// WIN_ENV and MAC_ENV: true on that platform only (--platform win|mac).
#include "runtime/host.h"
#include "runtime/platform_module.h"

namespace zephyn {

int open_globals(lua_State* L) {
    Platform p = host_of(L).options().platform;
    lua_pushboolean(L, p == Platform::Win);
    lua_setglobal(L, "WIN_ENV");
    lua_pushboolean(L, p == Platform::Mac);
    lua_setglobal(L, "MAC_ENV");
    lua_pushstring(L, platform_name(p));
    set_zephyn_field(L, "platform");
    return 0;
}

}  // namespace zephyn
