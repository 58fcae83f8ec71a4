// ZpHttp: the host's HTTP client, on libcurl's multi interface driven by
// the host's libuv loop, so that no thread blocks on the network.
//
//   ZpHttp.post (url, body, headers, method) -> body, headers | nil, nil
//
// A task that calls it waits while other tasks, timers and HTTP handlers go
// on; from outside a task (or inside a plain pcall) the call is an error.
// The answer is the body as text and a table of the response headers
// (lower-case names, repeated ones joined by ", ") with `status`, the HTTP
// status code. A transport failure (refused, time-out, TLS, DNS, a body
// above the limit, too many redirects) returns nil and nil and is logged at
// error level by the logger "ZpHttp".
//
// Limits, read from the configuration when the host starts:
//   Http.timeout       seconds for the whole exchange (default 30)
//   Http.maxRedirects  redirects followed (default 5)
//   Http.maxBodySize   bytes of a response body (default 4 MiB)
// Only http and https are used, also for redirects; TLS certificates are
// verified against the system's store; proxies come from the environment
// (http_proxy, https_proxy, all_proxy, no_proxy) as curl takes them.
#pragma once

#include <string>

struct lua_State;

namespace zephyn {

// Seconds the whole exchange may take when Http.timeout is not set.
constexpr double kDefaultHttpTimeout = 30;
constexpr long kDefaultHttpMaxRedirects = 5;
constexpr double kDefaultHttpMaxBodySize = 4 * 1024 * 1024;

// For test servers: from now on, requests to `host_name` (any port) go to
// 127.0.0.1:`port`. Only names under the reserved top-level domain ".test"
// are accepted (false otherwise), so no real host can be redirected.
bool route_test_host(lua_State* L, const std::string& host_name, int port);

}  // namespace zephyn
