// Plug-in HTTP handlers on libmicrohttpd. See plugin_http.h for the
// exchange; this file keeps the thread hand-off in one place:
//
//   MHD thread: a complete request is suspended and queued (Hub::enqueue),
//               and the hub's eventfd is signalled.
//   main:       serve_http takes the queue, answers each request and
//               resumes its connection (Server::finish).
//   MHD thread: the resumed connection calls on_access again, which queues
//               the stored answer.
//
// A server tracks its suspended requests; stop() answers them with 503 and
// resumes them before stopping the daemons, as libmicrohttpd requires, and
// waits (briefly) until those answers have gone out, since stopping a
// daemon drops its connections at once. The main thread copies a request
// out before running Lua (which may stop the server) and only answers it
// if it is still suspended.
#include "plugins/plugin_http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uv.h>

#include "net/http_server_library.h"
#include "runtime/event_loop.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/secure_random.h"

namespace zephyn {

namespace {

constexpr const char* kHubKey = "zephyn.httpHub";
constexpr const char* kServersKey = "zephyn.httpServers";  // light pointer -> server userdata
constexpr const char* kServerMeta = "zephyn.HttpServer";
constexpr const char* kPairPath = "/zephyn/pair";
constexpr const char* kPassphraseHeader = "X-Zephyn-Passphrase";
constexpr int kMaxFailures = 5;
constexpr std::size_t kMaxBody = 1 << 20;
// Connection limits (docs/limits.md). Per listening address at most
// kConnectionLimit connections, at most kConnectionsPerAddress from one
// client address; a connection may be idle for kConnectionTimeout, and its
// request head (request line and headers) must be complete within the
// head deadline (Plugins.httpRequestHeadSeconds, default
// kDefaultHeadSeconds) of its start or of the previous answer. When a new
// connection takes the last place, the oldest connection still sending a
// request head is closed, so that there is always room for a new client.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionsPerAddress = 4;
constexpr unsigned kConnectionTimeout = 30;  // seconds
constexpr double kDefaultHeadSeconds = 10;
// How often the head deadline is checked.
constexpr std::chrono::milliseconds kWatchPeriod{200};
// How long stop() waits for the answers to suspended requests to go out.
constexpr std::chrono::milliseconds kStopDrainLimit{1000};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 500;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    Pairs headers;
};

struct Request {
    std::string method, url, body;
    Pairs headers, query;
};

// One connection's state, owned by libmicrohttpd's connection (deleted in
// on_completed).
struct Pending {
    MHD_Connection* connection = nullptr;
    Request request;
    bool too_large = false;
    const char* refusal = nullptr;  // answered 400 once the body has been read
    bool answered = false;
    Answer answer;
};

class Server;

using SteadyClock = std::chrono::steady_clock;

// A connection as the head deadline and the room for new clients see it;
// owned by the server's connection list, guarded by its mutex.
struct Connection {
    int fd = -1;
    MHD_Daemon* daemon = nullptr;
    SteadyClock::time_point head_since;  // when its current request head began
    bool in_head = true;                 // its current request head is not complete
    bool cut = false;                    // closed by the server
};

// Sends `status_line` and `text` on a connection's socket, then shuts it
// down; libmicrohttpd sees the end of the stream and closes it. Only for a
// connection that has sent no complete request head, to which
// libmicrohttpd writes nothing.
void cut_connection(Connection& c, const char* status_line, const std::string& text) {
    std::string answer = std::string("HTTP/1.1 ") + status_line + "\r\nConnection: close\r\nContent-Type: " +
                         "text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                         "\r\n\r\n" + text;
    ssize_t n = send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
    c.in_head = false;
}

// Counts a request's Content-Length and Transfer-Encoding headers.
struct FramingHeaders {
    int content_length = 0;
    int transfer_encoding = 0;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char*) {
    auto* f = static_cast<FramingHeaders*>(cls);
    if (key && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++f->content_length;
    if (key && strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) ++f->transfer_encoding;
    return MHD_YES;
}

// The queue between the MHD threads and the main thread of one Lua state.
struct Hub {
    std::mutex mutex;
    std::vector<std::pair<Server*, Pending*>> queue;
    int wake_fd = -1;

    Hub() {
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    ~Hub() {
        if (wake_fd >= 0) close(wake_fd);
    }
    void wake() {
        std::uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;
    }
    void drain_wake() {
        std::uint64_t value;
        while (read(wake_fd, &value, sizeof value) > 0) {
        }
    }
};

const std::string* find_header(const Pairs& headers, const char* name) {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name) == 0) return &value;
    return nullptr;
}

Answer plain(int status, const char* text) {
    Answer a;
    a.status = status;
    a.body = text;
    return a;
}

MHD_Result queue_answer(MHD_Connection* c, const Answer& a) {
    MHD_Response* r = http_server_library().create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    http_server_library().add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                              a.content_type.c_str());
    for (const auto& [name, value] : a.headers)
        http_server_library().add_response_header(r, name.c_str(),
                                                  value.c_str());  // refuses line breaks itself
    MHD_Result result = http_server_library().queue_response(c, static_cast<unsigned>(a.status), r);
    http_server_library().destroy_response(r);
    return result;
}

