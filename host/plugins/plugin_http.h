// Plug-in HTTP handlers: one server per plug-in, paired with one client by
// pass phrase.
//
// Each server is the host's HTTP server core (net/http_server.h, which keeps
// the limits of docs/limits.md) on the given IPv4 addresses at one port. A
// complete request is suspended there and queued; the main thread answers
// it (pairing in C++, everything else through the Lua `dispatch` function)
// by id. The queue signals an eventfd, which the event loop (or a caller of
// serve_http) watches.
//
// The exchange, once per Start Server:
//   POST /zephyn/pair with the header "X-Zephyn-Passphrase: <phrase>"
//     200 and {"token":"<64 hex digits>"}: paired; the server's onPaired runs
//     403 wrong pass phrase; after 5 of them every pairing gets 429 until
//         the server is started again
//     409 a client has already paired
//   any other request with "Authorization: Bearer <token>" reaches dispatch;
//   without the token: 401. Paths under /zephyn/ are the server's own.
#pragma once

struct lua_State;

namespace zephyn {

// [-0, +1, m] Pushes the table of the loader's HTTP functions:
//   start{ passphrase = s, addresses = { "127.0.0.1", ... },
//          dispatch = function(request) -> status, body, headers,
//          onPaired = function() }
//     -> server, port  |  nil, message
//   server:stop()       closes the listeners and every connection; idempotent
//   server:port()       the port, or nil once stopped
// `request` is { method, path, query = {name = value}, headers = {lower-case
// name = value}, body }. An error in dispatch answers 500.
void push_plugin_http_library(lua_State* L);

// [-0, +0, -] Answers every queued request now, on the calling (main) thread.
void serve_http(lua_State* L);

}  // namespace zephyn
