// VoEventLoop: the scheduler of cooperative tasks and timers on a libuv
// loop. The C++ side keeps the queues; task coroutines, timer callbacks
// and wake-up values live in registry tables. The task-safe pcall is Lua
// (event_loop.lua): in Lua 5.1 only a Lua frame can continue after a yield.
//
// A host wait yields from the service's C function, so its wake-up values
// become that function's results. A failed wait cannot raise from a C
// frame that is gone; instead the waiting thread resumes with a one-shot
// count hook that raises the error at the caller's next instruction (as
// lua.c raises "interrupted!"), and then restores the thread's own hook.
#include "runtime/event_loop.h"

#include <uv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/budget.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// Registry slots (push_registry_slot): every wait and wake-up looks them up.
char kSchedulerKey;  // the scheduler's userdata
char kTasksKey;      // ref -> task thread
char kTimersKey;     // ref -> timer callback
char kWakesKey;      // ref -> wake-up values
char kRaiseKey;      // thread -> error to raise
char kTaskOfKey;     // thread -> task id, weak keys
char kHelpersKey;    // event_loop.lua
constexpr const char* kLoggerName = "VoEventLoop";
constexpr int kMaxRounds = 10000;
// A task that keeps yielding (without sleeping or waiting on the host):
// past kBusyYields yields in a row, on a real clock, each further yield
// pauses it for kBusyPause seconds (the other tasks run meanwhile), so
// that a polling loop does not hold a core; past Plugins.taskYieldLimit
// yields in a row it is stopped.
constexpr long long kBusyYields = 100;
constexpr double kBusyPause = 0.01;
constexpr long long kDefaultYieldLimit = 1000000;

// First value of every yield to the scheduler.
char kYieldMarker;

enum YieldKind { kYield = 1, kSleep = 2, kWait = 3 };

enum class TaskState { Ready, Running, Sleeping, Waiting };

enum class EntryKind : unsigned char { Wake, Timer };

// One due event: a sleeping task to wake, or a timer to fire.
struct Entry {
    double due;
    std::uint64_t seq;  // arming order
    EntryKind kind;
    std::uint64_t id;
    bool operator<(const Entry& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

struct Task {
    lua_State* co = nullptr;
    int ref = LUA_NOREF;       // the thread in kTasksKey
    int finish_ref = LUA_NOREF;  // the finisher in kTasksKey, if it has one
    std::string name;
    TaskState state = TaskState::Ready;
    int nargs = 0;             // values on co's stack for the next resume
    int wake_ref = LUA_NOREF;  // or wake-up values in kWakesKey
    lua_State* waited = nullptr;  // the thread whose C function waited
    Entry wake{};              // while sleeping
    SliceStack slices;         // a plug-in's task: its slices (budget.h)
    long long yields = 0;      // yields in a row without a sleep or a host wait
};

struct Timer {
    int ref = LUA_NOREF;  // the callback in kTimersKey
    int owner = LUA_NOREF;  // a plug-in's callback: its owner (budget.h)
    double period = 0;    // 0: once
    Entry entry{};
};

struct HostWait {
    lua_State* thread = nullptr;  // where the waiting C function runs
    std::uint64_t task = 0;       // the task, once it parked
    int wake_ref = LUA_NOREF;     // the values, once they came
};

// A thread's own hook, put back once the error is raised.
struct SavedHook {
    lua_Hook hook;
    int mask;
    int count;
};

}  // namespace

struct Scheduler {
    explicit Scheduler(bool virtual_time) : clock(virtual_time) {}

    uv_loop_t loop{};
    uv_timer_t wake_timer{};   // real time: ends uv_run at the next due time
    uv_timer_t limit_timer{};  // wait_for_host_work's real-time limit
    bool limit_reached = false;
    bool loop_open = false;

    Clock clock;
    lua_State* main = nullptr;    // the state the module opened on
    lua_State* driver = nullptr;  // the thread running the scheduler now
    bool driving = false;
    bool closing = false;

    std::uint64_t next_seq = 1;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, Task> tasks;  // references stay valid as tasks come and go
    std::deque<std::uint64_t> ready;
    std::set<Entry> timeline;
    std::map<std::uint64_t, Timer> timers;
    std::unordered_map<std::uint64_t, HostWait> waits;
    std::map<lua_State*, SavedHook> raising;
    std::vector<std::pair<HostPoller, void*>> pollers;
    Budget* budget = nullptr;
    SliceStack no_slices;  // what a modal loop runs on: waiting is not charged
    int waiting = 0;
    int failed_tasks = 0;   // tasks that an error ended
    int failed_timers = 0;  // timer callbacks that raised
    long long yield_limit = 0;  // Plugins.taskYieldLimit; 0: not read yet

