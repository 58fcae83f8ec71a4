// zephyn.testServer: a scripted HTTP server on loopback for specs and
// benchmarks: the server core (net/http_server.h) answering on its own
// thread, so that it answers whatever the host's main thread is doing (a spec waiting in
// zephyn.waitForTasks, or blocked in io.popen on a `zephyn run`).
//
//   local server = zephyn.testServer {
//     routes = { ["/a.json"] = { status = 200, body = "{}" } },  -- by path, without the query
//     fallback = { status = 404, body = "no such path\n" },     -- every other path (this default)
//     maxRequests = 100,   -- later requests get 503 "request limit reached" (default 100)
//     maxSeconds = 30,     -- of real time; later requests get 503, waits end (default 30)
//     headSeconds = 10,    -- the deadline for a request's head and body (default 10)
//     tls = { cert = pem, key = pem },  -- optional: https with this certificate
//     hostName = "status.test",  -- optional: ZpHttp sends requests for this host (any
//                                -- port) here, for the rest of the host's life (see
//                                -- route_test_host in net/zphttp.h)
//   }
//   server:url("/a.json")       --> "http://127.0.0.1:<port>/a.json" (https with tls)
//   server:port()
//   server:route(path, answer)  -- sets, replaces or (answer nil) removes a route
//   server:requests()           -- { { method =, path =, headers = { lower-case name = value }, body = }, ... }
//   server:requestCount()
//   server:stop()               -- also when the host closes
//
// An answer: status (default 200), body (default ""), headers (name ->
// value), delay (seconds before answering), hang = true (never answers; the
// connection is closed when the server stops or its time is up), closeAfter
// (the body's full length is announced, this many bytes of it are sent,
// then the connection is closed).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "net/zphttp.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kServerMeta = "zephyn.TestServer";
constexpr const char* kName = "zephyn.testServer";
char kRequestsKey;  // the last requests() list, while it is pushed
constexpr double kDefaultMaxSeconds = 30;
constexpr double kLongestMaxSeconds = 600;
constexpr double kDefaultHeadSeconds = 10;
constexpr lua_Integer kDefaultMaxRequests = 100;
constexpr lua_Integer kMostMaxRequests = 100000;
constexpr std::size_t kMaxRequestBody = 1 << 20;

using Pairs = HttpPairs;
using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 200;
    std::string body;
    Pairs headers;
    double delay = 0;
    bool hang = false;
    long long close_after = -1;
};

// A delayed or hanging request, answered by the waker thread.
struct Waiting {
    std::uint64_t id;
    Answer answer;
    Clock::time_point due;
};

HttpAnswer to_http(const Answer& a) {
    HttpAnswer h;
    h.status = a.status;
    h.body = a.body;
    h.headers = a.headers;
    h.cut_after = a.close_after;
    return h;
}

HttpAnswer refused(std::string text) {
    HttpAnswer h;
    h.status = 503;
    h.body = std::move(text);
    return h;
}

HttpAnswer dropped() {
    HttpAnswer h;
    h.drop = true;
    return h;
}

HttpServerOptions test_options(double head_seconds, std::string cert, std::string key) {
    HttpServerOptions o;
    o.limits.request_seconds = head_seconds;
    o.limits.connections = 64;
    o.limits.per_address = 0;
    o.limits.idle_seconds = 60;
    o.limits.max_body = kMaxRequestBody;
    o.cert = std::move(cert);
    o.key = std::move(key);
    return o;
}

// The server core with scripted answers, chosen on the server's thread. A
// delayed or hanging answer waits for the waker thread, which answers it
// when it is due; a hanging one is closed when the server stops or its time
// is up.
class Server : private HttpPolicy {
public:
    ~Server() override { stop(); }

    // With a certificate and key (PEM), the server speaks https.
    void start(std::map<std::string, Answer> routes, Answer fallback, lua_Integer max_requests,
               double max_seconds, double head_seconds, std::string cert, std::string key) {
        routes_ = std::move(routes);
        fallback_ = std::move(fallback);
        max_requests_ = max_requests;
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(max_seconds));
        tls_ = !cert.empty();
        HttpPolicy& policy = *this;
        http_ = std::make_unique<HttpServer>(
            policy, test_options(head_seconds, std::move(cert), std::move(key)));
        try {
            http_->start();
        } catch (const std::exception&) {
            throw std::runtime_error(
                tls_ ? "cannot listen on 127.0.0.1 with that certificate and key"
                     : "cannot listen on 127.0.0.1");
        }
        waker_ = std::thread([this] { wake_loop(); });
    }

    // Closes every waiting connection, then the server.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake_.notify_all();
        if (waker_.joinable()) waker_.join();
        if (http_) http_->stop();
    }

    int port() const { return http_ ? http_->port() : 0; }
    bool tls() const { return tls_; }

    void set_route(const std::string& path, std::unique_ptr<Answer> answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answer) routes_[path] = std::move(*answer);
        else routes_.erase(path);
    }

    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    std::size_t request_count() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }

