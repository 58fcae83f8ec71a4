// The scheduler's shared helpers (see scheduler.h).
#include "runtime/scheduler.h"

#include "runtime/lua_util.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

// Only the addresses of these variables matter: each one identifies a registry slot, so they must
// stay distinct objects.
char kSchedulerKey;
char kTasksKey;
char kTimersKey;
char kWakesKey;
char kRaiseKey;
char kTaskOfKey;
char kHelpersKey;

namespace {

// Limits how many nodes are kept after a burst of waits; further ones are freed.
constexpr std::size_t kSpareWaits = 1024;

}  // namespace

HostWait& add_wait(Scheduler* s, std::uint64_t id) {
    if (s->spare_waits.empty()) return s->waits[id];
    auto node = std::move(s->spare_waits.back());
    s->spare_waits.pop_back();
    node.key() = id;
    // The reused record still holds the ended wait's thread, task and wake_ref, so it is reset
    // before it goes back into the map.
    node.mapped() = HostWait{};
    return s->waits.insert(std::move(node)).position->second;
}

// Other iterators and references into the map stay valid, but w no longer belongs to it. The
// record's wake_ref is not released here.
void drop_wait(Scheduler* s, std::unordered_map<std::uint64_t, HostWait>::iterator w) {
    auto node = s->waits.extract(w);
    if (s->spare_waits.size() >= kSpareWaits) return;
    try {
        s->spare_waits.push_back(std::move(node));
    } catch (...) {
        // the node is freed instead
    }
}

Scheduler* scheduler_of(lua_State* L) {
    push_registry_slot(L, &kSchedulerKey);
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!s) luaL_error(L, "VoEventLoop is not open on this state");
    return s;
}

Scheduler* upvalue_scheduler(lua_State* L) {
    return static_cast<Scheduler*>(lua_touserdata(L, lua_upvalueindex(1)));
}

void push_helper(lua_State* L, const char* name) {
    push_registry_slot(L, &kHelpersKey);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

void unref(lua_State* L, const void* table, int ref) {
    if (ref == LUA_NOREF || ref == LUA_REFNIL) return;
    push_registry_slot(L, table);
    luaL_unref(L, -1, ref);
    lua_pop(L, 1);
}

int ref_into(lua_State* L, const void* table) {
    push_registry_slot(L, table);
    // luaL_ref takes the value from the top of the stack, so the table just pushed is moved
    // beneath it.
    lua_insert(L, -2);
    int ref = luaL_ref(L, -2);
    lua_pop(L, 1);
    return ref;
}

double check_seconds(lua_State* L, int arg, const char* fname, bool positive) {
    // Testing the type refuses a string such as "5", which lua_tonumber would convert.
    if (lua_type(L, arg) != LUA_TNUMBER) type_error(L, arg, fname, "number");
    double seconds = lua_tonumber(L, arg);
    // NaN would pass the comparison with 0, so isfinite is what stops it.
    if (!std::isfinite(seconds) || seconds < 0 || (positive && seconds == 0))
        arg_error(L, arg, fname, positive ? "a period greater than 0 expected" : "finite seconds of 0 or more expected");
    return seconds;
}

}  // namespace zephyn
