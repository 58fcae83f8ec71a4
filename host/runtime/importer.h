// The globals import, export and require, and the host functions
// zephyn.require (a toolkit's internal module) and zephyn.bundleImage.
#pragma once

struct lua_State;

namespace zephyn {

// [-0, +1, e] import(name) from C++: pushes the module, running its chunk on first use.
// Raises a Lua error as the global import does.
void push_imported(lua_State* L, const char* name);

}  // namespace zephyn
