// Dialogs. The headless backend records what would be shown, so that tests
// can read it (zephyn.dialogs()).
#pragma once

#include <string>

struct lua_State;

namespace zephyn {

// [-0, +0, m] Shows (records) a dialog of `kind` ("message", "error", ...) with its
// text, and for the message dialog its informative text.
void show_dialog(lua_State* L, const std::string& kind, const std::string& text,
                 const std::string& info = std::string());

// [-0, +1, -] Pushes the recorder behind show_dialog as a Lua function
// (kind, text [, info]), for host modules that show further kinds of
// dialogs.
void push_dialog_recorder(lua_State* L);

}  // namespace zephyn