MHD_Result collect_pair(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Pairs*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

class Server {
public:
    Server(std::shared_ptr<Hub> hub, std::string passphrase, double head_seconds)
        : hub_(std::move(hub)), head_seconds_(head_seconds), passphrase_(std::move(passphrase)) {}
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every address at one port (picked by the first bind). Throws on
    // failure, leaving nothing open.
    void listen(const std::vector<std::string>& addresses) {
        std::string last_error = "no address to listen on";
        for (int attempt = 0; attempt < 5 && daemons_.empty(); ++attempt) {
            std::uint16_t port = 0;
            bool ok = true;
            for (const std::string& address : addresses) {
                MHD_Daemon* d = start_daemon(address, port, last_error);
                if (!d) {
                    ok = false;
                    break;
                }
                daemons_.push_back(d);
                if (port == 0) {
                    const MHD_DaemonInfo* info =
                        http_server_library().get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
                    port = info ? info->port : 0;
                }
            }
            if (ok && port != 0 && !addresses.empty()) {
                port_ = port;
                watchdog_ = std::thread([this] { watch_heads(); });
                return;
            }
            stop_daemons();
        }
        throw std::runtime_error(last_error);
    }

    int port() const { return port_; }
    bool running() const { return !daemons_.empty(); }

    // Main thread. Answers every suspended request with 503 and waits for
    // those answers to be sent, then closes the listeners and every
    // connection.
    void stop() {
        {
            std::unique_lock<std::mutex> lock(hub_->mutex);
            closing_ = true;
            auto& q = hub_->queue;
            q.erase(std::remove_if(q.begin(), q.end(), [this](const auto& e) { return e.first == this; }),
                    q.end());
            for (Pending* p : in_flight_) {
                p->answer = plain(MHD_HTTP_SERVICE_UNAVAILABLE, "the server has stopped\n");
                p->answer.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
                p->answered = true;
                http_server_library().resume_connection(p->connection);
            }
            draining_ = std::move(in_flight_);
            in_flight_.clear();
            drained_.wait_for(lock, kStopDrainLimit, [this] { return draining_.empty(); });
            draining_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(connections_mutex_);
            watching_ = false;
        }
        watch_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        stop_daemons();
        port_ = 0;
    }

    // MHD thread: queues a complete request, suspending its connection.
    bool enqueue(Pending* p) {
        {
            std::lock_guard<std::mutex> lock(hub_->mutex);
            if (closing_) return false;
            http_server_library().suspend_connection(p->connection);
            in_flight_.insert(p);
            hub_->queue.emplace_back(this, p);
        }
        hub_->wake();
        return true;
    }

    // Main thread: a copy of a queued request, if it still waits.
    bool copy_request(Pending* p, Request& out) {
        std::lock_guard<std::mutex> lock(hub_->mutex);
        if (!in_flight_.count(p)) return false;
        out = p->request;
        return true;
    }

    // Main thread: stores the answer and resumes the connection, unless
    // stop() has answered it already.
    void finish(Pending* p, Answer answer) {
        std::lock_guard<std::mutex> lock(hub_->mutex);
        if (!in_flight_.erase(p)) return;
        p->answer = std::move(answer);
        p->answered = true;
        http_server_library().resume_connection(p->connection);
    }

    // Main thread: the server's own part of the exchange. Returns true with
    // `answer` set when the request is answered here; `paired` tells that
    // this request paired the client.
    bool answer_locally(const Request& r, Answer& answer, bool& paired) {
        paired = false;
        std::string path = r.url;
        if (path == kPairPath) {
            if (r.method != "POST") {
                answer = plain(MHD_HTTP_METHOD_NOT_ALLOWED, "pair with POST\n");
                answer.headers.emplace_back("Allow", "POST");
                return true;
            }
            if (!token_.empty()) {
                answer = plain(MHD_HTTP_CONFLICT, "a client has already paired\n");
                return true;
            }
            if (failures_ >= kMaxFailures) {
                answer = plain(MHD_HTTP_TOO_MANY_REQUESTS,
                               "pairing is locked after 5 wrong pass phrases; start the server again\n");
                return true;
            }
            const std::string* given = find_header(r.headers, kPassphraseHeader);
            if (!given || !constant_time_equal(*given, passphrase_)) {
                ++failures_;
                answer = plain(MHD_HTTP_FORBIDDEN, "wrong pass phrase\n");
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
            answer = plain(MHD_HTTP_NOT_FOUND, "no such path\n");
            return true;
        }
        const std::string* auth = find_header(r.headers, MHD_HTTP_HEADER_AUTHORIZATION);
        const std::string prefix = "Bearer ";
        bool authorised = !token_.empty() && auth && auth->rfind(prefix, 0) == 0 &&
                          constant_time_equal(auth->substr(prefix.size()), token_);
        if (!authorised) {
            answer = plain(MHD_HTTP_UNAUTHORIZED, "pair first\n");
            answer.headers.emplace_back("WWW-Authenticate", "Bearer");
            return true;
        }
        return false;
    }

    static MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char*, const char* data, size_t* size, void** con_cls) {
        auto* self = static_cast<Server*>(cls);
        auto* p = static_cast<Pending*>(*con_cls);
        try {
            if (!p) {
                self->head_done(c);
                // A body length given twice, or by both headers, can be
                // read two ways (request smuggling): refused, after the body
                // as the library reads it, so that closing the connection
                // leaves no unread bytes that would reset it before the
                // client has read the answer.
                FramingHeaders framing;
                http_server_library().get_connection_values(c, MHD_HEADER_KIND, count_framing,
                                                            &framing);
                p = new Pending;
                if (framing.content_length > 1) p->refusal = "a request may carry one Content-Length header\n";
                else if (framing.content_length > 0 && framing.transfer_encoding > 0)
                    p->refusal = "a request may not carry both Content-Length and Transfer-Encoding\n";
                p->connection = c;
                p->request.method = method ? method : "";
                p->request.url = url ? url : "";
                *con_cls = p;
                return MHD_YES;
            }
            if (*size != 0) {
                if (p->request.body.size() + *size > kMaxBody) p->too_large = true;
                else if (!p->too_large && !p->refusal) p->request.body.append(data, *size);
                *size = 0;
                return MHD_YES;
            }
            if (p->refusal) {
                Answer a = plain(MHD_HTTP_BAD_REQUEST, p->refusal);
                a.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
                return queue_answer(c, a);
            }
            if (p->answered) return queue_answer(c, p->answer);
            if (p->too_large) return queue_answer(c, plain(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n"));
            http_server_library().get_connection_values(c, MHD_HEADER_KIND, collect_pair,
                                                        &p->request.headers);
            http_server_library().get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_pair,
                                                        &p->request.query);
            if (!self->enqueue(p)) return queue_answer(c, plain(MHD_HTTP_SERVICE_UNAVAILABLE, "the server has stopped\n"));
            return MHD_YES;
        } catch (...) {
            return MHD_NO;  // closes the connection
        }
    }

    static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
        auto* self = static_cast<Server*>(cls);
        self->head_begins(c);
        auto* p = static_cast<Pending*>(*con_cls);
        if (p) {
            std::lock_guard<std::mutex> lock(self->hub_->mutex);
            if (self->draining_.erase(p) && self->draining_.empty()) self->drained_.notify_all();
        }
        delete p;
        *con_cls = nullptr;
    }

    // MHD thread: a connection starts or ends.
    static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Server*>(cls);
        std::lock_guard<std::mutex> lock(self->connections_mutex_);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* conn = static_cast<Connection*>(*socket_context);
            self->connections_.erase(std::remove(self->connections_.begin(), self->connections_.end(), conn),
                                     self->connections_.end());
            delete conn;
            *socket_context = nullptr;
            return;
        }
        auto* conn = new (std::nothrow) Connection;
        if (!conn) return;
        const MHD_ConnectionInfo* fd =
            http_server_library().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* daemon =
            http_server_library().get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
        conn->fd = fd ? fd->connect_fd : -1;
        conn->daemon = daemon ? daemon->daemon : nullptr;
        conn->head_since = SteadyClock::now();
        // Oldest first: the list is in order of arrival.
        Connection* oldest_in_head = nullptr;
        unsigned open = 1;
        for (Connection* other : self->connections_) {
            if (other->daemon != conn->daemon || other->cut) continue;
            ++open;
            if (other->in_head && !oldest_in_head) oldest_in_head = other;
        }
        if (open >= kConnectionLimit && oldest_in_head)
            cut_connection(*oldest_in_head, "503 Service Unavailable",
                           "too many connections; this one was the oldest still sending its request head\n");
        self->connections_.push_back(conn);
        *socket_context = conn;
    }

