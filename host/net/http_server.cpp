// The HTTP server core on libmicrohttpd; see http_server.h.
//
//   polling thread: a connection starts (on_connection: limits, room for a
//       new client), its request arrives (on_access: framing, body size),
//       the policy routes it; a waiting request is suspended.
//   any thread:     answer(id) stores the answer and resumes the connection;
//       send(id) feeds a stream and resumes it.
//   polling thread: the resumed connection calls on_access again (the
//       stored answer goes out) or the stream's reader (its bytes go out;
//       with none it suspends itself again).
//   watchdog:       closes connections past the request deadline, gives idle
//       streams a comment line and ends the streams whose peer has gone.
#include "net/http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_server_library.h"

extern "C" {
#include <lua.h>
}

namespace zephyn {

using SteadyClock = std::chrono::steady_clock;

// Serves HTTP on one libmicrohttpd daemon per configured address, all on the same port, and leaves
// the meaning of requests to a policy object. A request gets an id and is answered at once,
// suspended until an answer for that id arrives, or turned into an event stream that is fed
// message by message. Connections, waiting requests and streams are shared by the polling threads,
// the watchdog and the callers, under one mutex in Impl. The item queue has its own mutex, which
// may be taken while Impl's is held but not the other way round. Stopping first lets pending
// answers and streams drain, then joins the watchdog and ends the daemons.
const std::string* find_pair(const HttpPairs& pairs, const char* name) {
    for (const auto& [key, value] : pairs)
        if (strcasecmp(key.c_str(), name) == 0) return &value;
    return nullptr;
}

// Leaves one new table on top of the Lua stack. Of a repeated name the last value stays, because
// the later rawset overwrites the earlier one, whereas find_pair returns the first. Names
// differing in case remain separate keys.
void push_http_pairs(lua_State* L, const HttpPairs& pairs) {
    lua_createtable(L, 0, static_cast<int>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
}

// Leaves the request table on top of the stack for the caller to add to. extra_fields only
// reserves room for those additions; a wrong count costs a rehash, not correctness.
void push_http_request(lua_State* L, const HttpRequest& r, int extra_fields) {
    lua_createtable(L, 0, 5 + extra_fields);
    lua_pushlstring(L, r.method.data(), r.method.size());
    lua_setfield(L, -2, "method");
    lua_pushlstring(L, r.path.data(), r.path.size());
    lua_setfield(L, -2, "path");
    push_http_pairs(L, r.query);
    lua_setfield(L, -2, "query");
    push_http_pairs(L, r.headers);
    lua_setfield(L, -2, "headers");
    lua_pushlstring(L, r.body.data(), r.body.size());
    lua_setfield(L, -2, "body");
}

HttpAnswer text_answer(int status, std::string text) {
    HttpAnswer a;
    a.status = status;
    a.content_type = "text/plain; charset=utf-8";
    a.body = std::move(text);
    return a;
}

// Builds one server-sent event. A newline cannot stand inside a field, so the data is split into
// one data line per text line, which the receiver joins again: event "x", data "a\nb" and id "7"
// give "id: 7\nevent: x\ndata: a\ndata: b\n\n". Empty data still yields one empty data line.
std::string sse_message(const std::string& event, const std::string& data, const std::string& id) {
    std::string message;
    if (!id.empty()) message += "id: " + id + "\n";
    message += "event: " + event + "\n";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = data.find('\n', start);
        message += "data: " +
                   data.substr(start, end == std::string::npos ? std::string::npos : end - start) +
                   "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The blank line is what makes the receiver dispatch the event.
    return message + "\n";
}

// {======================================================================
// The queue

struct HttpQueue::State {
    std::mutex mutex;
    std::deque<HttpItem> items;
};

HttpQueue::HttpQueue() : state_(std::make_unique<State>()) {
    // Non-blocking, so that the draining loop in next() ends with an error instead of hanging once
    // the counter is zero.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

HttpQueue::~HttpQueue() {
    if (wake_fd_ >= 0) close(wake_fd_);
}

// Takes the oldest item, or returns false on an empty queue. The wake descriptor is reset only on
// that empty result, so it stays readable while items remain, and a consumer that stops early is
// woken again. Doing this under the mutex keeps a concurrent push from having its wake-up
// swallowed.
bool HttpQueue::next(HttpItem& out) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->items.empty()) {
        std::uint64_t value;
        while (read(wake_fd_, &value, sizeof value) > 0) {
        }
        return false;
    }
    out = std::move(state_->items.front());
    state_->items.pop_front();
    return true;
}

void HttpQueue::push(HttpItem item) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->items.push_back(std::move(item));
    std::uint64_t one = 1;
    // The result can be ignored: a write to a non-blocking eventfd is turned down when its counter
    // is full, and then the descriptor is readable anyway.
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
}

