// VoEventLoop: the scheduler of cooperative tasks and timers on a libuv
// loop. This file opens it and drives it: one turn function whose modes
// cover every way the host runs the loop (as uv_run's do), and the C++
// interface. The records are in scheduler.h; tasks, timers, host waits and
// the yield checks have rooms of their own. The task-safe pcall is Lua
// (event_loop.lua): in Lua 5.1 only a Lua frame can continue after a yield.
#include "runtime/event_loop.h"

#include <uv.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "runtime/budget.h"
#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/scheduler.h"
#include "runtime/tasks.h"
#include "runtime/timers.h"
#include "runtime/yield_check.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// {======================================================================
// Turns of the loop: one driver at a time, reset on every exit

enum class RunMode {
    Default,   // until no task is left; a virtual clock skips to the next due time
    Once,      // one turn, waiting for I/O at most kModalTurnMs (a modal loop)
    NoWait,    // the timers and sleepers due now, then the ready tasks (a real clock)
    Advance,   // virtual time: moves the clock `seconds` forward, entry by entry
    HostWork,  // until no task waits on the host, or `seconds` of real time
};

// One turn of a modal loop waits for I/O at most this long.
constexpr double kModalTurnMs = 250;

struct Run {
    Scheduler* s;
    RunMode mode;
    const char* operation;
    double seconds = 0;
    bool bounded = false;  // tasks still ready after kMaxRounds are left to the loop
    bool result = false;   // HostWork: no task waits on the host
};

void on_uv_timer(uv_timer_t*) {}

void on_limit(uv_timer_t* handle) {
    static_cast<Scheduler*>(handle->data)->limit_reached = true;
}

// Starts `timer` to fire in `ms` of real time, rounded up.
void arm(Scheduler* s, uv_timer_t* timer, uv_timer_cb callback, double ms) {
    uv_update_time(&s->loop);
    uv_timer_start(timer, callback, ms > 0 ? std::uint64_t(std::ceil(ms)) : 0, 0);
}

// Before the loop blocks for I/O: true when a poller woke tasks, which the
// caller then runs instead of blocking.
bool poll_host_work(Scheduler* s) {
    if (s->waiting == 0) return false;
    bool woke = false;
    for (std::size_t i = 0; i < s->pollers.size(); ++i)
        if (s->pollers[i].first(s->pollers[i].second)) woke = true;
    return woke && !s->ready.empty();
}

// Advance: every entry due by the target fires at its own time; after
// each, the tasks that became ready run before time moves on.
int advance(lua_State* L, Run& r) {
    Scheduler* s = r.s;
    double target = s->at(s->clock.now() + r.seconds);
    bool idle = run_until_idle(s);
    while (idle && !s->timeline.empty() && s->timeline.begin()->due <= target) {
        Entry e = *s->timeline.begin();
        s->timeline.erase(s->timeline.begin());
        s->clock.set(e.due);
        fire(s, e);
        idle = run_until_idle(s);
    }
    if (idle) {
        s->clock.set(target);
        idle = run_until_idle(s);
    }
    if (!idle && !r.bounded)
        return luaL_error(L, "%s: tasks kept yielding for %d rounds without the clock moving",
                          r.operation, kMaxRounds);
    return 0;
}

