// The browser backend of the view toolkit (web_view.cpp, web_view.lua):
// modal dialogs and questions shown in a web page on loopback.
#pragma once

#include <string>

struct lua_State;

namespace zephyn {

// Starts the page's server and makes it the view toolkit's backend;
// returns the address to open (http://127.0.0.1:PORT/?token=...). Throws
// std::runtime_error when the server cannot start.
std::string start_web_view(lua_State* L);

// Tells the page that nothing more is shown and stops the server. Never
// raises; a failure is logged.
void stop_web_view(lua_State* L);

}  // namespace zephyn