private:
    static Connection* connection_of(MHD_Connection* c) {
        const MHD_ConnectionInfo* info =
            http_server_library().get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    // MHD thread: the connection's request head is complete.
    void head_done(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (Connection* conn = connection_of(c)) conn->in_head = false;
    }

    // MHD thread: a request has ended; the next head's time starts.
    void head_begins(MHD_Connection* c) {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (Connection* conn = connection_of(c); conn && !conn->cut) {
            conn->in_head = true;
            conn->head_since = SteadyClock::now();
        }
    }

    // Watchdog thread: closes every connection whose request head has
    // taken longer than the head deadline.
    void watch_heads() {
        const auto limit = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(head_seconds_));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", head_seconds_);
        const std::string text = std::string("the request head took longer than ") + seconds +
                                 " s (Plugins.httpRequestHeadSeconds)\n";
        std::unique_lock<std::mutex> lock(connections_mutex_);
        while (watching_) {
            watch_.wait_for(lock, kWatchPeriod);
            const auto now = SteadyClock::now();
            for (Connection* conn : connections_)
                if (conn->in_head && !conn->cut && now - conn->head_since > limit)
                    cut_connection(*conn, "408 Request Timeout", text);
        }
    }

    MHD_Daemon* start_daemon(const std::string& address, std::uint16_t port, std::string& error) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
            error = "not an IPv4 address: " + address;
            return nullptr;
        }
        MHD_Daemon* d = http_server_library().start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME, port,
            nullptr, nullptr, &Server::on_access, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr*>(&sa), MHD_OPTION_NOTIFY_COMPLETED, &Server::on_completed,
            this, MHD_OPTION_NOTIFY_CONNECTION, &Server::on_connection, this,
            MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
            MHD_OPTION_END);
        if (!d) error = "cannot listen on " + address + ":" + std::to_string(port);
        return d;
    }

    void stop_daemons() {
        for (MHD_Daemon* d : daemons_) http_server_library().stop_daemon(d);
        daemons_.clear();
    }

    std::shared_ptr<Hub> hub_;
    std::vector<MHD_Daemon*> daemons_;
    int port_ = 0;
    bool closing_ = false;            // guarded by hub_->mutex
    std::set<Pending*> in_flight_;    // suspended; guarded by hub_->mutex
    std::set<Pending*> draining_;     // answered by stop(), not yet sent; guarded by hub_->mutex
    std::condition_variable drained_;
    // Every open connection, oldest first; the watchdog's state.
    double head_seconds_;
    std::mutex connections_mutex_;
    std::vector<Connection*> connections_;  // guarded by connections_mutex_
    bool watching_ = true;                  // guarded by connections_mutex_
    std::condition_variable watch_;
    std::thread watchdog_;
    // Main thread only.
    std::string passphrase_;
    std::string token_;
    int failures_ = 0;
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
    auto* box = registry_userdata<HubBox>(L, kHubKey);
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
    push_registry_table(L, kServersKey);
    lua_pushlightuserdata(L, server);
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

