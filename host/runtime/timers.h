// Timers and the timeline of the event loop: VoEventLoop.afterDelay and
// onPulse, and firing what is due (timers, and sleeping tasks, which then
// become ready). Internal to the event loop's files.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

struct Scheduler;
struct Entry;

// Fires one entry of the timeline (already taken off it).
void fire(Scheduler* s, const Entry& e);

// Fires, in order, every entry due at `now` or before.
void fire_due(Scheduler* s, double now);

// [-0, +0, m] Sets on the table on top VoEventLoop's afterDelay and
// onPulse, with the scheduler as upvalue.
void set_timer_functions(lua_State* L, Scheduler* s);

}  // namespace zephyn
