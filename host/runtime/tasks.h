// Tasks of the event loop: posting them, resuming them in rounds, what a
// yield, an end or an error of one does, and VoEventLoop.sleep and
// yieldToScheduler. Internal to the event loop's files.
#pragma once

#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace zephyn {

struct Scheduler;
struct Task;

// [-(nargs + 1), +0, m] post_task (event_loop.h), returning the new task.
Task& post_new_task(lua_State* L, int nargs, const char* name);

// Each task ready at the start runs once; those that become ready meanwhile
// wait for the next round.
void run_round(Scheduler* s);

// Runs rounds until no task is ready; false after kMaxRounds rounds with
// tasks still ready.
bool run_until_idle(Scheduler* s);

// [-0, +0, m] Sets on the table on top VoEventLoop's sleep and
// yieldToScheduler, with the scheduler as upvalue.
void set_task_functions(lua_State* L, Scheduler* s);

// [-0, +0, m] Sets on the helpers' table on top postFinishedTask and
// taskFailed (event_loop.h).
void set_task_helpers(lua_State* L);

}  // namespace zephyn