    // A time on the clock. Virtual times snap to whole nanoseconds, so that
    // 0.1 + 0.2 seconds of advancing reaches a timer due at 0.3.
    double at(double t) const { return clock.is_virtual() ? std::round(t * 1e9) / 1e9 : t; }
};

namespace {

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

// The thread on which the scheduler runs Lua code now.
lua_State* host_thread(Scheduler* s) { return s->driver ? s->driver : s->main; }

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

// Pops the value on top into registry[table] and returns its reference.
int ref_into(lua_State* L, const void* table) {
    push_registry_slot(L, table);
    lua_insert(L, -2);
    int ref = luaL_ref(L, -2);
    lua_pop(L, 1);
    return ref;
}

// {======================================================================
// Logging

// {======================================================================
// Where a yield is possible

bool is_task_thread(lua_State* L) {
    push_registry_slot(L, &kTaskOfKey);
    lua_pushthread(L);
    lua_rawget(L, -2);
    bool found = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return found;
}

// No C function between the running C function (level 0) and the base of
// the coroutine.
bool no_c_frames_above(lua_State* L) {
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "S", &ar);
        if (ar.what[0] == 'C') return false;
    }
    return true;
}

void check_can_yield(lua_State* L, const char* operation) {
    if (!is_task_thread(L)) luaL_error(L, "%s: must be called inside a task", operation);
    if (!no_c_frames_above(L))
        luaL_error(L, "%s: cannot yield inside pcall or a C function (use VoEventLoop.pcall)", operation);
}

// {======================================================================
// Running tasks

void end_task(Scheduler* s, std::uint64_t id) {
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    lua_State* L = host_thread(s);
    unref(L, &kTasksKey, it->second.ref);
    unref(L, &kTasksKey, it->second.finish_ref);
    unref(L, &kWakesKey, it->second.wake_ref);
    budget_release_stack(L, it->second.slices);
    s->tasks.erase(it);
}

int loop_format_task_error(lua_State* L) {
    // stack: thread, name, error
    push_helper(L, "taskError");
    lua_insert(L, 1);
    lua_call(L, 3, 1);
    return 1;
}

void report_task_error(Scheduler* s, Task& t) {
    ++s->failed_tasks;
    lua_State* L = host_thread(s);
    lua_State* co = t.co;
    // stack (co): ..., error
    lua_pushcfunction(L, loop_format_task_error);
    push_registry_slot(L, &kTasksKey);
    lua_rawgeti(L, -1, t.ref);
    lua_remove(L, -2);
    lua_pushlstring(L, t.name.data(), t.name.size());
    lua_xmove(co, L, 1);
    if (lua_pcall(L, 3, 1, 0) != 0) {
        lua_pop(L, 1);
        lua_pushfstring(L, "task \"%s\" failed", t.name.c_str());
    }
    log_host_error(L, kLoggerName, lua_tostring(L, -1));
    lua_pop(L, 1);
}

void raise_hook(lua_State* L, lua_Debug*) {
    push_registry_slot(L, &kSchedulerKey);
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    SavedHook saved{nullptr, 0, 0};
    auto it = s->raising.find(L);
    if (it != s->raising.end()) {
        saved = it->second;
        s->raising.erase(it);
    }
    lua_sethook(L, saved.hook, saved.mask, saved.count);
    push_registry_slot(L, &kRaiseKey);
    lua_pushthread(L);
    lua_rawget(L, -2);
    lua_pushthread(L);
    lua_pushnil(L);
    lua_rawset(L, -4);
    lua_remove(L, -2);
    lua_error(L);
}

// Moves the wake-up values stored under `ref` onto co's stack and returns
// how many; for a failed wait, arms `waited` to raise the error instead.
int push_wake_values(Scheduler* s, lua_State* co, int ref, lua_State* waited) {
    push_registry_slot(co, &kWakesKey);
    lua_rawgeti(co, -1, ref);
    luaL_unref(co, -2, ref);
    lua_remove(co, -2);
    int table = lua_gettop(co);
    lua_getfield(co, table, "failed");
    bool failed = lua_toboolean(co, -1);
    lua_pop(co, 1);
    if (failed && waited) {
        push_registry_slot(co, &kRaiseKey);
        lua_pushthread(waited);
        lua_xmove(waited, co, 1);
        lua_rawgeti(co, table, 1);
        lua_rawset(co, -3);
        lua_settop(co, table - 1);
        s->raising[waited] = SavedHook{lua_gethook(waited), lua_gethookmask(waited), lua_gethookcount(waited)};
        lua_sethook(waited, raise_hook, LUA_MASKCOUNT, 1);
        return 0;
    }
    lua_getfield(co, table, "n");
    int n = int(lua_tointeger(co, -1));
    lua_pop(co, 1);
    luaL_checkstack(co, n + 1, "VoEventLoop: too many wake-up values");
    for (int i = 1; i <= n; ++i) lua_rawgeti(co, table, i);
    lua_remove(co, table);
    return n;
}