// Starts the server of `box`; on failure replaces the top of the stack
// (a nil placeholder) with the message and returns true.
bool start_server(lua_State* L, HubBox* hub, ServerBox* box, const char* passphrase, double head_seconds,
                  const char* const* addresses, int count) {
    std::string error;
    try {
        std::vector<std::string> list(addresses, addresses + count);
        auto server = std::make_unique<Server>(hub->hub, passphrase, head_seconds);
        server->listen(list);
        box->server = server.release();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) return false;
    lua_pushlstring(L, error.data(), error.size());
    lua_replace(L, -2);
    return true;
}

// start{ passphrase, addresses, dispatch, onPaired [, headSeconds] } -> server, port | nil, message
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

    auto* hub = registry_userdata<HubBox>(L, kHubKey);
    if (!hub) return luaL_error(L, "start: the HTTP library is not open");
    // Every Lua call is done before the C++ part below, which holds
    // objects with destructors and raises no Lua error.
    const char* passphrase = lua_tostring(L, 2);
    lua_getfield(L, 1, "headSeconds");
    double head_seconds = lua_isnil(L, -1) ? kDefaultHeadSeconds : lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (!(head_seconds > 0 && head_seconds <= 3600))
        return luaL_error(L, "start: headSeconds must be a number of seconds from 0 to 3600");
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
    bool failed = start_server(L, hub, box, passphrase, head_seconds, addresses, count);
    if (failed) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pop(L, 1);
    push_registry_table(L, kServersKey);
    lua_pushlightuserdata(L, box->server);
    lua_pushvalue(L, ud);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    lua_pushvalue(L, ud);
    lua_pushinteger(L, box->server->port());
    return 2;
}