// Removes the items that carry this server's raw pointer, so that the consumer does not meet it
// after the server is gone. The wake descriptor is left alone; a consumer woken for nothing finds
// the queue empty and resets it in next().
void HttpQueue::forget(const HttpServer* server) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& q = state_->items;
    q.erase(std::remove_if(q.begin(), q.end(),
                           [server](const HttpItem& i) { return i.server == server; }),
            q.end());
}

// {======================================================================
// The server

namespace {

// How often the watchdog looks.
constexpr std::chrono::milliseconds kWatchPeriod{200};
// How long stop() waits for the last answers and stream bytes to go out.
constexpr std::chrono::milliseconds kStopDrainLimit{3000};

// A connection as the limits see it; owned by the server's list.
struct Connection {
    // Head covers both reading a request head and idling between requests on a kept-alive
    // connection. Body lasts from the parsed head to the end of the request, Busy while it is
    // being answered. Head and Body are the phases in which the server may cut the connection.
    enum class Phase { Head, Body, Busy, Stream };
    int fd = -1;
    MHD_Daemon* daemon = nullptr;
    std::string peer;
    Phase phase = Phase::Head;
    // Not restarted when the phase moves from Head to Body, so one deadline covers the whole
    // request.
    SteadyClock::time_point since;  // when its current request began
    // A cut connection stays in the list until libmicrohttpd reports it closed; until then the
    // limits and phase changes skip it.
    bool cut = false;               // closed by the server
};

bool unfinished(const Connection& c) {
    return !c.cut && (c.phase == Connection::Phase::Head || c.phase == Connection::Phase::Body);
}

// Sends `status_line` and `text` on a connection's socket, then shuts it
// down; libmicrohttpd sees the end of the stream and closes it. Only for a
// connection whose request is unfinished, to which libmicrohttpd writes
// nothing (and, over TLS, without the text).
void cut_connection(Connection& c, const char* status_line, const std::string& text, bool tls) {
    // Over TLS, plain bytes on the raw socket would be garbage between the encrypted records, so
    // the client just sees the connection end.
    if (!tls) {
        std::string answer =
            std::string("HTTP/1.1 ") + status_line +
            "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(text.size()) + "\r\n\r\n" + text;
        // This runs with the server's mutex held, so it must not block on a full socket buffer;
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A lost answer is acceptable, as
        // the connection ends either way.
        ssize_t n = send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
    }
    // The descriptor belongs to libmicrohttpd, so it is shut down and not closed. Closing it here
    // would let the system hand the same number to another connection while the library still uses
    // it.
    shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
}

// Tests without waiting whether the other side has hung up. An unknown descriptor counts as still
// open.
bool peer_closed(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    // Peeking leaves any waiting bytes for libmicrohttpd. A result of 0 means the peer ended its
    // sending side; pending data or an error from recv counts as still connected.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A query argument without "=" arrives with a null value and is stored as an empty string.
// Returning MHD_YES asks for the next pair.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HttpPairs*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// Counts the headers whose repetition makes a request ambiguous.
struct Framing {
    int host = 0, content_length = 0, transfer_encoding = 0;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char*) {
    auto* f = static_cast<Framing*>(cls);
    if (!key) return MHD_YES;
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) ++f->host;
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++f->content_length;
    if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) ++f->transfer_encoding;
    return MHD_YES;
}

// Returns the reason to refuse the request, or null. With both a Content-Length and a
// Transfer-Encoding, two readers could disagree on where the body ends. The texts are literals, so
// Exchange can keep the bare pointer until the body has been read.
const char* framing_refusal(const Framing& f) {
    if (f.host > 1) return "a request may carry one Host header\n";
    if (f.content_length > 1) return "a request may carry one Content-Length header\n";
    if (f.content_length > 0 && f.transfer_encoding > 0)
        return "a request may not carry both Content-Length and Transfer-Encoding\n";
    return nullptr;
}

struct Cut {
    std::string body;
    long long limit;
};

// Delivers the first limit bytes of an answer whose declared length is the full body, then fails.
// For a body of 10 bytes and a limit of 4, the first call returns 4 bytes and the next, at
// position 4, reports an error; libmicrohttpd then closes the connection and the client sees a
// truncated answer.
ssize_t read_cut(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* cut = static_cast<Cut*>(cls);
    if (pos >= static_cast<uint64_t>(cut->limit)) return MHD_CONTENT_READER_END_WITH_ERROR;
    size_t n = std::min<uint64_t>(max, static_cast<uint64_t>(cut->limit) - pos);
    std::memcpy(buf, cut->body.data() + pos, n);
    return static_cast<ssize_t>(n);
}

