// VoZString.getISOLanguageCode (): the UI language code of the host, from
// --language (the case option `language` in specs) as it is given, with
// "-" written as "_" ("de", "zh_CN"); nil when the language is empty.
#include <string>

#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

int zstring_get_iso_language_code(lua_State* L) {
    const std::string& language = host_of(L).options().language;
    if (language.empty()) {
        lua_pushnil(L);
        return 1;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (char ch : language) {
        if (ch == '-') ch = '_';
        luaL_addchar(&b, ch);
    }
    luaL_pushresult(&b);
    return 1;
}

}  // namespace

int open_zstring(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, zstring_get_iso_language_code);
    lua_setfield(L, -2, "getISOLanguageCode");
    publish(L, "VoZString");
    return 0;
}

}  // namespace zephyn
