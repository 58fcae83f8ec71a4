#include "cli/bisect.h"

#include "cli/command_host.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"

namespace zephyn {

namespace {

// Upvalue 1: the step. Returns the text to print, or nil and the reason
// the step was refused.
int run_step(lua_State* L) {
    load_host_lua(L, "cli/bisect.lua");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "text");
    lua_getfield(L, -2, "refusal");
    lua_remove(L, -3);
    return 2;
}

}  // namespace

int bisect_command(const HostOptions& options, const std::string& step, std::ostream& out,
                   std::ostream& err) {
    // A profile in use (ProfileInUse) reaches main, which gives it its status.
    return run_on_host(options, err, [&](Host& host) {
        lua_State* L = host.state();
        lua_pushlstring(L, step.data(), step.size());
        lua_pushcclosure(L, run_step, 1);
        if (!call_step(L, 0, 2, err)) return 1;
        if (lua_isnil(L, -2)) {
            err << "zephyn: " << to_std_string(L, -1) << "\n";
            return 1;
        }
        out << to_std_string(L, -2);
        lua_pop(L, 2);
        return 0;
    });
}

}  // namespace zephyn
