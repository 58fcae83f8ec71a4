// Timers and the timeline (see timers.h).
#include "runtime/timers.h"

#include "runtime/budget.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/scheduler.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// [-1, +1, m] Message handler of a timer callback: any error value becomes
// its text (event_loop.lua's errorText), with a traceback.
int timer_error_handler(lua_State* L) {
    push_helper(L, "errorText");
    // The helper goes below the error value, so that lua_call takes it as the function and the
    // error as its argument.
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    return traceback_handler(L);
}

// An unknown id is ignored, so stopping a timer twice, or after its only firing, does nothing.
void stop_timer(Scheduler* s, lua_State* L, std::uint64_t id) {
    auto it = s->timers.find(id);
    if (it == s->timers.end()) return;
    // The timeline is searched by value, so the record's copy of the entry must match the one last
    // inserted; fire_timer() renews both together.
    s->timeline.erase(it->second.entry);
    unref(L, &kTimersKey, it->second.ref);
    budget_release(L, it->second.owner);
    s->timers.erase(it);
}

void fire_timer(Scheduler* s, std::uint64_t id) {
    auto it = s->timers.find(id);
    if (it == s->timers.end()) return;
    lua_State* L = host_thread(s);
    Timer& timer = it->second;
    int owner = timer.owner;
    push_registry_slot(L, &kTimersKey);
    // The function is on the stack before its reference can go, so it stays alive when a one-shot
    // is released below or a pulse stops itself.
    lua_rawgeti(L, -1, timer.ref);
    lua_remove(L, -2);
    if (owner != LUA_NOREF) budget_push(L, owner, "a timer callback");
    // A pulse counts on from its last due time, not from the present: with a period of 2, due at
    // 10 and fired at 11, it asks for 12.
    if (timer.period > 0) {
        // Re-armed before the call, so that the callback can stop it.
        timer.entry = Entry{s->at(timer.entry.due + timer.period), s->next_seq++, EntryKind::Timer, id};
        s->timeline.insert(timer.entry);
    } else {
        unref(L, &kTimersKey, timer.ref);
        budget_release(L, owner);
        // `timer` dangles from here on, which is why `owner` was copied out.
        s->timers.erase(it);
    }
    lua_pushcfunction(L, timer_error_handler);
    lua_insert(L, -2);
    int status = lua_pcall(L, 0, 0, -2);
    // After a failure the error lies on top of the handler; after a success the handler itself is
    // the top.
    lua_remove(L, status != 0 ? -2 : -1);
    if (owner != LUA_NOREF && budget_pop(L)) {
        // The budget's message takes the place of the callback's own error; if the callback
        // returned normally, the message is dropped.
        if (status != 0) lua_replace(L, -2);
        else lua_pop(L, 1);
        // A pulse whose callback was stopped would be stopped again at
        // every period: it ends here.
        stop_timer(s, L, id);
    }
    if (status != 0) {
        ++s->failed_timers;
        lua_pushliteral(L, "timer callback failed: ");
        lua_insert(L, -2);
        lua_concat(L, 2);
        log_host_error(L, kLoggerName, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    budget_flush(L, s->budget);
}

// upvalues: the scheduler, the timer's id. Ignores its arguments, so that
// timer:stop() and timer.stop() both work.
int loop_timer_stop(lua_State* L) {
    stop_timer(upvalue_scheduler(L), L, std::uint64_t(lua_tonumber(L, lua_upvalueindex(2))));
    return 0;
}

int add_timer(lua_State* L, const char* fname, bool pulse) {
    Scheduler* s = upvalue_scheduler(L);
    double seconds = check_seconds(L, 1, fname, pulse);
    if (!lua_isfunction(L, 2)) type_error(L, 2, fname, "function");
    lua_settop(L, 2);
    std::uint64_t id = s->next_id++;
    // Read while the function is still at index 2, before it is moved into the registry table.
    int owner = budget_owner_of(L, 2);
    int ref = ref_into(L, &kTimersKey);
    Timer& timer = s->timers[id];
    timer.ref = ref;
    timer.owner = owner;
    timer.period = pulse ? seconds : 0;
    timer.entry = Entry{s->at(s->clock.now() + seconds), s->next_seq++, EntryKind::Timer, id};
    s->timeline.insert(timer.entry);

    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, s);
    lua_pushnumber(L, lua_Number(id));
    // The closure carries the id and not a pointer, so a call made after the record is gone finds
    // nothing.
    lua_pushcclosure(L, loop_timer_stop, 2);
    lua_setfield(L, -2, "stop");
    return 1;
}

int loop_after_delay(lua_State* L) { return add_timer(L, "VoEventLoop.afterDelay", false); }
int loop_on_pulse(lua_State* L) { return add_timer(L, "VoEventLoop.onPulse", true); }

}  // namespace

void fire(Scheduler* s, const Entry& e) {
    if (e.kind == EntryKind::Timer) {
        fire_timer(s, e.id);
        return;
    }
    auto it = s->tasks.find(e.id);
    // A wake entry whose task has ended or is no longer sleeping is dropped.
    if (it != s->tasks.end() && it->second.state == TaskState::Sleeping) make_ready(s, e.id, it->second);
}

void fire_due(Scheduler* s, double now) {
    while (!s->timeline.empty() && s->timeline.begin()->due <= now) {
        // Copied and taken off first, because a callback may add or erase entries. The loop reads
        // begin() afresh, so an entry added meanwhile and due by `now` fires in this same call.
        Entry e = *s->timeline.begin();
        s->timeline.erase(s->timeline.begin());
        fire(s, e);
    }
}

void set_timer_functions(lua_State* L, Scheduler* s) {
    const luaL_Reg functions[] = {
        {"afterDelay", loop_after_delay},
        {"onPulse", loop_on_pulse},
        {nullptr, nullptr},
    };
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushlightuserdata(L, s);
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -2, f->name);
    }
}

}  // namespace zephyn
