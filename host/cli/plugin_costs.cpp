/*
 * Runs a Lua module on a host through call_step and prints its text field, or returns 1 when the
 * Lua call fails.
 */
#include "cli/plugin_costs.h"

#include "cli/command_host.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"

namespace zephyn {

namespace {

int run_costs(lua_State* L) {
    load_host_lua(L, "cli/plugin_costs.lua");
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "text");
    // Removing the table beneath leaves the text as the one result.
    lua_remove(L, -2);
    return 1;
}

}  // namespace

int plugin_costs_command(const HostOptions& options, std::ostream& out, std::ostream& err) {
    return run_on_host(options, err, [&](Host& host) {
        lua_State* L = host.state();
        lua_pushcfunction(L, run_costs);
        if (!call_step(L, 0, 1, err)) return 1;
        out << to_std_string(L, -1);
        lua_pop(L, 1);
        return 0;
    });
}

}  // namespace zephyn
