// A text form for plain Lua values (nil, booleans, numbers, strings and
// tables of them), parsed and never executed. Preferences are stored in it,
// and the spec runner hands case options to a fresh host with it.
#pragma once

#include <string>

struct lua_State;

namespace zephyn {

// [-0, +0, v] Encodes the value at `index`. Raises a Lua error naming `operation` for
// a value that cannot be kept (a function, a cycle, ...); pushes nothing.
std::string encode_value(lua_State* L, int index, const char* operation);

// [-0, +1, v] Decodes `text` and pushes the value. Raises a Lua error naming
// `operation` for malformed text.
void push_decoded_value(lua_State* L, const std::string& text, const char* operation);

// [-0, +1, v] The same for `len` bytes at `text`, such as a Lua string on the stack.
void push_decoded_value(lua_State* L, const char* text, size_t len, const char* operation);

}  // namespace zephyn
