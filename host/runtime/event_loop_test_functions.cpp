// The zephyn.* host functions of the event loop for scripts and specs:
// zephyn.advance, runTasks, now and waitForTasks, on its C++ interface.
#include "runtime/event_loop.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

int loop_zephyn_advance(lua_State* L) {
    if (lua_type(L, 1) != LUA_TNUMBER) type_error(L, 1, "zephyn.advance", "number");
    advance_clock(L, lua_tonumber(L, 1));
    return 0;
}

int loop_zephyn_run_tasks(lua_State* L) {
    run_ready_tasks(L);
    return 0;
}

int loop_zephyn_now(lua_State* L) {
    lua_pushnumber(L, clock_now(L));
    return 1;
}

int loop_zephyn_wait_for_tasks(lua_State* L) {
    if (lua_type(L, 1) != LUA_TNUMBER || !(lua_tonumber(L, 1) >= 0))
        arg_error(L, 1, "zephyn.waitForTasks", "a limit in seconds of 0 or more expected");
    lua_pushboolean(L, wait_for_host_work(L, lua_tonumber(L, 1)));
    return 1;
}

}  // namespace

int open_event_loop_test_functions(lua_State* L) {
    const luaL_Reg functions[] = {
        {"advance", loop_zephyn_advance},
        {"runTasks", loop_zephyn_run_tasks},
        {"now", loop_zephyn_now},
        {"waitForTasks", loop_zephyn_wait_for_tasks},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, functions);
    return 0;
}

}  // namespace zephyn
