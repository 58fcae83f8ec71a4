// On a virtual clock (zephyn test), os.time () and os.date without a time
// follow the host's clock: they read kVirtualEpoch plus the whole seconds
// of zephyn.now(), so a spec moves them with zephyn.advance. os.time with a
// table and os.date with a time are Lua's own. On a real clock both are
// left as they are.
#include <cmath>

#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// 2026-01-01 00:00:00 UTC: what os.time () gives at virtual time 0.
constexpr lua_Number kVirtualEpoch = 1767225600;

void push_virtual_time(lua_State* L) { lua_pushnumber(L, kVirtualEpoch + std::floor(clock_now(L))); }

// upvalue 1: Lua's os.time
int virtual_time(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        push_virtual_time(L);
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// upvalue 1: Lua's os.date
int virtual_date(lua_State* L) {
    lua_settop(L, 2);
    if (lua_isnil(L, 1)) {
        lua_pushliteral(L, "%c");
        lua_replace(L, 1);
    }
    if (lua_isnil(L, 2)) {
        push_virtual_time(L);
        lua_replace(L, 2);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
}

}  // namespace

int open_os_time(lua_State* L) {
    if (!host_of(L).options().virtual_time) return 0;
    lua_getglobal(L, "os");
    lua_getfield(L, -1, "time");
    lua_pushcclosure(L, virtual_time, 1);
    lua_setfield(L, -2, "time");
    lua_getfield(L, -1, "date");
    lua_pushcclosure(L, virtual_date, 1);
    lua_setfield(L, -2, "date");
    lua_pop(L, 1);
    return 0;
}

}  // namespace zephyn
