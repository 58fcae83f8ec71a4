// Host waits: a task waits on real work (a worker job, an HTTP exchange)
// without blocking the main thread; only where a task may yield
// (event_loop.h).
//
//   int net_fetch(lua_State* L) {            // published as it is
//       ...check the arguments...
//       WaitTicket t = begin_host_wait(L, "VoHttp.fetch");  // raises outside a task
//       if (!start_work(host_uv_loop(L), t)) {
//           cancel_host_wait(t);
//           return luaL_error(L, "VoHttp.fetch: ...");
//       }
//       return park_task(L, t);               // the last thing it does
//   }
//   // later, in a libuv callback on the main thread:
//   resume_waiting_task(t, [&](lua_State* L) { lua_pushstring(L, body); return 1; });
//
// The task resumes at the next run of ready tasks: the values become the
// C function's results, or the error is raised in the task at the call,
// as it is (no position is added). The wait passes through any number of
// VoEventLoop.pcall around it. A wake-up may come before park_task.
//
// A service keeps a libuv handle or request active while its work runs
// (that is what keeps run_event_loop waiting), allocates its handles so
// that they live until their close callback, and closes them in its own
// __gc, which runs before the loop's (its module opens later). When the
// host closes, the loop runs until every request is done; wake-ups then
// are dropped.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {
#include <lua.h>
}

namespace zephyn {

struct Scheduler;

struct WaitTicket {
    Scheduler* scheduler = nullptr;
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
};

// Pushes values for the waiting task onto L and returns how many; a Lua
// error it raises is raised in the task instead.
using PushValues = std::function<int(lua_State* L)>;

// [-0, +0, e] Starts a wait for the code that called the C function running on L.
// Raises "<operation>: must be called inside a task" or "<operation>:
// cannot yield inside pcall or a C function (use VoEventLoop.pcall)".
WaitTicket begin_host_wait(lua_State* L, const char* operation);

// [-?, +0, -] Parks the task; return its result from the C function at once.
int park_task(lua_State* L, const WaitTicket& ticket);

// Drops a ticket that will never be resumed (the work did not start).
void cancel_host_wait(const WaitTicket& ticket);

// From a libuv callback on the main thread: the task continues with the
// values that `push` pushes.
void resume_waiting_task(const WaitTicket& ticket, const PushValues& push);

// The same, but the one value that `push_error` pushes is raised as an
// error in the task.
void fail_waiting_task(const WaitTicket& ticket, const PushValues& push_error);

// [-0, +0, -] Number of tasks parked on a host wait.
int waiting_task_count(lua_State* L);

// A service whose waits often end within microseconds, with no I/O of the
// loop's own (the worker threads), may add a poller. Before the loop would
// block for I/O while tasks wait on the host, it calls each poller, which
// may wait a little for its work, wakes the tasks of what is done
// (resume_waiting_task, fail_waiting_task) and returns whether it woke any;
// the loop then runs those tasks without blocking. Pollers are called on
// the main thread as libuv callbacks are.
using HostPoller = bool (*)(void* data);

// [-0, +0, e] Adds a poller to the host whose state is L.
void add_host_poller(lua_State* L, HostPoller poll, void* data);

// [-0, +0, -] Removes a poller added with the same arguments; nothing when
// there is none.
void remove_host_poller(lua_State* L, HostPoller poll, void* data);

}  // namespace zephyn