void make_ready(Scheduler* s, std::uint64_t id, Task& t) {
    t.state = TaskState::Ready;
    s->ready.push_back(id);
}

void on_yield(Scheduler* s, std::uint64_t id, Task& t) {
    lua_State* co = t.co;
    int n = lua_gettop(co);
    int kind = kYield;
    double arg = 0;
    if (n >= 3 && lua_touserdata(co, 1) == &kYieldMarker) {
        kind = int(lua_tointeger(co, 2));
        arg = lua_tonumber(co, 3);
    }
    lua_settop(co, 0);
    if (kind == kYield && ++t.yields > kBusyYields && !s->clock.is_virtual()) {
        kind = kSleep;
        arg = kBusyPause;
    } else if (kind != kYield) {
        t.yields = 0;
    }
    switch (kind) {
    case kSleep:
        t.state = TaskState::Sleeping;
        t.wake = Entry{s->at(s->clock.now() + arg), s->next_seq++, EntryKind::Wake, id};
        s->timeline.insert(t.wake);
        break;
    case kWait: {
        auto w = s->waits.find(std::uint64_t(arg));
        if (w == s->waits.end()) {
            // Nobody will resume this ticket: go on at once.
            log_host_error(host_thread(s), kLoggerName, "a task waited on an unknown or cancelled ticket");
            make_ready(s, id, t);
        } else if (w->second.wake_ref != LUA_NOREF) {
            t.wake_ref = w->second.wake_ref;
            t.waited = w->second.thread;
            s->waits.erase(w);
            make_ready(s, id, t);
        } else {
            w->second.task = id;
            t.state = TaskState::Waiting;
            ++s->waiting;
        }
        break;
    }
    default:
        make_ready(s, id, t);
        break;
    }
}

// The task's function has returned (status 0) or raised: the task goes on
// with its finisher, finisher(true) on the same thread, or finisher(false,
// error, the dead thread) on a new one, since a thread that raised cannot
// run again. Returns the number of arguments on t.co for its resume.
int start_finisher(Scheduler* s, std::uint64_t id, Task& t, int status) {
    lua_State* L = host_thread(s);
    lua_State* co = t.co;
    push_registry_slot(L, &kTasksKey);
    int tasks = lua_gettop(L);
    lua_rawgeti(L, tasks, t.finish_ref);
    luaL_unref(L, tasks, t.finish_ref);
    t.finish_ref = LUA_NOREF;
    if (status == 0) {
        lua_settop(co, 0);
        lua_xmove(L, co, 1);
        lua_pushboolean(co, 1);
        lua_settop(L, tasks - 1);
        return 1;
    }
    // stack (L): tasks, finisher, the dead thread, next; (co): ..., error
    lua_rawgeti(L, tasks, t.ref);
    lua_State* next = lua_newthread(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, tasks, t.ref);
    push_registry_slot(L, &kTaskOfKey);
    lua_pushvalue(L, -2);
    lua_pushnumber(L, lua_Number(id));
    lua_rawset(L, -3);
    lua_pop(L, 2);
    lua_pushvalue(L, tasks + 1);
    lua_xmove(L, next, 1);  // the finisher
    lua_pushboolean(next, 0);
    lua_xmove(co, next, 1);  // the error
    lua_xmove(L, next, 1);   // the dead thread
    lua_settop(L, tasks - 1);
    t.co = next;
    return 3;
}

