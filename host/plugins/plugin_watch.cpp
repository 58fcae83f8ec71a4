// zephyn.watchPlugins { window = seconds }: the Lua half (plugin_watch.lua)
// runs on the first call, with the folder-watch library.
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/folder_watch.h"

namespace zephyn {

namespace {

char kWatchPluginsKey;

// [-0, +1, e] The Lua half's watchPlugins function.
void push_watch_plugins(lua_State* L) {
    push_registry_slot(L, &kWatchPluginsKey);
    if (!lua_isnil(L, -1)) return;
    lua_pop(L, 1);
    load_host_lua(L, "plugins/plugin_watch.lua");
    push_folder_watch_library(L);
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "watchPlugins");
    lua_remove(L, -2);
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kWatchPluginsKey);
}

int watch_zephyn_watch_plugins(lua_State* L) {
    lua_settop(L, 1);
    push_watch_plugins(L);
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

}  // namespace

int open_plugin_watch(lua_State* L) {
    const luaL_Reg functions[] = {
        {"watchPlugins", watch_zephyn_watch_plugins},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, functions);
    return 0;
}

}  // namespace zephyn
