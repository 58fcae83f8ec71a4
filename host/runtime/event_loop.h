// VoEventLoop: cooperative tasks as coroutines on the main thread, timers,
// and the host's clock (real, or virtual in tests), on a libuv loop.
//
// Order. Ready tasks run first in, first out, by the order in which they
// were posted or became ready. Timers and sleeping tasks fire by due time,
// then by the order in which they were armed (a pulse re-arms each time
// it fires, a task each time it sleeps). A task runs until it
// finishes, sleeps, yields or waits on the host.
//
// Where a yield is possible. A task may sleep, yield or wait on the host
// only from its own coroutine or from a VoEventLoop.pcall inside it, and
// only when no C function lies between the caller and the task: inside a
// plain pcall, table.sort's comparator or string.gsub's callback it cannot
// (Lua 5.1 cannot yield across a C call). Timer callbacks, the main chunk
// and coroutines that scripts make themselves are not tasks. There
// canYieldToScheduler is false and sleep, yieldToScheduler and host waits
// raise an error naming the operation. (A Lua metamethod or for-iterator
// is a C boundary too that cannot be seen from a script; a yield there
// raises Lua's own "attempt to yield across metamethod/C-call boundary".)
// A task's own plain coroutine.yield counts as yieldToScheduler.
//
// A service's C function makes the task wait on real work through
// host_wait.h.
#pragma once

extern "C" {
#include <lua.h>
}

typedef struct uv_loop_s uv_loop_t;

namespace zephyn {

// [-0, +0, -] Runs the loop until no task is left (running, sleeping or waiting on the
// host). Timers alone do not keep it running. On a virtual clock it skips
// ahead to the next due time instead of waiting. Never raises: an error is
// logged by "VoEventLoop".
void run_event_loop(lua_State* L);

// [-0, +0, e] A modal loop for a dialog shown on the main thread: runs
// timers, tasks and I/O as run_event_loop does, and calls the Lua function
// at `index` after every turn (at least four times a second) until it
// returns true. Raises a Lua error from inside a task or timer, or when
// the function raises.
void run_event_loop_until(lua_State* L, int index);

// [-0, +0, e] Virtual time: moves the clock forward by `seconds`, running every due
// timer and waking every due task in time order; after each, the tasks
// that became ready run before time moves on. Raises a Lua error on a real
// clock, from inside a task or timer, or when tasks keep yielding for
// 10000 rounds without the clock moving.
void advance_clock(lua_State* L, double seconds);

// [-0, +0, e] Runs every task that is ready now, and the timers and sleepers that are
// due now, without moving the clock (advance_clock by 0). `bounded`: tasks
// that keep yielding stop it after 10000 rounds without an error (they run
// on at the loop's next turns), for a person's action in a dialog.
void run_ready_tasks(lua_State* L, bool bounded = false);

// [-0, +0, e] Runs the libuv loop, without moving the virtual clock, until no task
// waits on the host (and the tasks so woken have run) or `limit_seconds`
// of real time have passed. True when no task waits on the host.
bool wait_for_host_work(lua_State* L, double limit_seconds);

// [-0, +0, -] Seconds on the host's clock.
double clock_now(lua_State* L);

// [-0, +0, -] Number of tasks that have not finished.
int pending_task_count(lua_State* L);
// [-0, +0, -] Number of those named `name`.
int pending_task_count(lua_State* L, const char* name);

// [-0, +0, -] Number of tasks that an error has ended so far.
int failed_task_count(lua_State* L);

// [-0, +0, -] Number of timer callbacks that raised an error so far (each is logged).
int failed_timer_count(lua_State* L);

// [-0, +0, -] The libuv loop of this host, on which services run their
// I/O and host waits (host_wait.h).
uv_loop_t* host_uv_loop(lua_State* L);

// {======================================================================
// Tasks, for host modules

// [-(nargs + 1), +0, m] Pops the function and the `nargs` arguments above it and posts them as a
// new task named `name`. It first runs at the next run of ready tasks. An
// error that ends it is logged by "VoEventLoop" with a traceback.
void post_task(lua_State* L, int nargs, const char* name);

// [-0, +0, -] Whether the code that called the C function running on L may yield to
// the scheduler (see above).
bool can_yield_to_scheduler(lua_State* L);

// [-0, +1, -] Pushes the table of helpers for host modules written partly in Lua:
//   pcall (f, ...): the task-safe pcall (VoEventLoop.pcall);
//   pcallTraceback (f, ...): the task-safe pcall, returning true and f's
//     results, or false, the error value, a traceback ("stack traceback:
//     ...") and where it happened ("file:line" of the innermost Lua
//     function, or nil);
//   errorText (value): the message text of an error value (a string as it
//     is; a table's string field `message`; else tostring);
//   postFinishedTask (name, finisher, f, ...): post_task of f(...), and
//     once f has returned or raised the task goes on with finisher(true),
//     or finisher(false, error, the thread that the error ended);
//   traceOf (thread): the traceback of a thread that an error ended, and
//     where it happened (as pcallTraceback gives them);
//   taskFailed (text): logs why a task ended by an error that its own code
//     caught, and counts it as failed (failed_task_count);
//   ownerOf, setOwner, enterSlice, leaveSlice, takeStop, setStopRecorder,
//     flushStops, hookThread, environmentKind: the instruction budget's
//     (add_budget_helpers in budget.h).
// call and taskError are the loop's own.
void push_event_loop_helpers(lua_State* L);

}  // namespace zephyn
