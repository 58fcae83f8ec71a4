#include "cli/plugin_costs.h"

#include <exception>

#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"

namespace zephyn {

namespace {

int run_costs(lua_State* L) {
    load_host_lua(L, "cli/plugin_costs.lua");
    lua_call(L, 0, 1);
    return 1;
}

}  // namespace

int plugin_costs_command(const HostOptions& options, std::ostream& out, std::ostream& err) {
    try {
        Host host(options);
        host.load_toolkits();
        lua_State* L = host.state();
        lua_pushcfunction(L, run_costs);
        if (pcall_traceback(L, 0, 1) != 0) {
            err << "zephyn: " << to_std_string(L, -1) << "\n";
            return 1;
        }
        out << to_std_string(L, -1);
        lua_pop(L, 1);
        return 0;
    } catch (const std::exception& e) {
        err << "zephyn: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace zephyn