void add_headers(MHD_Response* r, const HttpAnswer& a) {
    const HttpServerLibrary& mhd = http_server_library();
    if (!a.content_type.empty())
        mhd.add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
    for (const auto& [name, value] : a.headers)
        mhd.add_response_header(r, name.c_str(), value.c_str());  // refuses line breaks itself
    if (a.close) mhd.add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
}

// Turns an answer into a libmicrohttpd response and queues it on the connection. MHD_NO makes the
// library close the connection, which is how a dropped answer ends without a single byte.
MHD_Result queue_answer(MHD_Connection* c, const HttpAnswer& a) {
    const HttpServerLibrary& mhd = http_server_library();
    if (a.drop) return MHD_NO;
    MHD_Response* r;
    // A cut at or beyond the body's size cuts nothing and takes the ordinary path, as does a
    // negative value.
    if (a.cut_after >= 0 && a.cut_after < static_cast<long long>(a.body.size())) {
        auto* cut = new Cut{a.body, a.cut_after};
        r = mhd.create_response_from_callback(cut->body.size(), 4096, read_cut, cut,
                                              [](void* cls) { delete static_cast<Cut*>(cls); });
        // The free callback belongs to a created response; when creation fails nobody else
        // releases the copy.
        if (!r) delete cut;
    } else {
        // Copied, because the answer is often a temporary or part of an Exchange and may be gone
        // before its last bytes are sent.
        r = mhd.create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                            MHD_RESPMEM_MUST_COPY);
    }
    if (!r) return MHD_NO;
    add_headers(r, a);
    MHD_Result result = mhd.queue_response(c, static_cast<unsigned>(a.status), r);
    // Gives up this function's own reference; a queued response is kept alive by the connection
    // until it has been sent.
    mhd.destroy_response(r);
    return result;
}

}  // namespace

// One request on a connection, owned by libmicrohttpd's connection (freed
// in on_completed).
struct Exchange {
    // Waiting means suspended, and just then does storing an answer require a resume. A request
    // can go straight from Reading to Answered when the answer comes while the policy is still
    // routing it.
    enum class State { Reading, Waiting, Answered };
    State state = State::Reading;
    // Stays 0 for a request that was refused before it was registered; real ids begin at 1.
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    HttpRequest request;
    const char* refusal = nullptr;  // answered 400 once the body has been read
    bool too_large = false;
    HttpAnswer answer;
};

// Shared between the streams map and the handle held by libmicrohttpd's response. Its fields
// change under the server's mutex once it is in the map.
struct Stream {
    std::uint64_t id = 0;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    // At most two messages: the first may have begun to go out, the second
    // has not. Filler (the stream's first bytes, keep-alive comments) goes
    // only between messages.
    std::deque<std::string> messages;
    std::size_t sent = 0;  // of messages.front()
    std::string filler;
    std::size_t filler_sent = 0;
    // True from suspend_connection until wake_stream, so a resume is made once per suspension.
    bool suspended = false;
    bool ended = false;  // its peer has gone
    SteadyClock::time_point last_write;
};

struct HttpServer::Impl {
    HttpServer* self;
    HttpPolicy& policy;
    HttpServerOptions options;
    std::vector<MHD_Daemon*> daemons;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable drained;
    bool closing = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Exchange*> waiting;  // suspended for an answer
    std::set<Exchange*> draining;                // answered by stop(), not yet sent
    std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
    bool had_stream = false;
    SteadyClock::time_point last_stream_closed;
    // The order matters: admit() takes the first unfinished entry as the oldest.
    std::list<Connection*> connections;  // oldest first

    bool watching = false;
    std::condition_variable watch;
    std::thread watchdog;

    Impl(HttpServer* s, HttpPolicy& p, HttpServerOptions o)
        : self(s), policy(p), options(std::move(o)) {}

    bool tls() const { return !options.cert.empty(); }

    // Also called with the mutex held, from answer() and stop() among others. A policy's
    // decorate() must therefore not call back into server methods that lock, such as send() or
    // streams().
    HttpAnswer decorated(HttpAnswer a) const {
        policy.decorate(a);
        return a;
    }

    // Takes no lock itself, so it may be called with or without the mutex.
    MHD_Result refuse(MHD_Connection* c, int status, std::string text, bool close = false) {
        HttpAnswer a = text_answer(status, std::move(text));
        a.close = close;
        return queue_answer(c, decorated(std::move(a)));
    }