// stack: the Run (light). Turns the loop as r.mode says. A turn: the due
// timers and sleepers (not in HostWork), then one round of the ready
// tasks with the I/O that is ready; with none ready, the pollers, else one
// wait for I/O, on a real clock no longer than the next due time.
int turn(lua_State* L) {
    Run& r = *static_cast<Run*>(lua_touserdata(L, 1));
    Scheduler* s = r.s;
    if (r.mode == RunMode::Advance) return advance(L, r);
    if (r.mode == RunMode::NoWait) {
        fire_due(s, s->clock.now());
        if (!run_until_idle(s) && !r.bounded)
            return luaL_error(L, "%s: tasks kept yielding for %d rounds", r.operation, kMaxRounds);
        return 0;
    }
    if (r.mode == RunMode::HostWork) {
        s->limit_reached = false;
        arm(s, &s->limit_timer, on_limit, r.seconds * 1000.0);
    }
    for (;;) {
        if (r.mode == RunMode::Default && s->tasks.empty()) break;
        if (r.mode == RunMode::HostWork && ((s->waiting == 0 && s->ready.empty()) || s->limit_reached)) break;
        if (r.mode != RunMode::HostWork) fire_due(s, s->clock.now());
        if (!s->ready.empty()) {
            run_round(s);
            uv_run(&s->loop, UV_RUN_NOWAIT);
            if (r.mode == RunMode::Once) break;
            continue;
        }
        if (r.mode == RunMode::Default && s->clock.is_virtual() && s->waiting == 0 && !s->timeline.empty()) {
            s->clock.set(s->timeline.begin()->due);
            continue;
        }
        if (r.mode == RunMode::HostWork && !uv_loop_alive(&s->loop)) break;  // nothing can wake them
        if (poll_host_work(s)) {
            if (r.mode == RunMode::Once) break;
            continue;
        }
        double ms = r.mode == RunMode::Once ? kModalTurnMs : -1;  // -1: no limit
        if (r.mode != RunMode::HostWork && !s->timeline.empty() && !s->clock.is_virtual()) {
            // An entry that fell due since fire_due waits 0 ms, not "no limit".
            double due = std::max(0.0, (s->timeline.begin()->due - s->clock.now()) * 1000.0);
            ms = ms < 0 ? due : std::min(ms, due);
        }
        if (r.mode == RunMode::Default && ms < 0 && !uv_loop_alive(&s->loop)) {
            lua_pushfstring(L, "%d task(s) wait on the host with nothing left to wake them",
                            int(s->tasks.size()));
            log_host_error(L, kLoggerName, lua_tostring(L, -1));
            lua_pop(L, 1);
            break;
        }
        if (ms >= 0) arm(s, &s->wake_timer, on_uv_timer, ms);
        uv_run(&s->loop, UV_RUN_ONCE);
        uv_timer_stop(&s->wake_timer);
        if (r.mode == RunMode::Once) break;
    }
    if (r.mode == RunMode::HostWork) {
        uv_timer_stop(&s->limit_timer);
        r.result = s->waiting == 0;
    }
    return 0;
}

// Turns the loop as the scheduler's driver on L. Lua errors pass on to the
// caller once the driver is reset.
void drive(lua_State* L, Run& r) {
    Scheduler* s = r.s;
    if (s->driving) luaL_error(L, "%s: cannot run the scheduler from inside a task or timer", r.operation);
    s->driving = true;
    s->driver = L;
    int status = lua_cpcall(L, turn, &r);
    s->driving = false;
    s->driver = nullptr;
    if (status != 0) lua_error(L);
}

// {======================================================================
// The scheduler's userdata

void close_any(uv_handle_t* handle, void*) {
    if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

int loop_scheduler_gc(lua_State* L) {
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, 1));
    s->closing = true;
    if (s->loop_open) {
        uv_walk(&s->loop, close_any, nullptr);
        uv_run(&s->loop, UV_RUN_DEFAULT);
        uv_loop_close(&s->loop);
        s->loop_open = false;
    }
    s->~Scheduler();
    return 0;
}

// stack: the scheduler (light), the step function
int modal_loop(lua_State* L) {
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, 1));
    for (;;) {
        // Each turn drives the scheduler on its own, so that the step may
        // run the ready tasks itself (as the view operations do).
        Run r{s, RunMode::Once, "run_event_loop_until"};
        drive(L, r);
        lua_pushvalue(L, 2);
        lua_call(L, 0, 1);
        bool done = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (done) return 0;
    }
}

}  // namespace

// {======================================================================
// The C++ interface

