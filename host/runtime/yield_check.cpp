// Where a yield is possible (see yield_check.h and event_loop.h).
#include "runtime/yield_check.h"

#include "runtime/lua_util.h"
#include "runtime/scheduler.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// First value of every yield to the scheduler.
char kYieldMarker;

bool is_task_thread(lua_State* L) {
    push_registry_slot(L, &kTaskOfKey);
    lua_pushthread(L);
    lua_rawget(L, -2);
    bool found = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return found;
}

// No C function between the running C function (level 0) and the base of
// the coroutine. Each level's function is looked at ("f"), not its source
// ("S"), whose text Lua would format on every call.
bool no_c_frames_above(lua_State* L) {
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "f", &ar);
        bool c = lua_iscfunction(L, -1);
        lua_pop(L, 1);
        if (c) return false;
    }
    return true;
}

}  // namespace

bool is_scheduler_yield(lua_State* co) { return lua_touserdata(co, 1) == &kYieldMarker; }

bool can_yield(lua_State* L) { return is_task_thread(L) && no_c_frames_above(L); }

void check_can_yield(lua_State* L, const char* operation) {
    if (!is_task_thread(L)) luaL_error(L, "%s: must be called inside a task", operation);
    if (!no_c_frames_above(L))
        luaL_error(L, "%s: cannot yield inside pcall or a C function (use VoEventLoop.pcall)", operation);
}

int yield_to_scheduler(lua_State* L, YieldKind kind, double arg) {
    lua_settop(L, 0);
    lua_pushlightuserdata(L, &kYieldMarker);
    lua_pushinteger(L, kind);
    lua_pushnumber(L, arg);
    return lua_yield(L, 3);
}

int loop_can_yield(lua_State* L) {
    lua_pushboolean(L, can_yield(L));
    return 1;
}

}  // namespace zephyn
