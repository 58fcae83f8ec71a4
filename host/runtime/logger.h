// ZpLogger, for the host's own modules: the messages they log on a
// script's behalf, through the logger scripts see (logger.cpp).
#pragma once

struct lua_State;

namespace zephyn {

// [-0, +0, -] Logs `text` at error level through ZpLogger(logger), or on stderr when
// that fails. Never raises.
void log_host_error(lua_State* L, const char* logger, const char* text);
// The same at `level` ("debug", "info", "warning" or "error").
void log_host_message(lua_State* L, const char* level, const char* logger, const char* text);

}  // namespace zephyn