    // Returns the entry that on_connection attached to the socket. It can be null when that entry
    // could not be allocated, so callers check it.
    static Connection* connection_of(MHD_Connection* c) {
        const MHD_ConnectionInfo* info =
            http_server_library().get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    void set_phase(MHD_Connection* c, Connection::Phase phase) {
        std::lock_guard<std::mutex> lock(mutex);
        if (Connection* conn = connection_of(c); conn && !conn->cut) {
            conn->phase = phase;
            if (phase == Connection::Phase::Head) conn->since = SteadyClock::now();
        }
    }

    // ---- libmicrohttpd's callbacks

    static MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char*, const char* data, size_t* size, void** con_cls) {
        auto* impl = static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*con_cls);
        // Exceptions must not travel through libmicrohttpd's C frames.
        try {
            // libmicrohttpd calls first with the head alone, then once per piece of body, then
            // with a size of 0 at the end. The first call just sets up the Exchange; a refusal is
            // noted here and answered after the body. on_completed deletes the object.
            if (!ex) {
                impl->set_phase(c, Connection::Phase::Body);
                Framing framing;
                http_server_library().get_connection_values(c, MHD_HEADER_KIND, count_framing,
                                                            &framing);
                ex = new Exchange;
                ex->connection = c;
                ex->refusal = framing_refusal(framing);
                ex->request.method = method ? method : "";
                ex->request.path = url ? url : "";
                *con_cls = ex;
                return MHD_YES;
            }
            if (*size != 0) {
                // A refused or oversized body is read to its end all the
                // same, so that closing the connection afterwards leaves no
                // unread bytes that would reset it before the answer is read.
                if (ex->request.body.size() + *size > impl->options.limits.max_body)
                    ex->too_large = true;
                else if (!ex->too_large && !ex->refusal) ex->request.body.append(data, *size);
                *size = 0;
                return MHD_YES;
            }
            // Reached after a resume: libmicrohttpd calls again with no data, and the answer
            // stored by answer() or stop() goes out.
            if (ex->state == Exchange::State::Answered) return queue_answer(c, ex->answer);
            if (ex->state == Exchange::State::Waiting)
                return MHD_YES;  // resumed too early; cannot happen
            return impl->complete(c, *ex);
        } catch (...) {
            return MHD_NO;  // closes the connection
        }
    }

    // The request (head and body) is complete.
    MHD_Result complete(MHD_Connection* c, Exchange& ex) {
        set_phase(c, Connection::Phase::Busy);
        if (ex.refusal) return refuse(c, MHD_HTTP_BAD_REQUEST, ex.refusal, true);
        // The body has been read to its end, so the connection stays usable for a further request,
        // unlike after a framing refusal.
        if (ex.too_large) return refuse(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n");
        HttpRequest& r = ex.request;
        HttpPairs headers;
        http_server_library().get_connection_values(c, MHD_HEADER_KIND, collect, &headers);
        // Header names are case-insensitive; lower case gives the policy one spelling to look for.
        for (auto& [name, value] : headers) {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        http_server_library().get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect, &r.query);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (Connection* conn = connection_of(c)) r.peer = conn->peer;
            // Checked under the same lock that registers the request. A request thus either sees
            // closing and is refused, or is in waiting when stop() goes through it.
            if (closing) return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, options.stopped_text, true);
            // Known by its id before the policy sees it, so that an answer
            // may come at any time from now on.
            ex.id = next_id++;
            waiting[ex.id] = &ex;
        }
        HttpAnswer answer;
        // Called without the mutex, so that the policy, or another thread it has told the id, can
        // call answer() before route() returns.
        HttpRoute route = policy.route(r, ex.id, answer);
        std::unique_lock<std::mutex> lock(mutex);
        if (route == HttpRoute::Answer || route == HttpRoute::Stream) {
            // From here answer() returns false for this id; the answer returned by the policy is
            // the one sent.
            waiting.erase(ex.id);
            lock.unlock();
            if (route == HttpRoute::Stream) return open_stream(c, ex, std::move(answer));
            return queue_answer(c, decorated(std::move(answer)));
        }
        if (ex.state == Exchange::State::Answered)
            return queue_answer(c, ex.answer);  // meanwhile, or stopped
        // State and suspension change under one lock. An answer() that finds the request waiting
        // can then rely on the connection being suspended already when it resumes it.
        ex.state = Exchange::State::Waiting;
        http_server_library().suspend_connection(c);
        if (route == HttpRoute::Queue && options.queue) {
            HttpItem item;
            item.server = self;
            item.id = ex.id;
            // A copy, as the Exchange may be deleted while the item is still queued, for instance
            // when the connection closes.
            item.request = r;
            options.queue->push(std::move(item));
        }
        return MHD_YES;
    }

    // Runs when a request ends, whether answered or broken off. It removes the Exchange from
    // waiting and draining before deleting it, so answer() and stop() do not reach a freed object.
    static void on_completed(void* cls, MHD_Connection* c, void** con_cls,
                             MHD_RequestTerminationCode) {
        auto* impl = static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*con_cls);
        {
            std::lock_guard<std::mutex> lock(impl->mutex);
            if (Connection* conn = connection_of(c); conn && !conn->cut) {
                conn->phase = Connection::Phase::Head;
                // The deadline of the next request on a kept-alive connection starts now. Idle
                // time counts towards it, since the phase is Head again.
                conn->since = SteadyClock::now();
            }
            if (ex) {
                if (ex->id) {
                    auto it = impl->waiting.find(ex->id);
                    if (it != impl->waiting.end() && it->second == ex) impl->waiting.erase(it);
                }
                // The last drained answer releases stop().
                if (impl->draining.erase(ex) && impl->draining.empty()) impl->drained.notify_all();
            }
        }
        delete ex;
        *con_cls = nullptr;
    }

    static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* impl = static_cast<Impl*>(cls);
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* conn = static_cast<Connection*>(*socket_context);
            impl->connections.remove(conn);
            delete conn;
            *socket_context = nullptr;
            return;
        }
        // A failed allocation must not throw into the C library; the connection is then served
        // without an entry in the list.
        auto* conn = new (std::nothrow) Connection;
        if (!conn) return;
        const HttpServerLibrary& mhd = http_server_library();
        if (const MHD_ConnectionInfo* i =
                mhd.get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = i->connect_fd;
        if (const MHD_ConnectionInfo* i = mhd.get_connection_info(c, MHD_CONNECTION_INFO_DAEMON))
            conn->daemon = i->daemon;
        if (const MHD_ConnectionInfo* i =
                mhd.get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            i && i->client_addr && i->client_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->client_addr)->sin_addr,
                      text, sizeof text);
            conn->peer = text;
        }
        conn->since = SteadyClock::now();
        // Done before the entry joins the list, so the counts in admit() do not include the new
        // connection itself.
        impl->admit(*conn);
        impl->connections.push_back(conn);
        *socket_context = conn;
    }

    // A new connection takes its place, or is closed at once. Called with
    // the mutex held.
    void admit(Connection& conn) {
        const HttpLimits& limits = options.limits;
        unsigned from_peer = 0, open = 0;
        Connection* oldest_unfinished = nullptr;
        for (Connection* other : connections) {
            if (other->cut) continue;
            if (other->peer == conn.peer) ++from_peer;
            // The address count above spans all daemons and includes streams. The places counted
            // from here on are those of this daemon, and a stream takes none of them.
            if (other->daemon != conn.daemon || other->phase == Connection::Phase::Stream) continue;
            ++open;
            if (unfinished(*other) && !oldest_unfinished) oldest_unfinished = other;
        }
        if (limits.per_address && from_peer >= limits.per_address) {
            cut_connection(conn, "503 Service Unavailable",
                           "too many connections from this address\n", tls());
            return;
        }
        // When this one takes the last place, the oldest unfinished request
        // makes room, so that a new client always finds a place.
        if (open + 1 >= limits.connections && oldest_unfinished) {
            cut_connection(
                *oldest_unfinished, "503 Service Unavailable",
                "too many connections; this one was the oldest still sending its request head\n",
                tls());
            --open;
        }
        if (open >= limits.connections)
            cut_connection(conn, "503 Service Unavailable", "too many connections\n", tls());
    }

    // ---- event streams

    struct StreamHandle {
        // A handle belongs to one libmicrohttpd response and is freed by release_stream. Its
        // shared pointer keeps the Stream alive for the reader whatever happens to the map.
        Impl* impl;
        std::shared_ptr<Stream> stream;
    };

    // Registers the stream and queues an endless response that read_stream feeds. The answer's
    // body becomes the filler, so it goes out ahead of the messages, while its type and headers go
    // into the response head. The status sent is 200 whatever the answer says.
    MHD_Result open_stream(MHD_Connection* c, Exchange& ex, HttpAnswer head) {
        auto stream = std::make_shared<Stream>();
        stream->id = ex.id;
        stream->connection = c;
        stream->filler = std::move(head.body);
        stream->last_write = SteadyClock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closing) return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, options.stopped_text, true);
            if (streams.size() >= options.limits.streams)
                return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many event streams\n", true);
            Connection* conn = connection_of(c);
            if (conn) {
                stream->fd = conn->fd;
                // Leaving the Body and Busy phases frees the place among the ordinary connections;
                // streams have their own limit.
                if (!conn->cut) conn->phase = Connection::Phase::Stream;
            }
            // Put in the map before StreamOpened is queued, so that whoever takes that item can
            // send() to the id straight away.
            streams[stream->id] = stream;
            had_stream = true;
            if (options.queue) {
                HttpItem item;
                item.kind = HttpItem::Kind::StreamOpened;
                item.server = self;
                item.id = stream->id;
                item.request = ex.request;
                options.queue->push(std::move(item));
            }
        }
        auto* handle = new StreamHandle{this, stream};
        MHD_Response* r = http_server_library().create_response_from_callback(
            MHD_SIZE_UNKNOWN, 4096, read_stream, handle, release_stream);
        if (!r) {
            // Without a response there is no free callback, so the registration is undone by hand;
            // a StreamClosed item then follows the StreamOpened one.
            release_stream(handle);
            return MHD_NO;
        }
        head.body.clear();
        add_headers(r, decorated(std::move(head)));
        MHD_Result result = http_server_library().queue_response(c, MHD_HTTP_OK, r);
        // Must run without the mutex: if queueing failed, this drops the last reference and calls
        // release_stream, which locks it.
        http_server_library().destroy_response(r);
        return result;
    }

    // Hands libmicrohttpd the next piece of the stream. A filler that has begun is finished first,
    // and a new one starts only when no message is half sent. A message of 5000 bytes with max
    // 4096 goes out as 4096 and then 904 bytes, after which it is removed and the offset is 0
    // again.
    static ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max) {
        auto* h = static_cast<StreamHandle*>(cls);
        Stream& s = *h->stream;
        std::lock_guard<std::mutex> lock(h->impl->mutex);
        const std::string* from = nullptr;
        std::size_t* offset = nullptr;
        if (!s.filler.empty() && (s.filler_sent > 0 || s.messages.empty() || s.sent == 0)) {
            from = &s.filler;
            offset = &s.filler_sent;
        } else if (!s.messages.empty()) {
            from = &s.messages.front();
            offset = &s.sent;
        }
        if (!from) {
            // Tested only when nothing is left to send, so bytes already accepted still go out
            // before the stream ends.
            if (s.ended || h->impl->closing) return MHD_CONTENT_READER_END_OF_STREAM;
            // Nothing to send: sleep until send() or the watchdog wakes it.
            s.suspended = true;
            // Suspended under the mutex together with the flag, so a concurrent send() either is
            // seen above or finds the flag and resumes. Returning 0 without suspending would make
            // the library call again in a busy loop.
            http_server_library().suspend_connection(s.connection);
            return 0;
        }
        std::size_t n = std::min(max, from->size() - *offset);
        std::memcpy(buf, from->data() + *offset, n);
        *offset += n;
        if (*offset == from->size()) {
            *offset = 0;
            if (from == &s.filler) s.filler.clear();
            else s.messages.pop_front();
        }
        s.last_write = SteadyClock::now();
        return static_cast<ssize_t>(n);
    }

    // libmicrohttpd calls this when it destroys the response, after a normal end as well as a
    // broken connection. During closing no StreamClosed item is queued, because stop() discards
    // this server's items; the last stream to go wakes stop() instead.
    static void release_stream(void* cls) {
        auto* h = static_cast<StreamHandle*>(cls);
        Impl& impl = *h->impl;
        {
            std::lock_guard<std::mutex> lock(impl.mutex);
            impl.streams.erase(h->stream->id);
            impl.last_stream_closed = SteadyClock::now();
            if (impl.options.queue && !impl.closing) {
                HttpItem item;
                item.kind = HttpItem::Kind::StreamClosed;
                item.server = impl.self;
                item.id = h->stream->id;
                impl.options.queue->push(std::move(item));
            }
            if (impl.closing && impl.streams.empty()) impl.drained.notify_all();
        }
        delete h;
    }

    // Called with the mutex held.
    static void wake_stream(Stream& s) {
        // Clearing the flag first turns several wake-ups into one resume. The polling thread then
        // calls read_stream, which waits for the mutex until the caller is done.
        if (!s.suspended) return;
        s.suspended = false;
        http_server_library().resume_connection(s.connection);
    }

    // ---- the watchdog

    void watch_limits() {
        const HttpLimits& limits = options.limits;
        const auto deadline = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(limits.request_seconds));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", limits.request_seconds);
        std::string setting = limits.request_seconds_setting.empty()
                                  ? ""
                                  : " (" + limits.request_seconds_setting + ")";
        const std::string head_text =
            std::string("the request head took longer than ") + seconds + " s" + setting + "\n";
        const std::string body_text =
            std::string("the request took longer than ") + seconds + " s" + setting + "\n";
        const auto keep_alive = std::chrono::seconds(limits.keep_alive_seconds);
        std::unique_lock<std::mutex> lock(mutex);
        while (watching) {
            // Gives up the mutex while waiting, so the other threads proceed between two rounds.
            // An early wake-up merely brings the next round forward.
            watch.wait_for(lock, kWatchPeriod);
            const auto now = SteadyClock::now();
            // Looking every 200 ms means a cut comes slightly late: with a deadline of 30 s,
            // roughly between 30 and 30.2 s after the request began.
            for (Connection* conn : connections)
                if (unfinished(*conn) && now - conn->since > deadline)
                    cut_connection(*conn, "408 Request Timeout",
                                   conn->phase == Connection::Phase::Head ? head_text : body_text,
                                   tls());
            for (auto& [id, stream] : streams) {
                // An active stream is watched by libmicrohttpd itself. It does not poll a
                // suspended connection, so a peer that leaves would go unnoticed without this
                // check.
                if (!stream->suspended) continue;
                if (peer_closed(stream->fd)) {
                    stream->ended = true;
                    wake_stream(*stream);
                } else if (limits.keep_alive_seconds > 0 &&
                           now - stream->last_write >= keep_alive) {
                    // Nothing is overwritten here: a stream suspends itself only once its filler
                    // and messages are used up. A line starting with a colon is a comment that
                    // event stream clients ignore.
                    stream->filler = ": keep-alive\n\n";
                    wake_stream(*stream);
                }
            }
        }
    }

    // ---- starting and stopping

    MHD_Daemon* start_daemon(const std::string& address, std::uint16_t port, std::string& error) {
        // Listens on one IPv4 address. Port 0 lets the system choose. On failure it returns null
        // and sets error, leaving the retry to start().
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
            error = "not an IPv4 address: " + address;
            return nullptr;
        }
        // With 10 connections and 4 streams allowed, the cap below is 2 * 10 + 4 + 8 = 32.
        const HttpLimits& limits = options.limits;
        // libmicrohttpd's own cap leaves room for the connections the
        // server has cut and the library has not closed yet.
        const unsigned cap = 2 * limits.connections + limits.streams + 8;
        // MHD_ALLOW_SUSPEND_RESUME is required for waiting requests and idle streams, which both
        // call suspend_connection.
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
        if (tls()) flags |= MHD_USE_TLS;
        // The TLS options come last: without a certificate they end the list.
        MHD_Daemon* d = http_server_library().start_daemon(
            flags, port, nullptr, nullptr, &Impl::on_access, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr*>(&sa), MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed,
            this, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this,
            MHD_OPTION_CONNECTION_LIMIT, cap, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,
            tls() ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, options.cert.c_str(),
            MHD_OPTION_HTTPS_MEM_KEY, options.key.c_str(), MHD_OPTION_END);
        if (!d) {
            error = "cannot listen on " + address;
            if (port) error += ":" + std::to_string(port);
            if (tls()) error += " with that certificate and key";
        }
        return d;
    }

    // Must be called without the mutex: stopping a daemon closes its connections, and
    // on_completed, on_connection and release_stream lock it.
    void stop_daemons() {
        for (MHD_Daemon* d : daemons) http_server_library().stop_daemon(d);
        daemons.clear();
    }
};

