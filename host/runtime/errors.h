// ZpErrors: errors meant for the user. throwUserError (text) raises a user
// error, a table { message = text } with the user-error metatable; its
// tostring is exactly the text. The error dialog of a function context
// shows a user error's text as it is, with no position or traceback.
#pragma once

#include <cstddef>

struct lua_State;

namespace zephyn {

// [-0, +1, m] Pushes a new user error carrying `len` bytes of `text`.
void push_user_error(lua_State* L, const char* text, std::size_t len);

// [-0, +1, m] Pushes the ZpErrors module table (for worker states as well).
void push_errors_module(lua_State* L);

// [-0, +0, -] Whether the value at `index` is a user error.
bool is_user_error(lua_State* L, int index);

// [-0, +0, -] The text of the user error at `index` (pointing into the Lua string, valid
// while the error value is on the stack), or nullptr for any other value.
const char* user_error_text(lua_State* L, int index, std::size_t* len);

}  // namespace zephyn
