// The state that the event loop's rooms share (event_loop.cpp, tasks,
// timers, host_wait, yield_check): the scheduler and its records. The C++
// side keeps the queues; task coroutines, timer callbacks and wake-up
// values live in registry tables. Only the loop's own files include it.
#pragma once

#include <uv.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/budget.h"
#include "runtime/clock.h"

extern "C" {
#include <lua.h>
}

namespace zephyn {

// Registry slots (push_registry_slot): every wait and wake-up looks them up.
extern char kSchedulerKey;  // the scheduler's userdata
extern char kTasksKey;      // ref -> task thread
extern char kTimersKey;     // ref -> timer callback
extern char kWakesKey;      // ref -> wake-up values
extern char kRaiseKey;      // thread -> error to raise
extern char kTaskOfKey;     // thread -> task id, weak keys
extern char kHelpersKey;    // event_loop.lua

constexpr const char* kLoggerName = "VoEventLoop";
constexpr int kMaxRounds = 10000;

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
    // Map nodes of ended waits, for new ones (add_wait, drop_wait): a wait
    // allocates nothing.
    std::vector<std::unordered_map<std::uint64_t, HostWait>::node_type> spare_waits;
    std::map<lua_State*, SavedHook> raising;
    std::vector<std::pair<bool (*)(void*), void*>> pollers;  // HostPoller (host_wait.h), its data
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

// [-0, +0, e] The scheduler of L's state; raises when the loop is not open.
Scheduler* scheduler_of(lua_State* L);

// The scheduler in upvalue 1 of the running C function.
Scheduler* upvalue_scheduler(lua_State* L);

// The thread on which the scheduler runs Lua code now.
inline lua_State* host_thread(Scheduler* s) { return s->driver ? s->driver : s->main; }

// [-0, +1, -] Pushes the helper `name` of event_loop.lua.
void push_helper(lua_State* L, const char* name);

// [-0, +0, -] Drops `ref` from registry[table] (LUA_NOREF, LUA_REFNIL: nothing).
void unref(lua_State* L, const void* table, int ref);

// [-1, +0, m] Pops the value on top into registry[table] and returns its reference.
int ref_into(lua_State* L, const void* table);

// [-0, +0, m] Adds the wait `id`, on a kept node when there is one.
HostWait& add_wait(Scheduler* s, std::uint64_t id);

// Ends the wait at `w`, keeping its node for a new one.
void drop_wait(Scheduler* s, std::unordered_map<std::uint64_t, HostWait>::iterator w);

// Queues a task to run at the next round.
inline void make_ready(Scheduler* s, std::uint64_t id, Task& t) {
    t.state = TaskState::Ready;
    s->ready.push_back(id);
}

// [-0, +0, e] A number of seconds at `arg` of `fname`: finite and 0 or
// more, or greater than 0 when `positive`.
double check_seconds(lua_State* L, int arg, const char* fname, bool positive);

}  // namespace zephyn