HttpServer::HttpServer(HttpPolicy& policy, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(this, policy, std::move(options))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start() {
    Impl& m = *impl_;
    // Starting a running server does nothing.
    if (!m.daemons.empty()) return;
    http_server_library();
    // Allows a new start after stop().
    m.closing = false;
    std::string last_error = "no address to listen on";
    // The first address picks the port; another program may hold it on the
    // next address, so a few ports are tried.
    for (int attempt = 0; attempt < 5 && m.daemons.empty(); ++attempt) {
        std::uint16_t port = 0;
        bool ok = !m.options.addresses.empty();
        for (const std::string& address : m.options.addresses) {
            MHD_Daemon* d = m.start_daemon(address, port, last_error);
            if (!d) {
                ok = false;
                break;
            }
            m.daemons.push_back(d);
            if (port == 0) {
                const MHD_DaemonInfo* info =
                    http_server_library().get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
                port = info ? info->port : 0;
            }
        }
        if (ok && port != 0) {
            m.port = port;
            m.watching = true;
            // Started after all addresses listen, so a failed round leaves no thread behind. The
            // reference to Impl stays valid because stop() joins the thread and the destructor
            // calls stop().
            m.watchdog = std::thread([&m] { m.watch_limits(); });
            return;
        }
        m.stop_daemons();
    }
    throw std::runtime_error(last_error);
}

// Refuses new work, answers what is waiting, lets it drain and then takes the threads down. Does
// nothing when the server is not running.
void HttpServer::stop() {
    Impl& m = *impl_;
    if (m.daemons.empty()) return;
    {
        std::unique_lock<std::mutex> lock(m.mutex);
        m.closing = true;
        if (m.options.queue) m.options.queue->forget(this);
        for (auto& [id, ex] : m.waiting) {
            ex->answer =
                m.decorated(text_answer(MHD_HTTP_SERVICE_UNAVAILABLE, m.options.stopped_text));
            ex->answer.close = true;
            // False for a request still inside policy.route(); complete() then finds the state
            // Answered and sends this answer without a resume.
            bool suspended = ex->state == Exchange::State::Waiting;
            ex->state = Exchange::State::Answered;
            if (suspended) http_server_library().resume_connection(ex->connection);
            m.draining.insert(ex);
        }
        m.waiting.clear();
        // Woken streams send what they hold, then end because closing is set. libmicrohttpd also
        // requires suspended connections to be resumed before a daemon stops.
        for (auto& [id, stream] : m.streams) Impl::wake_stream(*stream);
        // The daemons drop their connections at once: the last answers and
        // stream bytes go out first.
        m.drained.wait_for(lock, kStopDrainLimit,
                           [&m] { return m.draining.empty() && m.streams.empty(); });
        // After a timeout some entries may remain; they are dropped because stop_daemons() leads
        // to the deletion of their Exchanges.
        m.draining.clear();
        m.watching = false;
    }
    m.watch.notify_all();
    // Joined with the mutex released, since the watchdog needs it to finish its round, and before
    // the daemons free the connections it looks at.
    if (m.watchdog.joinable()) m.watchdog.join();
    m.stop_daemons();
    m.port = 0;
    if (m.options.queue) m.options.queue->forget(this);
}

// The list of daemons and the port are not guarded by the mutex, so this and port() belong on the
// thread that starts and stops the server.
bool HttpServer::running() const {
    return !impl_->daemons.empty();
}

int HttpServer::port() const {
    return impl_->port;
}

// Returns false when the id is unknown, already answered or its client has gone. Erasing the entry
// under the lock makes the first of several answers win.
bool HttpServer::answer(std::uint64_t id, HttpAnswer answer) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.waiting.find(id);
    if (it == m.waiting.end()) return false;
    Exchange* ex = it->second;
    m.waiting.erase(it);
    ex->answer = m.decorated(std::move(answer));
    bool suspended = ex->state == Exchange::State::Waiting;
    ex->state = Exchange::State::Answered;
    // If the policy is still routing the request there is nothing to resume; complete() picks the
    // answer up itself.
    if (suspended) http_server_library().resume_connection(ex->connection);
    return true;
}

