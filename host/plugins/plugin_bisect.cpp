// zephyn.pluginBisect(): the bisect that finds the plug-in at fault
// (plugin_bisect.lua), loaded on the first call and kept for the host's
// life, so that the page and the command line share one module; and
// zephyn.pluginBisectRoute(): its route for the Plug-in Manager's page
// (plugin_bisect_route.lua), over that same module.
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

char kBisectKey;  // the bisect module, made at first use
char kRouteKey;   // its page route, made at first use

int bisect_zephyn_plugin_bisect(lua_State* L) {
    push_registry_slot(L, &kBisectKey);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
    load_host_lua(L, "plugins/plugin_bisect.lua");
    lua_call(L, 0, 1);
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kBisectKey);
    return 1;
}

int bisect_zephyn_plugin_bisect_route(lua_State* L) {
    push_registry_slot(L, &kRouteKey);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
    load_host_lua(L, "plugins/plugin_bisect_route.lua");
    bisect_zephyn_plugin_bisect(L);
    lua_call(L, 1, 1);
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kRouteKey);
    return 1;
}

}  // namespace

int open_plugin_bisect(lua_State* L) {
    const luaL_Reg functions[] = {
        {"pluginBisect", bisect_zephyn_plugin_bisect},
        {"pluginBisectRoute", bisect_zephyn_plugin_bisect_route},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, functions);
    return 0;
}

}  // namespace zephyn
