// The memory ceiling of a host: every Lua state of the host (its main
// state and its worker states) allocates through one allocator that counts
// the bytes of them all and refuses an allocation that would take the
// count past the limit (Plugins.memoryLimit, set by memory_limit.cpp). Lua
// turns a refusal into its "not enough memory" error; the budget
// (budget.h) makes a refusal inside a plug-in's slice that slice's stop,
// with a diagnostic naming the plug-in and the limit. Host code outside
// every slice may use a reserve above the limit, so that it can report the
// refusal and go on. Each state takes its bytes from the count a batch at
// a time (at most 64 KiB ahead of its use), so that the threads do not
// share a counter on every allocation. It includes nothing of the host: the
// budget tells it through memory_watch_code whether plug-in code runs.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <lua.h>
}

namespace zephyn {

struct MemoryCeiling;

// The default limit: a quarter of the memory the process may use (the
// physical memory, or its control group's limit when lower), at most 2 GiB.
std::size_t default_memory_limit();

// A new ceiling with the default limit. Ceilings are never freed: a worker
// thread left behind at exit may still allocate through one.
MemoryCeiling* new_memory_ceiling();

// A new Lua state allocating under `ceiling` (with lauxlib's panic
// function); null when it cannot be made. With no ceiling, a plain
// state. `main` states give host code
// outside slices the reserve; worker states have none.
lua_State* new_limited_state(MemoryCeiling* ceiling, bool main);

// Closes a state made by new_limited_state.
void close_limited_state(lua_State* L);

// [-0, +0, -] The ceiling a state allocates under, or null.
MemoryCeiling* memory_ceiling_of(lua_State* L);

// [-0, +0, -] The limit in bytes (0 for a state without a ceiling).
std::size_t memory_limit_bytes(lua_State* L);

// [-0, +0, -] Sets the limit of L's ceiling.
void set_memory_limit(lua_State* L, std::size_t bytes);

// [-0, +0, -] How many allocations of L's state have been refused so far.
std::uint64_t memory_refusals(lua_State* L);

// [-0, +0, -] Bytes held by the states of L's ceiling.
std::size_t memory_in_use(lua_State* L);

// Whether plug-in code runs that the limit binds (then host code's
// reserve is not given): called by the allocator of a main state with
// `data` and the state's refusals so far (memory_refusals).
using BoundedCode = bool (*)(const void* data, std::uint64_t refusals);

// [-0, +0, -] The budget's view of L's main state, through which its
// allocator sees whether plug-in code is running (null: none).
void memory_watch_code(lua_State* L, BoundedCode bounded, const void* data);

// [-0, +0, -] A full collection, protected, when an allocation of L's
// state was refused since the last one: before host code allocates
// unprotected (pcall_traceback), so that a refusal's garbage is gone.
void collect_after_refusal(lua_State* L);

// [-0, +1, m] "the memory limit of N MiB (Plugins.memoryLimit)".
const char* push_memory_limit_text(lua_State* L);

}  // namespace zephyn
