// The Lua halves of the view toolkit, built into the host.
#pragma once

#include <cstddef>

extern "C" {
#include <lua.h>
}

namespace zephyn {

// The text of an embedded Lua half by its path ("host/view/view.lua"), or
// null. Defined by the generated source.
const char* view_lua_source(const char* name, std::size_t* size);

// Loads the embedded Lua half `name` under the chunk name "@<name>" and
// pushes its function; raises a Lua error when it is missing or does not
// compile.
void load_view_lua(lua_State* L, const char* name);

}  // namespace zephyn
