// The instruction budget of plug-in code on the main thread, and the
// main thread's time per plug-in.
//
// A slice is one run of a plug-in's code without a pause: its init script,
// a provider member, an HTTP handler call, an observer or timer callback,
// a task between two yields. A thread that runs a slice carries a count
// hook (put on when the slice starts, off when it ends; a plug-in's task
// and the coroutines made inside a slice keep theirs) that fires every
// kBudgetStep VM instructions and charges them to the innermost slice of
// the running stack (the main thread's, or the running task's own while it
// runs). Code outside slices runs without a hook. A slice past
// Plugins.instructionBudget instructions is stopped: from then on every
// instruction of plug-in code (any Lua function whose environment is not
// one of the host's, host_environments.h, whatever environment the
// plug-in gave it or however it loaded it) raises the stop
// message, so that its own pcall cannot hold on, while host code between it
// and the slice's start unwinds as usual. A slice may carry a limit and a
// stop message of its own (a manifest's). Waiting (a sleep, a yield, a host
// wait, a modal dialog) ends the counting; the next run starts afresh.
//
// An owner is the loader's table for one load of a plug-in: `label` (the
// plug-in's name and identifier), `mainSeconds` (added at every slice
// boundary); plug-in environments map to it (setOwner), so that tasks,
// timers and callbacks find their owner by the function's environment; a
// task or timer whose function is no plug-in's (the toolkit's wrapper, a C
// function) is the owner's of the slice that posted it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace zephyn {

// VM instructions between two runs of the count hook.
constexpr int kBudgetStep = 10000;
// Plugins.instructionBudget when not set: about one second of Lua that
// calls functions and reads tables (docs/limits.md has the conversion).
constexpr long long kDefaultInstructionBudget = 150000000;

struct Budget;

struct Slice {
    int owner = LUA_NOREF;  // the owner in the budget's owners table
    lua_State* hooked = nullptr;  // the thread whose hook the slice put on
    std::string what;       // what the plug-in was running
    long long used = 0;
    long long limit = 0;    // 0: Plugins.instructionBudget
    std::string text;       // the stop message when not the budget's
    bool stopped = false;
    bool memory = false;          // stopped at the memory ceiling (memory_ceiling.h)
    std::uint64_t refusals = 0;   // the state's memory refusals when it started
    std::uint64_t id = 0;
};

using SliceStack = std::vector<Slice>;

// [-0, +0, m] Sets up the budget of the state; returns it.
Budget* install_budget(lua_State* L);

// [-0, +0, m] A new owner reference for a task's or timer's function at
// `index`: through its environment, else the owner of the running slice
// (the function is posted on that plug-in's behalf); LUA_NOREF when
// neither is a plug-in's.
int budget_owner_of(lua_State* L, int index);

// [-0, +0, -] Drops an owner reference (LUA_NOREF: nothing).
void budget_release(lua_State* L, int owner);

// [-0, +0, m] Starts a slice for `owner` (a reference, copied) on the running stack.
void budget_push(lua_State* L, int owner, const char* what);

// [-0, +0, m] Ends the innermost slice; true, with the stop message
// pushed, when it was stopped.
bool budget_pop(lua_State* L);

// [-0, +0, -] Makes `stack` the running one, with every slice counting
// afresh, for code that runs on `thread` (which gets the hook when the
// stack has a slice); returns the one that ran before.
SliceStack* budget_enter(lua_State* L, Budget* b, SliceStack* stack, lua_State* thread);

// [-0, +0, -] Puts back the stack that budget_enter returned.
void budget_leave(lua_State* L, Budget* b, SliceStack* previous);

// [-0, +0, -] Whether the innermost slice of the running stack was stopped;
// then its message is pushed.
bool budget_stopped(lua_State* L);

// [-0, +0, -] The innermost slice counts afresh (a task's finisher after
// its function ended).
void budget_restart(lua_State* L);

// [-0, +0, -] Drops the slices of a stack that will not run again.
void budget_release_stack(lua_State* L, SliceStack& stack);

// [-0, +0, -] Records every stop that no catcher recorded, through the
// recorder the loader set. Never raises.
void budget_flush(lua_State* L, Budget* b);

// [-0, +1, m] The label of the owner of the outermost slice of `stack`
// (its plug-in's name and identifier), or nil (then returns null).
const char* budget_push_label(lua_State* L, const SliceStack& stack);

// [-0, +0, m] Adds to the table at `index` the Lua helpers: ownerOf(fn),
// setOwner(env, owner), enterSlice(owner, what) -> token,
// leaveSlice(token) -> nil | stop message, takeStop(owner, text) -> bool
// (a catcher records that stop itself), setStopRecorder(fn), flushStops(),
// hookThread(thread) (the count hook on a coroutine made inside a slice),
// environmentKind(env) -> "host" | the owner | nil.
void add_budget_helpers(lua_State* L, int index);

}  // namespace zephyn
