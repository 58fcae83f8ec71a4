// Plug-in HTTP handlers: the server core (net/http_server.h) with the
// pairing policy, and its Lua API. See plugin_http.h for the exchange.
//
// The core queues every complete request on the state's hub; serve_http
// (the event loop's wake-up, or a caller waiting for clients) takes them on
// the main thread, pairs or checks the token, runs the plug-in's dispatch
// and answers by id. The main thread holds a copy of the request while Lua
// runs, and Lua may stop the server meanwhile: the answer is only given if
// the server is still the one the userdata holds.
#include "plugins/plugin_http.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uv.h>

#include <microhttpd.h>

#include "net/http_server.h"
#include "net/server_certificate.h"
#include "runtime/host.h"
#include "runtime/event_loop.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/secure_random.h"

namespace zephyn {

namespace {

char kHubKey;
char kServersKey;  // light HttpServer* -> server userdata
constexpr const char* kServerMeta = "zephyn.HttpServer";
constexpr const char* kItemMeta = "zephyn.HttpItem";  // the item being answered
constexpr const char* kPairPath = "/zephyn/pair";
constexpr const char* kPassphraseHeader = "X-Zephyn-Passphrase";
constexpr int kMaxFailures = 5;
constexpr double kDefaultHeadSeconds = 10;

// The queue of every pairing server of one Lua state.
using Hub = HttpQueue;

HttpServerOptions pairing_options(Hub& hub, std::vector<std::string> addresses,
                                  double head_seconds, const ServerCertificate* tls) {
    HttpServerOptions o;
    if (tls) {
        o.cert = tls->cert_pem;
        o.key = tls->key_pem;
    }
    o.addresses = std::move(addresses);
    o.queue = &hub;
    o.limits.connections = 16;
    o.limits.per_address = 4;
    o.limits.request_seconds = head_seconds;
    o.limits.request_seconds_setting = "Plugins.httpRequestHeadSeconds";
    o.limits.idle_seconds = 30;
    o.limits.max_body = 1 << 20;
    return o;
}

// One plug-in's server: the core with the pairing policy. Every request is
// queued for the main thread, which pairs, checks the token and runs the
// plug-in's dispatch.
class Server : private HttpPolicy {
public:
    Server(std::shared_ptr<Hub> hub, std::string passphrase, double head_seconds,
           std::vector<std::string> addresses, const ServerCertificate* tls)
        : hub_(std::move(hub)),
          passphrase_(std::move(passphrase)),
          http_(*this, pairing_options(*hub_, std::move(addresses), head_seconds, tls)) {}
    ~Server() override { http_.stop(); }

    HttpServer& http() { return http_; }
    int port() const { return http_.port(); }

    // Main thread: the server's own part of the exchange. Returns true with
    // `answer` set when the request is answered here; `paired` tells that
    // this request paired the client.
    bool answer_locally(const HttpRequest& r, HttpAnswer& answer, bool& paired) {
        paired = false;
        const std::string& path = r.path;
        if (path == kPairPath) {
            if (r.method != "POST") {
                answer = text_answer(MHD_HTTP_METHOD_NOT_ALLOWED, "pair with POST\n");
                answer.headers.emplace_back("Allow", "POST");
                return true;
            }
            if (!token_.empty()) {
                answer = text_answer(MHD_HTTP_CONFLICT, "a client has already paired\n");
                return true;
            }
            if (failures_ >= kMaxFailures) {
                answer = text_answer(
                    MHD_HTTP_TOO_MANY_REQUESTS,
                    "pairing is locked after 5 wrong pass phrases; start the server again\n");
                return true;
            }
            const std::string* given = find_pair(r.headers, kPassphraseHeader);
            if (!given || !constant_time_equal(*given, passphrase_)) {
                ++failures_;
                answer = text_answer(MHD_HTTP_FORBIDDEN, "wrong pass phrase\n");
                return true;
            }
            token_ = random_hex_token();
            answer.status = MHD_HTTP_OK;
            answer.content_type = "application/json";
            answer.body = "{\"token\":\"" + token_ + "\"}\n";
            paired = true;
            return true;
        }
        if (path.rfind("/zephyn/", 0) == 0) {
            answer = text_answer(MHD_HTTP_NOT_FOUND, "no such path\n");
            return true;
        }
        const std::string* auth = find_pair(r.headers, MHD_HTTP_HEADER_AUTHORIZATION);
        const std::string prefix = "Bearer ";
        bool authorised = !token_.empty() && auth && auth->rfind(prefix, 0) == 0 &&
                          constant_time_equal(auth->substr(prefix.size()), token_);
        if (!authorised) {
            answer = text_answer(MHD_HTTP_UNAUTHORIZED, "pair first\n");
            answer.headers.emplace_back("WWW-Authenticate", "Bearer");
            return true;
        }
        return false;
    }

private:
    HttpRoute route(const HttpRequest&, std::uint64_t, HttpAnswer&) override {
        return HttpRoute::Queue;
    }

