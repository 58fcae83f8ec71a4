// The host's own environments: the tables that the host's code runs in
// (the globals, each toolkit's, a spec file's), never handed to plug-ins.
// A Lua function whose environment is none of them is plug-in code, which
// is how the budget (budget.h) tells the two apart. Includes nothing of
// the host, so that the toolkits mark theirs without standing on the
// budget.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// [-0, +0, m] Marks the table at `index` as an environment of the host's
// own code: in a stopped slice, every other Lua function raises.
void mark_host_environment(lua_State* L, int index);

// [-0, +1, m] Pushes the table of the host's environments (environment ->
// true, weak keys; made at the first use).
void push_host_environments(lua_State* L);

}  // namespace zephyn