private:
    // The waker thread: answers waiting requests when they are due, and
    // closes all of them when the server stops.
    void wake_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (stopping_ || it->due <= now) {
                    http_->answer(it->id,
                                  stopping_ || it->answer.hang ? dropped() : to_http(it->answer));
                    it = waiting_.erase(it);
                } else {
                    next = std::min(next, it->due);
                    ++it;
                }
            }
            if (stopping_) return;
            if (next == Clock::time_point::max()) wake_.wait(lock);
            else wake_.wait_until(lock, next);
        }
    }

    // The server's thread: records the request, then answers it, or leaves
    // it to the waker for a delay or a hang.
    HttpRoute route(const HttpRequest& r, std::uint64_t id, HttpAnswer& out) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            out = dropped();
            return HttpRoute::Answer;
        }
        requests_.push_back(r);
        if (lua_Integer(requests_.size()) > max_requests_) {
            out = refused("request limit reached\n");
            return HttpRoute::Answer;
        }
        auto now = Clock::now();
        if (now >= deadline_) {
            out = refused("the server's time is up\n");
            return HttpRoute::Answer;
        }
        auto it = routes_.find(r.path);
        const Answer& answer = it != routes_.end() ? it->second : fallback_;
        if (!answer.hang && !(answer.delay > 0)) {
            out = to_http(answer);
            return HttpRoute::Answer;
        }
        auto due = answer.hang ? deadline_
                               : std::min(deadline_,
                                          now + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(answer.delay)));
        waiting_.push_back(Waiting{id, answer, due});
        lock.unlock();
        wake_.notify_all();
        return HttpRoute::Later;
    }

    std::unique_ptr<HttpServer> http_;
    bool tls_ = false;
    std::thread waker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Waiting> waiting_;
    std::map<std::string, Answer> routes_;
    Answer fallback_;
    std::vector<HttpRequest> requests_;
    lua_Integer max_requests_ = kDefaultMaxRequests;
    Clock::time_point deadline_;
};

struct ServerBox {
    Server* server;
};

ServerBox* check_box(lua_State* L) { return static_cast<ServerBox*>(luaL_checkudata(L, 1, kServerMeta)); }

Server* check_server(lua_State* L, const char* method) {
    ServerBox* box = check_box(L);
    if (!box->server) luaL_error(L, "%s:%s: the server has stopped", kName, method);
    return box->server;
}

// Raises unless the value at `index` is an answer table (see above).
void check_answer(lua_State* L, int index, const char* where) {
    if (index < 0) index = lua_gettop(L) + index + 1;
    if (!lua_istable(L, index)) luaL_error(L, "%s: %s must be a table", kName, where);
    lua_getfield(L, index, "status");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || lua_tonumber(L, -1) < 100 || lua_tonumber(L, -1) > 999))
        luaL_error(L, "%s: %s.status must be a number from 100 to 999", kName, where);
    lua_getfield(L, index, "body");
    if (!lua_isnil(L, -1) && lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "%s: %s.body must be a string", kName, where);
    lua_getfield(L, index, "delay");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) >= 0)))
        luaL_error(L, "%s: %s.delay must be a number of seconds", kName, where);
    lua_getfield(L, index, "closeAfter");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) >= 0)))
        luaL_error(L, "%s: %s.closeAfter must be a number of bytes", kName, where);
    lua_getfield(L, index, "headers");
    if (!lua_isnil(L, -1)) {
        if (!lua_istable(L, -1)) luaL_error(L, "%s: %s.headers must be a table", kName, where);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
                luaL_error(L, "%s: %s.headers must map names to strings", kName, where);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 5);
}

// Copies a checked answer table; raises no Lua error (plain field reads).
Answer read_answer(lua_State* L, int index) {
    if (index < 0) index = lua_gettop(L) + index + 1;
    Answer a;
    lua_getfield(L, index, "status");
    if (lua_isnumber(L, -1)) a.status = int(lua_tonumber(L, -1));
    lua_getfield(L, index, "body");
    if (lua_isstring(L, -1)) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        a.body.assign(s, len);
    }
    lua_getfield(L, index, "delay");
    a.delay = lua_tonumber(L, -1);
    lua_getfield(L, index, "hang");
    a.hang = lua_toboolean(L, -1);
    lua_getfield(L, index, "closeAfter");
    if (lua_isnumber(L, -1)) a.close_after = static_cast<long long>(lua_tonumber(L, -1));
    lua_getfield(L, index, "headers");
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            a.headers.emplace_back(lua_tostring(L, -2), lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 6);
    return a;
}

