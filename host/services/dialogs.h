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

}  // namespace zephyn