// Plugins.taskYieldLimit, read at the first resume.
long long yield_limit(Scheduler* s, lua_State* L) {
    if (s->yield_limit != 0) return s->yield_limit;
    s->yield_limit = kDefaultYieldLimit;
    push_configuration_value(L, "Plugins.taskYieldLimit");
    if (!lua_isnil(L, -1)) {
        double n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        if (n >= 1 && n <= 1e15 && std::floor(n) == n) {
            s->yield_limit = static_cast<long long>(n);
        } else {
            log_host_error(L, kLoggerName,
                           lua_pushfstring(L, "Plugins.taskYieldLimit must be a whole number of at least 1; using %d",
                                           int(kDefaultYieldLimit)));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return s->yield_limit;
}

// [-0, +1, m] on t.co: the stop of a task past the yield limit, which
// then fails as if it had raised it (it is not resumed again).
void push_busy_stop(Scheduler* s, lua_State* L, Task& t) {
    char count[32];
    std::snprintf(count, sizeof count, "%lld", s->yield_limit);
    const char* label = budget_push_label(L, t.slices);
    if (label)
        lua_pushfstring(L, "%s was stopped after %s yields in a row running task \"%s\", the limit for a task that "
                           "yields without sleeping or waiting (Plugins.taskYieldLimit)",
                        label, count, t.name.c_str());
    else
        lua_pushfstring(L, "task \"%s\" was stopped after %s yields in a row, the limit for a task that yields "
                           "without sleeping or waiting (Plugins.taskYieldLimit)",
                        t.name.c_str(), count);
    lua_remove(L, -2);
    lua_xmove(L, t.co, 1);
}

void resume_task(Scheduler* s, std::uint64_t id) {
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    Task& t = it->second;  // stays valid while other tasks come and go
    int nargs = t.nargs;
    t.nargs = 0;
    if (t.wake_ref != LUA_NOREF) {
        nargs = push_wake_values(s, t.co, t.wake_ref, t.waited);
        t.wake_ref = LUA_NOREF;
        t.waited = nullptr;
    }
    t.state = TaskState::Running;
    lua_State* L = host_thread(s);
    bool busy = t.yields > yield_limit(s, L);
    SliceStack* outside = budget_enter(L, s->budget, &t.slices, t.co);
    for (;;) {
        int status;
        if (busy) {
            busy = false;
            push_busy_stop(s, L, t);
            t.yields = 0;
            status = LUA_ERRRUN;
        } else {
            status = lua_resume(t.co, nargs);
        }
        if (status == LUA_YIELD) {
            budget_leave(L, s->budget, outside);
            on_yield(s, id, t);
            budget_flush(L, s->budget);
            return;
        }
        if (status != 0 && budget_stopped(L)) {
            // The stop, not whatever the plug-in's own handlers made of it.
            lua_pop(t.co, 1);
            lua_xmove(L, t.co, 1);
        }
        if (t.finish_ref == LUA_NOREF) {
            if (status != 0) report_task_error(s, t);
            break;
        }
        budget_restart(L);
        nargs = start_finisher(s, id, t, status);
    }
    budget_leave(L, s->budget, outside);
    end_task(s, id);
    budget_flush(L, s->budget);
}

// Each task ready at the start runs once; those that become ready meanwhile
// wait for the next round.
void run_round(Scheduler* s) {
    for (std::size_t n = s->ready.size(); n > 0 && !s->ready.empty(); --n) {
        std::uint64_t id = s->ready.front();
        s->ready.pop_front();
        resume_task(s, id);
    }
}

bool run_until_idle(Scheduler* s) {
    for (int round = 0; !s->ready.empty(); ++round) {
        if (round == kMaxRounds) return false;
        run_round(s);
    }
    return true;
}

// {======================================================================
// Timers and the timeline

// [-1, +1, m] Message handler of a timer callback: any error value becomes
// its text (event_loop.lua's errorText), with a traceback.
int timer_error_handler(lua_State* L) {
    push_helper(L, "errorText");
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    return traceback_handler(L);
}

void stop_timer(Scheduler* s, lua_State* L, std::uint64_t id) {
    auto it = s->timers.find(id);
    if (it == s->timers.end()) return;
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
    lua_rawgeti(L, -1, timer.ref);
    lua_remove(L, -2);
    if (owner != LUA_NOREF) budget_push(L, owner, "a timer callback");
    if (timer.period > 0) {
        // Re-armed before the call, so that the callback can stop it.
        timer.entry = Entry{s->at(timer.entry.due + timer.period), s->next_seq++, EntryKind::Timer, id};
        s->timeline.insert(timer.entry);
    } else {
        unref(L, &kTimersKey, timer.ref);
        budget_release(L, owner);
        s->timers.erase(it);
    }
    lua_pushcfunction(L, timer_error_handler);
    lua_insert(L, -2);
    int status = lua_pcall(L, 0, 0, -2);
    lua_remove(L, status != 0 ? -2 : -1);
    if (owner != LUA_NOREF && budget_pop(L)) {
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

void fire(Scheduler* s, const Entry& e) {
    if (e.kind == EntryKind::Timer) {
        fire_timer(s, e.id);
        return;
    }
    auto it = s->tasks.find(e.id);
    if (it != s->tasks.end() && it->second.state == TaskState::Sleeping) make_ready(s, e.id, it->second);
}

// Fires, in order, every entry due at `now` or before.
void fire_due(Scheduler* s, double now) {
    while (!s->timeline.empty() && s->timeline.begin()->due <= now) {
        Entry e = *s->timeline.begin();
        s->timeline.erase(s->timeline.begin());
        fire(s, e);
    }
}

// {======================================================================
// Driving the scheduler: one driver at a time, reset on every exit

struct Drive {
    Scheduler* s;
    const char* operation;
    double seconds;
    bool result;
    bool bounded = false;  // tasks still ready after kMaxRounds are left to the loop
};

int drive_advance(lua_State* L) {
    auto* d = static_cast<Drive*>(lua_touserdata(L, 1));
    Scheduler* s = d->s;
    double target = s->at(s->clock.now() + d->seconds);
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
    if (!idle && !d->bounded)
        return luaL_error(L, "%s: tasks kept yielding for %d rounds without the clock moving",
                          d->operation, kMaxRounds);
    return 0;
}

void on_uv_timer(uv_timer_t*) {}

void on_limit(uv_timer_t* handle) {
    static_cast<Scheduler*>(handle->data)->limit_reached = true;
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

int drive_wait(lua_State* L) {
    auto* d = static_cast<Drive*>(lua_touserdata(L, 1));
    Scheduler* s = d->s;
    s->limit_reached = false;
    double ms = d->seconds * 1000.0;
    uv_update_time(&s->loop);
    uv_timer_start(&s->limit_timer, on_limit, ms > 0 ? std::uint64_t(std::ceil(ms)) : 0, 0);
    while ((s->waiting > 0 || !s->ready.empty()) && !s->limit_reached) {
        if (!s->ready.empty()) {
            run_round(s);
            uv_run(&s->loop, UV_RUN_NOWAIT);
        } else {
            if (!uv_loop_alive(&s->loop)) break;  // nothing can wake them
            if (poll_host_work(s)) continue;
            uv_run(&s->loop, UV_RUN_ONCE);
        }
    }
    uv_timer_stop(&s->limit_timer);
    d->result = s->waiting == 0;
    return 0;
}

int drive_loop(lua_State* L) {
    auto* d = static_cast<Drive*>(lua_touserdata(L, 1));
    Scheduler* s = d->s;
    while (!s->tasks.empty()) {
        fire_due(s, s->clock.now());
        if (!s->ready.empty()) {
            run_round(s);
            uv_run(&s->loop, UV_RUN_NOWAIT);
            continue;
        }
        if (s->clock.is_virtual() && s->waiting == 0 && !s->timeline.empty()) {
            s->clock.set(s->timeline.begin()->due);
            continue;
        }
        if (poll_host_work(s)) continue;
        if (!s->timeline.empty() && !s->clock.is_virtual()) {
            double ms = (s->timeline.begin()->due - s->clock.now()) * 1000.0;
            uv_update_time(&s->loop);
            uv_timer_start(&s->wake_timer, on_uv_timer, ms > 0 ? std::uint64_t(std::ceil(ms)) : 0, 0);
        } else if (!uv_loop_alive(&s->loop)) {
            lua_pushfstring(L, "%d task(s) wait on the host with nothing left to wake them",
                            int(s->tasks.size()));
            log_host_error(L, kLoggerName, lua_tostring(L, -1));
            lua_pop(L, 1);
            break;
        }
        uv_run(&s->loop, UV_RUN_ONCE);
        uv_timer_stop(&s->wake_timer);
    }
    return 0;
}

// One turn of a modal loop (run_event_loop_until): the due timers, the
// ready tasks, else one wait for I/O of at most kModalTurnMs.
constexpr double kModalTurnMs = 250;

int drive_turn(lua_State* L) {
    auto* d = static_cast<Drive*>(lua_touserdata(L, 1));
    Scheduler* s = d->s;
    fire_due(s, s->clock.now());
    if (!s->ready.empty()) {
        run_round(s);
        uv_run(&s->loop, UV_RUN_NOWAIT);
        return 0;
    }
    if (poll_host_work(s)) return 0;
    double ms = kModalTurnMs;
    if (!s->timeline.empty() && !s->clock.is_virtual())
        ms = std::min(ms, (s->timeline.begin()->due - s->clock.now()) * 1000.0);
    uv_update_time(&s->loop);
    uv_timer_start(&s->wake_timer, on_uv_timer, ms > 0 ? std::uint64_t(std::ceil(ms)) : 0, 0);
    uv_run(&s->loop, UV_RUN_ONCE);
    uv_timer_stop(&s->wake_timer);
    return 0;
}

// Runs `body` as the scheduler's driver on L. Lua errors pass on to the
// caller once the driver is reset.
void drive(lua_State* L, Scheduler* s, lua_CFunction body, Drive& d) {
    if (s->driving) luaL_error(L, "%s: cannot run the scheduler from inside a task or timer", d.operation);
    s->driving = true;
    s->driver = L;
    int status = lua_cpcall(L, body, &d);
    s->driving = false;
    s->driver = nullptr;
    if (status != 0) lua_error(L);
}

// {======================================================================
// VoEventLoop functions; upvalue 1: the scheduler

double check_seconds(lua_State* L, int arg, const char* fname, bool positive) {
    if (lua_type(L, arg) != LUA_TNUMBER) type_error(L, arg, fname, "number");
    double seconds = lua_tonumber(L, arg);
    if (!std::isfinite(seconds) || seconds < 0 || (positive && seconds == 0))
        arg_error(L, arg, fname, positive ? "a period greater than 0 expected" : "finite seconds of 0 or more expected");
    return seconds;
}

int loop_sleep(lua_State* L) {
    double seconds = check_seconds(L, 1, "VoEventLoop.sleep", false);
    check_can_yield(L, "VoEventLoop.sleep");
    lua_settop(L, 0);
    lua_pushlightuserdata(L, &kYieldMarker);
    lua_pushinteger(L, kSleep);
    lua_pushnumber(L, seconds);
    return lua_yield(L, 3);
}

int loop_yield_to_scheduler(lua_State* L) {
    check_can_yield(L, "VoEventLoop.yieldToScheduler");
    lua_settop(L, 0);
    lua_pushlightuserdata(L, &kYieldMarker);
    lua_pushinteger(L, kYield);
    lua_pushnumber(L, 0);
    return lua_yield(L, 3);
}

int loop_can_yield(lua_State* L) {
    lua_pushboolean(L, can_yield_to_scheduler(L));
    return 1;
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
    lua_pushcclosure(L, loop_timer_stop, 2);
    lua_setfield(L, -2, "stop");
    return 1;
}

int loop_after_delay(lua_State* L) { return add_timer(L, "VoEventLoop.afterDelay", false); }
int loop_on_pulse(lua_State* L) { return add_timer(L, "VoEventLoop.onPulse", true); }

// {======================================================================
// zephyn.* host functions for scripts and specs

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

// {======================================================================
// Wake-ups

struct WakeRequest {
    const PushValues* push;
    bool failed;
    int ref;
    lua_State* task;  // push_wake: the parked task's thread
    int count;        // push_wake: how many values it got
};

int loop_call_push(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    return with_cpp_errors(L, [&] { return (*r->push)(L); });
}

// Packs { n =, failed =, values... } from r->push into kWakesKey; an
// error in the push fails the wait with it.
int pack_wake(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushcfunction(L, loop_call_push);
    lua_pushlightuserdata(L, r);
    bool failed = r->failed;
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) failed = true;
    if (failed) lua_settop(L, 1);  // the one error value
    int n = lua_gettop(L);
    lua_createtable(L, n, 2);
    lua_insert(L, 1);
    for (int i = n; i >= 1; --i) lua_rawseti(L, 1, i);
    lua_pushinteger(L, n);
    lua_setfield(L, 1, "n");
    lua_pushboolean(L, failed);
    lua_setfield(L, 1, "failed");
    r->ref = ref_into(L, &kWakesKey);
    return 0;
}

// The common wake-up, a parked task that gets values: r->push's values go
// straight onto the task's stack, above its yield, where its resume takes
// them as arguments. An error in the push is left on top.
int push_wake(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    int n = with_cpp_errors(L, [&] { return (*r->push)(L); });
    if (!lua_checkstack(r->task, n + LUA_MINSTACK)) return luaL_error(L, "VoEventLoop: too many wake-up values");
    lua_xmove(L, r->task, n);
    r->count = n;
    return 0;
}

// The push may run code that posts tasks or begins waits, which may rehash
// the maps: entries are looked up again after it.
void wake_task(const WaitTicket& ticket, const PushValues& push, bool failed) {
    Scheduler* s = ticket.scheduler;
    if (!s || s->closing) return;
    auto w = s->waits.find(ticket.id);
    if (w == s->waits.end() || w->second.wake_ref != LUA_NOREF) return;
    lua_State* L = host_thread(s);
    std::uint64_t task = w->second.task;
    lua_State* thread = w->second.thread;
    auto t = task == 0 ? s->tasks.end() : s->tasks.find(task);
    if (t != s->tasks.end() && !failed) {
        Task* parked = &t->second;  // a reference stays valid through a rehash
        WakeRequest direct{&push, false, LUA_NOREF, parked->co, 0};
        if (cached_cpcall(L, push_wake, &direct) == 0) {
            s->waits.erase(ticket.id);
            --s->waiting;
            parked->nargs = direct.count;
            make_ready(s, task, *parked);
            return;
        }
        // The wait fails with the push's error instead.
        std::string error = to_std_string(L, -1);
        lua_pop(L, 1);
        wake_task(ticket, [&error](lua_State* L) {
            lua_pushlstring(L, error.data(), error.size());
            return 1;
        }, true);
        return;
    }
    WakeRequest r{&push, failed, LUA_NOREF, nullptr, 0};
    if (cached_cpcall(L, pack_wake, &r) != 0) {
        std::fprintf(stderr, "VoEventLoop: cannot wake a task: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        return;
    }
    w = s->waits.find(ticket.id);
    if (task == 0 && w != s->waits.end()) {
        w->second.wake_ref = r.ref;  // woken before it parked
        return;
    }
    if (w == s->waits.end()) {
        unref(L, &kWakesKey, r.ref);
        return;
    }
    s->waits.erase(w);
    t = s->tasks.find(task);
    if (t == s->tasks.end()) {
        unref(L, &kWakesKey, r.ref);
        return;
    }
    --s->waiting;
    t->second.wake_ref = r.ref;
    t->second.waited = thread;
    make_ready(s, task, t->second);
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
    Drive d{s, "run_event_loop", 0, false};
    s->driving = true;
    s->driver = L;
    int status = lua_cpcall(L, drive_loop, &d);
    s->driving = false;
    s->driver = nullptr;
    if (status != 0) {
        log_host_error(L, kLoggerName, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

namespace {

// stack: the scheduler (light), the step function
int modal_loop(lua_State* L) {
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, 1));
    for (;;) {
        // Each turn drives the scheduler on its own, so that the step may
        // run the ready tasks itself (as the view operations do).
        Drive d{s, "run_event_loop_until", 0, false};
        drive(L, s, drive_turn, d);
        lua_pushvalue(L, 2);
        lua_call(L, 0, 1);
        bool done = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (done) return 0;
    }
}

}  // namespace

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
    Drive d{s, "zephyn.advance", seconds, false};
    drive(L, s, drive_advance, d);
}

void run_ready_tasks(lua_State* L, bool bounded) {
    Scheduler* s = scheduler_of(L);
    Drive d{s, "zephyn.runTasks", 0, false, bounded};
    if (!s->clock.is_virtual()) {
        // A real clock does not stand still: only the tasks and timers due now.
        d.seconds = s->clock.now();
        drive(L, s, [](lua_State* L) {
            auto* d = static_cast<Drive*>(lua_touserdata(L, 1));
            fire_due(d->s, d->seconds);
            if (!run_until_idle(d->s) && !d->bounded)
                return luaL_error(L, "%s: tasks kept yielding for %d rounds", d->operation, kMaxRounds);
            return 0;
        }, d);
        return;
    }
    drive(L, s, drive_advance, d);
}

bool wait_for_host_work(lua_State* L, double limit_seconds) {
    Scheduler* s = scheduler_of(L);
    Drive d{s, "zephyn.waitForTasks", limit_seconds, false};
    drive(L, s, drive_wait, d);
    return d.result;
}

double clock_now(lua_State* L) { return scheduler_of(L)->clock.now(); }

int pending_task_count(lua_State* L) { return int(scheduler_of(L)->tasks.size()); }

int pending_task_count(lua_State* L, const char* name) {
    int count = 0;
    for (const auto& entry : scheduler_of(L)->tasks) count += entry.second.name == name;
    return count;
}

int waiting_task_count(lua_State* L) { return scheduler_of(L)->waiting; }

int failed_task_count(lua_State* L) { return scheduler_of(L)->failed_tasks; }

int failed_timer_count(lua_State* L) { return scheduler_of(L)->failed_timers; }

namespace {

// [-(nargs + 1), +0, m] post_task, returning the new task.
Task& post_new_task(lua_State* L, int nargs, const char* name) {
    Scheduler* s = scheduler_of(L);
    int base = lua_gettop(L) - nargs;  // the function
    int owner = budget_owner_of(L, base);
    if (!lua_isfunction(L, base) || lua_iscfunction(L, base)) {
        push_helper(L, "call");
        lua_insert(L, base);
        ++nargs;
    }
    lua_State* co = lua_newthread(L);
    // stack: f, args..., thread
    lua_insert(L, base);
    lua_xmove(L, co, nargs + 1);
    std::uint64_t id = s->next_id++;
    push_registry_slot(L, &kTaskOfKey);
    lua_pushvalue(L, -2);
    lua_pushnumber(L, lua_Number(id));
    lua_rawset(L, -3);
    lua_pop(L, 1);
    int ref = ref_into(L, &kTasksKey);
    Task& t = s->tasks[id];
    t.co = co;
    t.ref = ref;
    t.name = name ? name : "";
    t.nargs = nargs;
    if (owner != LUA_NOREF) {
        t.slices.emplace_back();
        t.slices.back().owner = owner;
        t.slices.back().what = "task \"" + t.name + "\"";
    }
    make_ready(s, id, t);
    return t;
}

}  // namespace

void post_task(lua_State* L, int nargs, const char* name) { post_new_task(L, nargs, name); }

bool can_yield_to_scheduler(lua_State* L) { return is_task_thread(L) && no_c_frames_above(L); }

void push_event_loop_helpers(lua_State* L) {
    push_registry_slot(L, &kHelpersKey);
}

uv_loop_t* host_uv_loop(lua_State* L) { return &scheduler_of(L)->loop; }

WaitTicket begin_host_wait(lua_State* L, const char* operation) {
    Scheduler* s = scheduler_of(L);
    check_can_yield(L, operation);
    WaitTicket t{s, s->next_id++};
    s->waits[t.id].thread = L;
    return t;
}

int park_task(lua_State* L, const WaitTicket& ticket) {
    lua_settop(L, 0);
    lua_pushlightuserdata(L, &kYieldMarker);
    lua_pushinteger(L, kWait);
    lua_pushnumber(L, lua_Number(ticket.id));
    return lua_yield(L, 3);
}

void cancel_host_wait(const WaitTicket& ticket) {
    Scheduler* s = ticket.scheduler;
    if (!s) return;
    auto w = s->waits.find(ticket.id);
    if (w == s->waits.end() || w->second.task != 0) return;
    if (!s->closing && w->second.wake_ref != LUA_NOREF) unref(host_thread(s), &kWakesKey, w->second.wake_ref);
    s->waits.erase(w);
}

void add_host_poller(lua_State* L, HostPoller poll, void* data) {
    Scheduler* s = scheduler_of(L);
    with_cpp_errors(L, [&] {
        s->pollers.emplace_back(poll, data);
        return 0;
    });
}

void remove_host_poller(lua_State* L, HostPoller poll, void* data) {
    push_registry_slot(L, &kSchedulerKey);
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!s) return;
    auto& p = s->pollers;
    p.erase(std::remove(p.begin(), p.end(), std::make_pair(poll, data)), p.end());
}

void resume_waiting_task(const WaitTicket& ticket, const PushValues& push) { wake_task(ticket, push, false); }

void fail_waiting_task(const WaitTicket& ticket, const PushValues& push_error) {
    wake_task(ticket, push_error, true);
}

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
    lua_pushcfunction(L, [](lua_State* L) {
        // stack: name, finisher, f, args...
        const char* name = check_string(L, 1, "postFinishedTask");
        if (!lua_isfunction(L, 2)) type_error(L, 2, "postFinishedTask", "function");
        if (!lua_isfunction(L, 3)) type_error(L, 3, "postFinishedTask", "function");
        lua_pushvalue(L, 2);
        int finisher = ref_into(L, &kTasksKey);
        Task& t = post_new_task(L, lua_gettop(L) - 3, name);
        t.finish_ref = finisher;
        return 0;
    });
    lua_setfield(L, -2, "postFinishedTask");
    lua_pushcfunction(L, [](lua_State* L) {
        const char* text = check_string(L, 1, "taskFailed");
        ++scheduler_of(L)->failed_tasks;
        log_host_error(L, kLoggerName, text);
        return 0;
    });
    lua_setfield(L, -2, "taskFailed");
    add_budget_helpers(L, -1);
    set_registry_slot(L, &kHelpersKey);

    // VoEventLoop
    const luaL_Reg functions[] = {
        {"sleep", loop_sleep},
        {"yieldToScheduler", loop_yield_to_scheduler},
        {"canYieldToScheduler", loop_can_yield},
        {"afterDelay", loop_after_delay},
        {"onPulse", loop_on_pulse},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushlightuserdata(L, s);
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -2, f->name);
    }
    push_helper(L, "pcall");
    lua_setfield(L, -2, "pcall");
    publish(L, "VoEventLoop");

    const luaL_Reg host_functions[] = {
        {"advance", loop_zephyn_advance},
        {"runTasks", loop_zephyn_run_tasks},
        {"now", loop_zephyn_now},
        {"waitForTasks", loop_zephyn_wait_for_tasks},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, host_functions);
    return 0;
}

}  // namespace zephyn