void push_pairs_table(lua_State* L, const Pairs& pairs, bool lower_keys) {
    lua_createtable(L, 0, static_cast<int>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        if (lower_keys) {
            luaL_Buffer b;
            luaL_buffinit(L, &b);
            for (char ch : key) luaL_addchar(&b, static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            luaL_pushresult(&b);
        } else {
            lua_pushlstring(L, key.data(), key.size());
        }
        lua_pushlstring(L, value.data(), value.size());
        lua_settable(L, -3);
    }
}

// Arguments of http_dispatch_protected: this (light) and the server userdata.
struct DispatchCall {
    const Request* request;
    bool paired;       // call onPaired instead of dispatch
    Answer* answer;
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
    const Request& r = *call->request;
    lua_createtable(L, 0, 5);
    lua_pushlstring(L, r.method.data(), r.method.size());
    lua_setfield(L, -2, "method");
    lua_pushlstring(L, r.url.data(), r.url.size());
    lua_setfield(L, -2, "path");
    push_pairs_table(L, r.query, false);
    lua_setfield(L, -2, "query");
    push_pairs_table(L, r.headers, true);
    lua_setfield(L, -2, "headers");
    lua_pushlstring(L, r.body.data(), r.body.size());
    lua_setfield(L, -2, "body");
    lua_call(L, 1, 3);
    // stack: ..., status, body, headers
    Answer& a = *call->answer;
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
void answer_one(lua_State* L, int server_index, Server* server, Pending* p) {
    auto* box = static_cast<ServerBox*>(lua_touserdata(L, server_index));
    Request request;
    if (!server->copy_request(p, request)) return;
    Answer answer;
    bool paired = false;
    bool local = server->answer_locally(request, answer, paired);
    if (!local || paired) {
        Answer from_lua;
        DispatchCall call{&request, paired, &from_lua};
        lua_pushcfunction(L, http_dispatch_protected);
        lua_pushlightuserdata(L, &call);
        lua_pushvalue(L, server_index);
        if (pcall_traceback(L, 2, 0) != 0) {
            // The loader records a plug-in's own errors; this is the net.
            log_host_error(L, "VoSdkPluginLoader", lua_isstring(L, -1) ? lua_tostring(L, -1) : "an error object");
            lua_pop(L, 1);
            if (!local) answer = plain(MHD_HTTP_INTERNAL_SERVER_ERROR, "the plug-in's handler failed\n");
        } else if (!local) {
            answer = std::move(from_lua);
        }
    }
    // Lua may have stopped (and freed) the server meanwhile.
    if (box->server == server) server->finish(p, std::move(answer));
}

int hub_serve_protected(lua_State* L) {
    Hub* hub = static_cast<Hub*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    hub->drain_wake();
    for (;;) {
        Server* server = nullptr;
        Pending* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(hub->mutex);
            if (hub->queue.empty()) break;
            server = hub->queue.front().first;
            p = hub->queue.front().second;
            hub->queue.erase(hub->queue.begin());
        }
        push_registry_table(L, kServersKey);
        lua_pushlightuserdata(L, server);
        lua_rawget(L, -2);
        // stack: servers, server userdata (keeps the server alive meanwhile)
        if (lua_isuserdata(L, -1)) answer_one(L, lua_gettop(L), server, p);
        lua_settop(L, 0);
    }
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
        pollfd pfd[2] = {{fds[0], POLLIN, 0}, {hub->wake_fd, POLLIN, 0}};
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
        pollfd pfd = {hub->wake_fd, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return 0;
}

}  // namespace

void push_plugin_http_library(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kHubKey);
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
            if (uv_poll_init(host_uv_loop(L), poll, box->hub->wake_fd) != 0) {
                delete poll;
                throw std::runtime_error("cannot watch the HTTP queue on the event loop");
            }
            poll->data = L;
            uv_poll_start(poll, UV_READABLE, on_wake);
            uv_unref(reinterpret_cast<uv_handle_t*>(poll));
            box->poll = poll;
            return 0;
        });
        lua_setfield(L, LUA_REGISTRYINDEX, kHubKey);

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

int http_wake_fd(lua_State* L) {
    Hub* hub = hub_of(L);
    return hub ? hub->wake_fd : -1;
}

}  // namespace zephyn