    std::shared_ptr<Hub> hub_;
    // Main thread only.
    std::string passphrase_;
    std::string token_;
    int failures_ = 0;
    HttpServer http_;
};

// { shared_ptr<Hub> } in a userdata, so that the hub outlives every server
// of the state however the state is closed.
struct HubBox {
    std::shared_ptr<Hub> hub;
    uv_poll_t* poll = nullptr;  // watches hub->wake_fd on the host's loop
};

int http_hub_gc(lua_State* L) {
    auto* box = static_cast<HubBox*>(lua_touserdata(L, 1));
    if (box->poll) {
        uv_poll_stop(box->poll);
        uv_close(reinterpret_cast<uv_handle_t*>(box->poll),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
        box->poll = nullptr;
    }
    box->~HubBox();
    return 0;
}

Hub* hub_of(lua_State* L) {
    auto* box = registry_userdata<HubBox>(L, &kHubKey);
    return box ? box->hub.get() : nullptr;
}


// The server userdata holds a Server* (null once stopped and freed); its
// environment table holds dispatch and onPaired.
struct ServerBox {
    Server* server;
};

ServerBox* check_server(lua_State* L, int index, const char* fname) {
    auto* box = static_cast<ServerBox*>(luaL_checkudata(L, index, kServerMeta));
    (void)fname;
    return box;
}

void forget_server(lua_State* L, Server* server) {
    push_registry_table(L, &kServersKey);
    lua_pushlightuserdata(L, &server->http());
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

int http_server_stop(lua_State* L) {
    ServerBox* box = check_server(L, 1, "stop");
    if (box->server) {
        Server* s = box->server;
        box->server = nullptr;
        forget_server(L, s);
        delete s;  // stops it; never raises
    }
    return 0;
}

int http_server_port(lua_State* L) {
    ServerBox* box = check_server(L, 1, "port");
    if (!box->server) return 0;
    lua_pushinteger(L, box->server->port());
    return 1;
}

int http_server_gc(lua_State* L) {
    auto* box = static_cast<ServerBox*>(lua_touserdata(L, 1));
    delete box->server;
    box->server = nullptr;
    return 0;
}

// Starts the server of `box` (over TLS with the certificate of the profile
// `tls_profile`, when not null); on failure replaces the top of the stack
// (a nil placeholder) with the message and returns true. On success pushes
// the certificate's fingerprint and pin (nil, nil without TLS).
bool start_server(lua_State* L, HubBox* hub, ServerBox* box, const char* passphrase, double head_seconds,
                  const char* const* addresses, int count, const char* tls_profile) {
    std::string error, fingerprint, pin;
    try {
        std::vector<std::string> list(addresses, addresses + count);
        if (list.empty()) throw std::runtime_error("no address to listen on");
        std::unique_ptr<ServerCertificate> tls;
        if (tls_profile)
            tls = std::make_unique<ServerCertificate>(profile_server_certificate(tls_profile));
        auto server =
            std::make_unique<Server>(hub->hub, passphrase, head_seconds, std::move(list), tls.get());
        server->http().start();
        box->server = server.release();
        if (tls) {
            fingerprint = tls->fingerprint;
            pin = tls->pin;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        if (fingerprint.empty()) {
            lua_pushnil(L);
            lua_pushnil(L);
        } else {
            lua_pushlstring(L, fingerprint.data(), fingerprint.size());
            lua_pushlstring(L, pin.data(), pin.size());
        }
        return false;
    }
    lua_pushlstring(L, error.data(), error.size());
    lua_replace(L, -2);
    return true;
}

// start{ passphrase, addresses, dispatch, onPaired [, headSeconds] [, tls] }
//   -> server, port, fingerprint, pin | nil, message
// With tls true the server speaks https with the profile's certificate
// (server_certificate.h); fingerprint and pin then name it.
int http_start(lua_State* L) {
    check_table(L, 1, "start");
    lua_settop(L, 1);
    lua_getfield(L, 1, "passphrase");
    if (lua_type(L, -1) != LUA_TSTRING || lua_objlen(L, -1) == 0)
        return luaL_error(L, "start: passphrase must be a non-empty string");
    lua_getfield(L, 1, "dispatch");
    lua_getfield(L, 1, "onPaired");
    if (!lua_isfunction(L, 3) || !lua_isfunction(L, 4))
        return luaL_error(L, "start: dispatch and onPaired must be functions");
    lua_getfield(L, 1, "addresses");
    if (!lua_istable(L, 5)) return luaL_error(L, "start: addresses must be a table");
    // stack: options, passphrase, dispatch, onPaired, addresses

    // The userdata first, so that the server it will own cannot leak.
    auto* box = static_cast<ServerBox*>(lua_newuserdata(L, sizeof(ServerBox)));
    box->server = nullptr;
    luaL_getmetatable(L, kServerMeta);
    lua_setmetatable(L, -2);
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, 3);
    lua_setfield(L, -2, "dispatch");
    lua_pushvalue(L, 4);
    lua_setfield(L, -2, "onPaired");
    lua_setfenv(L, -2);
    int ud = lua_gettop(L);

    auto* hub = registry_userdata<HubBox>(L, &kHubKey);
    if (!hub) return luaL_error(L, "start: the HTTP library is not open");
    // Every Lua call is done before the C++ part below, which holds
    // objects with destructors and raises no Lua error.
    const char* passphrase = lua_tostring(L, 2);
    lua_getfield(L, 1, "headSeconds");
    double head_seconds = lua_isnil(L, -1) ? kDefaultHeadSeconds : lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (!(head_seconds > 0 && head_seconds <= 3600))
        return luaL_error(L, "start: headSeconds must be a number of seconds from 0 to 3600");
    lua_getfield(L, 1, "tls");
    bool tls = lua_toboolean(L, -1);
    lua_pop(L, 1);
    const char* tls_profile = tls ? host_of(L).options().profile_dir.c_str() : nullptr;
    const char* addresses[8];
    int count = 0;
    for (; count < 8; ++count) {
        lua_rawgeti(L, 5, count + 1);
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            break;
        }
        addresses[count] = lua_tostring(L, -1);  // kept alive by the table
        lua_pop(L, 1);
    }
    lua_pushnil(L);  // room for a message
    bool failed = start_server(L, hub, box, passphrase, head_seconds, addresses, count, tls_profile);
    if (failed) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    // stack: ..., nil placeholder, fingerprint, pin
    int certificate = lua_gettop(L) - 1;
    push_registry_table(L, &kServersKey);
    lua_pushlightuserdata(L, &box->server->http());
    lua_pushvalue(L, ud);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    lua_pushvalue(L, ud);
    lua_pushinteger(L, box->server->port());
    lua_pushvalue(L, certificate);
    lua_pushvalue(L, certificate + 1);
    return 4;
}

// Arguments of http_dispatch_protected: this (light) and the server userdata.
struct DispatchCall {
    const HttpRequest* request;
    bool paired;       // call onPaired instead of dispatch
    HttpAnswer* answer;
};

// Runs under lua_pcall: dispatch(request) -> status, body, headers, or
// onPaired(). Holds no C++ object that a Lua error could skip.
int http_dispatch_protected(lua_State* L) {
    auto* call = static_cast<DispatchCall*>(lua_touserdata(L, 1));
    lua_getfenv(L, 2);
    if (call->paired) {
        lua_getfield(L, -1, "onPaired");
        lua_call(L, 0, 0);
        return 0;
    }
    lua_getfield(L, -1, "dispatch");
    push_http_request(L, *call->request);
    lua_call(L, 1, 3);
    // stack: ..., status, body, headers
    HttpAnswer& a = *call->answer;
    a.status = lua_isnumber(L, -3) ? static_cast<int>(lua_tointeger(L, -3)) : 500;
    if (a.status < 100 || a.status > 599) a.status = 500;
    size_t len = 0;
    const char* body = lua_isstring(L, -2) ? lua_tolstring(L, -2, &len) : "";
    a.body.assign(body, len);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (lua_type(L, -2) == LUA_TSTRING && lua_isstring(L, -1)) {
                // Both texts first: converting a number value may raise.
                const char* value = lua_tostring(L, -1);
                const char* name = lua_tostring(L, -2);
                if (strcasecmp(name, "Content-Type") == 0) a.content_type = value;
                else a.headers.emplace_back(name, value);
            }
            lua_pop(L, 1);
        }
    }
    return 0;
}

// Answers one queued request; the server userdata is at `server_index`.
void answer_one(lua_State* L, int server_index, Server* server, const HttpItem& item) {
    auto* box = static_cast<ServerBox*>(lua_touserdata(L, server_index));
    HttpAnswer answer;
    bool paired = false;
    bool local = server->answer_locally(item.request, answer, paired);
    if (!local || paired) {
        HttpAnswer from_lua = text_answer(500, "");
        DispatchCall call{&item.request, paired, &from_lua};
        lua_pushcfunction(L, http_dispatch_protected);
        lua_pushlightuserdata(L, &call);
        lua_pushvalue(L, server_index);
        if (pcall_traceback(L, 2, 0) != 0) {
            // The loader records a plug-in's own errors; this is the net.
            log_host_error(L, "VoSdkPluginLoader", lua_isstring(L, -1) ? lua_tostring(L, -1) : "an error object");
            lua_pop(L, 1);
            if (!local)
                answer =
                    text_answer(MHD_HTTP_INTERNAL_SERVER_ERROR, "the plug-in's handler failed\n");
        } else if (!local) {
            answer = std::move(from_lua);
        }
    }
    // Lua may have stopped (and freed) the server meanwhile.
    if (box->server == server) server->http().answer(item.id, std::move(answer));
}

// The item being answered lives in a userdata on the stack, so that no C++
// object is in this frame when Lua raises.
int hub_serve_protected(lua_State* L) {
    Hub* hub = static_cast<Hub*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    auto* item = static_cast<HttpItem*>(lua_newuserdata(L, sizeof(HttpItem)));
    new (item) HttpItem{};
    if (luaL_newmetatable(L, kItemMeta)) {
        lua_pushcfunction(L, [](lua_State* L) {
            static_cast<HttpItem*>(lua_touserdata(L, 1))->~HttpItem();
            return 0;
        });
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    // stack: item
    while (hub->next(*item)) {
        push_registry_table(L, &kServersKey);
        lua_pushlightuserdata(L, item->server);
        lua_rawget(L, -2);
        // stack: item, servers, server userdata (keeps the server alive meanwhile)
        if (lua_isuserdata(L, -1)) {
            auto* box = static_cast<ServerBox*>(lua_touserdata(L, -1));
            if (box->server && &box->server->http() == item->server &&
                item->kind == HttpItem::Kind::Request)
                answer_one(L, lua_gettop(L), box->server, *item);
        }
        lua_settop(L, 1);
    }
    *item = HttpItem{};  // holds no request until the next wake-up
    return 0;
}

// The loop's wake-up: the MHD threads queued requests.
void on_wake(uv_poll_t* poll, int, int) {
    auto* L = static_cast<lua_State*>(poll->data);
    serve_http(L);
}

// zephyn.runWhileServingHttp(command, seconds) -> output, exit status:
// runs `sh -c command` and answers HTTP requests on this thread until it
// ends; after `seconds` it is killed (status nil).
int http_run_while_serving(lua_State* L) {
    const char* command = check_string(L, 1, "zephyn.runWhileServingHttp");
    lua_Number seconds = luaL_optnumber(L, 2, 10);
    if (!(seconds > 0 && seconds <= 300))
        return arg_error(L, 2, "zephyn.runWhileServingHttp", "seconds between 0 and 300 expected");
    Hub* hub = hub_of(L);
    if (!hub) return luaL_error(L, "zephyn.runWhileServingHttp: the HTTP library is not open");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return luaL_error(L, "zephyn.runWhileServingHttp: pipe: %s", std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return luaL_error(L, "zephyn.runWhileServingHttp: fork: %s", std::strerror(errno));
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);

    luaL_Buffer out;
    luaL_buffinit(L, &out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool timed_out = false;
    for (;;) {
        if (lua_cpcall(L, hub_serve_protected, hub) != 0) lua_pop(L, 1);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd[2] = {{fds[0], POLLIN, 0}, {hub->wake_fd(), POLLIN, 0}};
        if (poll(pfd, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[4096];
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n > 0) luaL_addlstring(&out, chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (lua_cpcall(L, hub_serve_protected, hub) != 0) lua_pop(L, 1);
    luaL_pushresult(&out);
    if (timed_out || !WIFEXITED(status)) lua_pushnil(L);
    else lua_pushinteger(L, WEXITSTATUS(status));
    return 2;
}

// zephyn.serveHttp(seconds): answers requests on this thread for that long
// (real time), for scripts that wait for a client.
int http_serve(lua_State* L) {
    lua_Number seconds = luaL_checknumber(L, 1);
    Hub* hub = hub_of(L);
    if (!hub) return 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (lua_cpcall(L, hub_serve_protected, hub) != 0) lua_pop(L, 1);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd = {hub->wake_fd(), POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return 0;
}

}  // namespace

void push_plugin_http_library(lua_State* L) {
    push_registry_slot(L, &kHubKey);
    bool have_hub = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!have_hub) {
        auto* box = static_cast<HubBox*>(lua_newuserdata(L, sizeof(HubBox)));
        new (box) HubBox{};
        lua_createtable(L, 0, 1);
        lua_pushcfunction(L, http_hub_gc);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        with_cpp_errors(L, [&] {
            box->hub = std::make_shared<Hub>();
            // Unreferenced: a server waiting for clients does not keep
            // run_event_loop going; a task that waits for them does.
            auto* poll = new uv_poll_t;
            if (uv_poll_init(host_uv_loop(L), poll, box->hub->wake_fd()) != 0) {
                delete poll;
                throw std::runtime_error("cannot watch the HTTP queue on the event loop");
            }
            poll->data = L;
            uv_poll_start(poll, UV_READABLE, on_wake);
            uv_unref(reinterpret_cast<uv_handle_t*>(poll));
            box->poll = poll;
            return 0;
        });
        set_registry_slot(L, &kHubKey);

        const luaL_Reg server_methods[] = {
            {"stop", http_server_stop},
            {"port", http_server_port},
            {nullptr, nullptr},
        };
        register_userdata_class(L, kServerMeta, http_server_gc, server_methods, "plug-in HTTP server");

        const luaL_Reg host_functions[] = {
            {"runWhileServingHttp", http_run_while_serving},
            {"serveHttp", http_serve},
            {nullptr, nullptr},
        };
        set_zephyn_functions(L, host_functions);
    }
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, http_start);
    lua_setfield(L, -2, "start");
}

void serve_http(lua_State* L) {
    Hub* hub = hub_of(L);
    if (hub && lua_cpcall(L, hub_serve_protected, hub) != 0) lua_pop(L, 1);
}

}  // namespace zephyn