// Runs under lua_cpcall, so that the C++ objects here never meet a Lua
// error: the options are checked before.
struct StartCall {
    ServerBox* box;
    int options;
    std::string error;
};

void start_checked(lua_State* L, StartCall& call) noexcept {
    try {
        std::map<std::string, Answer> routes;
        Answer fallback;
        fallback.status = 404;
        fallback.body = "no such path\n";
        lua_getfield(L, call.options, "routes");
        if (lua_istable(L, -1)) {
            lua_pushnil(L);
            while (lua_next(L, -2)) {
                routes[lua_tostring(L, -2)] = read_answer(L, lua_gettop(L));
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
        lua_getfield(L, call.options, "fallback");
        if (lua_istable(L, -1)) fallback = read_answer(L, lua_gettop(L));
        lua_pop(L, 1);
        lua_getfield(L, call.options, "maxRequests");
        lua_Integer max_requests = lua_isnil(L, -1) ? kDefaultMaxRequests : lua_tointeger(L, -1);
        lua_getfield(L, call.options, "maxSeconds");
        double max_seconds = lua_isnil(L, -1) ? kDefaultMaxSeconds : lua_tonumber(L, -1);
        lua_getfield(L, call.options, "headSeconds");
        double head_seconds = lua_isnil(L, -1) ? kDefaultHeadSeconds : lua_tonumber(L, -1);
        lua_pop(L, 3);
        auto server = std::make_unique<Server>();
        std::string cert, key;
        lua_getfield(L, call.options, "tls");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "cert");
            lua_getfield(L, -2, "key");
            cert = lua_tostring(L, -2);
            key = lua_tostring(L, -1);
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
        server->start(std::move(routes), std::move(fallback), max_requests, max_seconds,
                      head_seconds, std::move(cert), std::move(key));
        call.box->server = server.release();
    } catch (const std::exception& e) {
        call.error = e.what();
    }
}

int testserver_start(lua_State* L) {
    lua_settop(L, 1);
    if (lua_isnil(L, 1)) {
        lua_newtable(L);
        lua_replace(L, 1);
    }
    if (!lua_istable(L, 1)) return luaL_error(L, "%s: options must be a table", kName);
    lua_getfield(L, 1, "routes");
    if (!lua_isnil(L, -1)) {
        if (!lua_istable(L, -1)) return luaL_error(L, "%s: routes must be a table", kName);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            if (lua_type(L, -2) != LUA_TSTRING || lua_tostring(L, -2)[0] != '/')
                return luaL_error(L, "%s: route paths must be strings beginning with /", kName);
            lua_pushfstring(L, "routes[\"%s\"]", lua_tostring(L, -2));
            check_answer(L, -2, lua_tostring(L, -1));
            lua_pop(L, 2);
        }
    }
    lua_pop(L, 1);
    lua_getfield(L, 1, "fallback");
    if (!lua_isnil(L, -1)) check_answer(L, -1, "fallback");
    lua_getfield(L, 1, "hostName");
    if (!lua_isnil(L, -1) && lua_type(L, -1) != LUA_TSTRING)
        return luaL_error(L, "%s: hostName must be a string", kName);
    lua_getfield(L, 1, "tls");
    if (!lua_isnil(L, -1)) {
        if (!lua_istable(L, -1)) return luaL_error(L, "%s: tls must be { cert = PEM text, key = PEM text }", kName);
        lua_getfield(L, -1, "cert");
        lua_getfield(L, -2, "key");
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING || lua_objlen(L, -2) == 0)
            return luaL_error(L, "%s: tls must be { cert = PEM text, key = PEM text }", kName);
        lua_pop(L, 2);
    }
    lua_getfield(L, 1, "maxRequests");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || lua_tonumber(L, -1) < 1 ||
                              lua_tonumber(L, -1) > kMostMaxRequests))
        return luaL_error(L, "%s: maxRequests must be a number from 1 to %d", kName, int(kMostMaxRequests));
    lua_getfield(L, 1, "maxSeconds");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) > 0) ||
                              lua_tonumber(L, -1) > kLongestMaxSeconds))
        return luaL_error(L, "%s: maxSeconds must be a number above 0 and at most %d", kName, int(kLongestMaxSeconds));
    lua_getfield(L, 1, "headSeconds");
    if (!lua_isnil(L, -1) && (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) > 0) ||
                              lua_tonumber(L, -1) > kLongestMaxSeconds))
        return luaL_error(L, "%s: headSeconds must be a number above 0 and at most %d", kName,
                          int(kLongestMaxSeconds));
    lua_settop(L, 1);

    auto* box = static_cast<ServerBox*>(lua_newuserdata(L, sizeof(ServerBox)));
    box->server = nullptr;
    luaL_getmetatable(L, kServerMeta);
    lua_setmetatable(L, -2);
    auto* call = static_cast<StartCall*>(lua_newuserdata(L, sizeof(StartCall)));
    new (call) StartCall{box, 1, {}};
    start_checked(L, *call);
    if (!call->error.empty()) {
        lua_pushfstring(L, "%s: %s", kName, call->error.c_str());
        call->~StartCall();
        return lua_error(L);
    }
    call->~StartCall();
    lua_pop(L, 1);
    lua_getfield(L, 1, "hostName");
    if (lua_isstring(L, -1)) {
        const char* name = lua_tostring(L, -1);
        bool routed = false;
        [&]() noexcept {
            try {
                routed = route_test_host(L, name, box->server->port());
            } catch (...) {
            }
        }();
        if (!routed) return luaL_error(L, "%s: hostName must be a name ending in .test, got '%s'", kName, name);
    }
    lua_pop(L, 1);
    return 1;
}