void run_event_loop(lua_State* L) {
    Scheduler* s = nullptr;
    push_registry_slot(L, &kSchedulerKey);
    s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!s) return;
    if (s->driving) {
        log_host_error(L, kLoggerName, "run_event_loop: the scheduler is already running");
        return;
    }
    Run r{s, RunMode::Default, "run_event_loop"};
    s->driving = true;
    s->driver = L;
    int status = lua_cpcall(L, turn, &r);
    s->driving = false;
    s->driver = nullptr;
    if (status != 0) {
        log_host_error(L, kLoggerName, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

void run_event_loop_until(lua_State* L, int index) {
    Scheduler* s = scheduler_of(L);
    index = abs_index(L, index);
    // The plug-in code that opened the dialog waits meanwhile.
    SliceStack* outside = budget_enter(L, s->budget, &s->no_slices, L);
    lua_pushcfunction(L, modal_loop);
    lua_pushlightuserdata(L, s);
    lua_pushvalue(L, index);
    int status = lua_pcall(L, 2, 0, 0);
    budget_leave(L, s->budget, outside);
    if (status != 0) lua_error(L);
}

void advance_clock(lua_State* L, double seconds) {
    Scheduler* s = scheduler_of(L);
    if (!s->clock.is_virtual()) luaL_error(L, "zephyn.advance: the clock is real; only virtual time can be advanced");
    if (!std::isfinite(seconds) || seconds < 0)
        luaL_error(L, "zephyn.advance: finite seconds of 0 or more expected");
    Run r{s, RunMode::Advance, "zephyn.advance", seconds};
    drive(L, r);
}

void run_ready_tasks(lua_State* L, bool bounded) {
    Scheduler* s = scheduler_of(L);
    // A real clock does not stand still: only the tasks and timers due now.
    Run r{s, s->clock.is_virtual() ? RunMode::Advance : RunMode::NoWait, "zephyn.runTasks", 0, bounded};
    drive(L, r);
}

bool wait_for_host_work(lua_State* L, double limit_seconds) {
    Run r{scheduler_of(L), RunMode::HostWork, "zephyn.waitForTasks", limit_seconds};
    drive(L, r);
    return r.result;
}

double clock_now(lua_State* L) { return scheduler_of(L)->clock.now(); }

int pending_task_count(lua_State* L) { return int(scheduler_of(L)->tasks.size()); }

int pending_task_count(lua_State* L, const char* name) {
    int count = 0;
    for (const auto& entry : scheduler_of(L)->tasks) count += entry.second.name == name;
    return count;
}

int failed_task_count(lua_State* L) { return scheduler_of(L)->failed_tasks; }

int failed_timer_count(lua_State* L) { return scheduler_of(L)->failed_timers; }

void post_task(lua_State* L, int nargs, const char* name) { post_new_task(L, nargs, name); }

bool can_yield_to_scheduler(lua_State* L) { return can_yield(L); }

void push_event_loop_helpers(lua_State* L) { push_registry_slot(L, &kHelpersKey); }

uv_loop_t* host_uv_loop(lua_State* L) { return &scheduler_of(L)->loop; }

int open_event_loop(lua_State* L) {
    bool virtual_time = host_of(L).options().virtual_time;
    auto* s = static_cast<Scheduler*>(lua_newuserdata(L, sizeof(Scheduler)));
    new (s) Scheduler(virtual_time);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, loop_scheduler_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kSchedulerKey);
    s->main = L;
    s->budget = install_budget(L);
    if (int rc = uv_loop_init(&s->loop); rc != 0)
        return luaL_error(L, "VoEventLoop: cannot start the libuv loop: %s", uv_strerror(rc));
    s->loop_open = true;
    uv_timer_init(&s->loop, &s->wake_timer);
    uv_timer_init(&s->loop, &s->limit_timer);
    s->limit_timer.data = s;
    uv_unref(reinterpret_cast<uv_handle_t*>(&s->limit_timer));

    for (const void* key : {&kTasksKey, &kTimersKey, &kWakesKey, &kRaiseKey}) {
        lua_newtable(L);
        set_registry_slot(L, key);
    }
    push_weak_table(L, "k");
    set_registry_slot(L, &kTaskOfKey);

    // The Lua half: stack: chunk, taskOf, canYield
    load_host_lua(L, "runtime/event_loop.lua");
    push_registry_slot(L, &kTaskOfKey);
    lua_pushcfunction(L, loop_can_yield);
    lua_call(L, 2, 1);
    // stack: helpers
    set_task_helpers(L);
    add_budget_helpers(L, -1);
    set_registry_slot(L, &kHelpersKey);

    // VoEventLoop
    lua_newtable(L);
    set_task_functions(L, s);
    lua_pushcfunction(L, loop_can_yield);
    lua_setfield(L, -2, "canYieldToScheduler");
    set_timer_functions(L, s);
    push_helper(L, "pcall");
    lua_setfield(L, -2, "pcall");
    publish(L, "VoEventLoop");

    return 0;
}

}  // namespace zephyn
