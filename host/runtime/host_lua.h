// The host's Lua halves: the .lua files beside their C++ rooms, embedded
// into the program when it is built.
//
// Adding a module's Lua half:
//   1. Put the file next to the module's .cpp, for instance
//      host/runtime/voclass.lua. The build finds every .lua under host/,
//      compiles it with `luac5.1` (a syntax error fails the build, naming
//      the file and line) and embeds the compiled chunk, which keeps its
//      line information; no build file names it.
//   2. In the module's open function (or wherever the half is needed) call
//      load_host_lua(L, "runtime/voclass.lua") and call the chunk it
//      pushes with whatever the half expects as `...`; it returns what the
//      file returns.
// Every half loads under the chunk name "@host/<folder>/<name>.lua", so
// error messages and tracebacks name the file and line as they stand in
// the repository.
#pragma once

#include "runtime/embedded_files.h"

struct lua_State;

namespace zephyn {

// [-0, +1, e] Pushes the compiled chunk of the Lua half at `path` (its path
// under host/, such as "runtime/voclass.lua"). Raises a Lua error for a
// path the build did not embed, or for a chunk that does not load.
void load_host_lua(lua_State* L, const char* path);

// The embedded halves by their paths under host/ ("runtime/voclass.lua"),
// each compiled by luac5.1 with line information; written by the build
// into host_lua_files.cpp.
extern const EmbeddedFile kHostLuaFiles[];

}  // namespace zephyn