HttpServer::Sent HttpServer::send(std::uint64_t id, const std::string& message) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.streams.find(id);
    if (it == m.streams.end() || m.closing) return Sent::Gone;
    Stream& s = *it->second;
    // Suppose A is going out, B is queued and C arrives. B is removed and C is not taken, but A
    // stays, as part of it may already be on the wire. The result is Behind, and the next message
    // is accepted again.
    if (s.messages.size() == 2) {
        // The reader is behind: rather than a growing backlog, neither
        // unsent message goes, and the policy sends a fresh state.
        s.messages.pop_back();
        if (m.options.queue) {
            HttpItem item;
            item.kind = HttpItem::Kind::StreamBehind;
            item.server = this;
            item.id = id;
            m.options.queue->push(std::move(item));
        }
        return Sent::Behind;
    }
    s.messages.push_back(message);
    Impl::wake_stream(s);
    return Sent::Queued;
}

// A snapshot in ascending id order; a stream may close before its id is used, and send() then
// returns Gone.
std::vector<std::uint64_t> HttpServer::streams() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, stream] : impl_->streams) ids.push_back(id);
    return ids;
}

// Returns -1 while a stream is open or if there has not been one yet, so a caller can tell "never
// used" from "abandoned for some seconds".
double HttpServer::seconds_without_streams() const {
    const Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.had_stream || !m.streams.empty()) return -1;
    return std::chrono::duration<double>(SteadyClock::now() - m.last_stream_closed).count();
}

}  // namespace zephyn
