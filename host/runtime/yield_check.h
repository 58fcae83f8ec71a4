// Where a task may yield to the scheduler (event_loop.h says where): the
// checks, and the yield itself, whose first value marks it as the
// scheduler's. Internal to the event loop's files.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// What a task yields for.
enum YieldKind { kYield = 1, kSleep = 2, kWait = 3 };

// Whether the values on a task's stack after a yield (at least three)
// are the scheduler's: the marker, the kind, the argument.
bool is_scheduler_yield(lua_State* co);

// [-0, +0, -] Whether the code that called the running C function may
// yield to the scheduler: a task's thread, no C function in between.
bool can_yield(lua_State* L);

// [-0, +0, e] Raises "<operation>: must be called inside a task" or
// "<operation>: cannot yield inside pcall or a C function (use
// VoEventLoop.pcall)" where a yield is not possible.
void check_can_yield(lua_State* L, const char* operation);

// [-?, +0, -] Yields the running C function's task to the scheduler for
// `kind` with `arg` (seconds to sleep, or a wait's ticket); return its
// result from the C function at once.
int yield_to_scheduler(lua_State* L, YieldKind kind, double arg);

// VoEventLoop.canYieldToScheduler.
int loop_can_yield(lua_State* L);

}  // namespace zephyn