int server_port(lua_State* L) {
    lua_pushinteger(L, check_server(L, "port")->port());
    return 1;
}

int server_url(lua_State* L) {
    Server* s = check_server(L, "url");
    const char* path = luaL_optstring(L, 2, "/");
    lua_pushfstring(L, "%s://127.0.0.1:%d%s", s->tls() ? "https" : "http", s->port(), path);
    return 1;
}

int server_route(lua_State* L) {
    Server* s = check_server(L, "route");
    const char* path = check_string(L, 2, "route");
    if (path[0] != '/') return luaL_error(L, "%s:route: the path must begin with /", kName);
    lua_settop(L, 3);
    if (!lua_isnil(L, 3)) check_answer(L, 3, "the answer");
    // The answer is copied inside one noexcept step.
    [&]() noexcept {
        try {
            std::unique_ptr<Answer> answer;
            if (!lua_isnil(L, 3)) answer = std::make_unique<Answer>(read_answer(L, 3));
            s->set_route(path, std::move(answer));
        } catch (...) {
        }
    }();
    return 0;
}

// Pushes the recorded requests; under lua_cpcall, so that a memory error
// cannot skip the vector's destructor.
int push_requests(lua_State* L) {
    auto* list = static_cast<std::vector<HttpRequest>*>(lua_touserdata(L, 1));
    lua_createtable(L, int(list->size()), 0);
    int i = 0;
    for (const HttpRequest& r : *list) {
        push_http_request(L, r);
        lua_rawseti(L, -2, ++i);
    }
    set_registry_slot(L, &kRequestsKey);
    return 0;
}

int server_requests(lua_State* L) {
    Server* s = check_server(L, "requests");
    int status = 0;
    [&]() noexcept {
        try {
            std::vector<HttpRequest> list = s->requests();
            status = lua_cpcall(L, push_requests, &list);
        } catch (...) {
            status = -1;
        }
    }();
    if (status != 0) return luaL_error(L, "%s:requests: out of memory", kName);
    push_registry_slot(L, &kRequestsKey);
    lua_pushnil(L);
    set_registry_slot(L, &kRequestsKey);
    return 1;
}

int server_request_count(lua_State* L) {
    Server* s = check_server(L, "requestCount");
    lua_pushinteger(L, lua_Integer(s->request_count()));
    return 1;
}

int server_stop(lua_State* L) {
    ServerBox* box = check_box(L);
    delete box->server;  // stops it
    box->server = nullptr;
    return 0;
}

}  // namespace

int open_test_server(lua_State* L) {
    const luaL_Reg methods[] = {
        {"port", server_port},         {"url", server_url},   {"route", server_route},
        {"requests", server_requests}, {"requestCount", server_request_count},
        {"stop", server_stop},         {nullptr, nullptr},
    };
    register_userdata_class(L, kServerMeta, server_stop, methods, "test server");
    lua_pushcfunction(L, testserver_start);
    set_zephyn_field(L, "testServer");
    return 0;
}

}  // namespace zephyn
