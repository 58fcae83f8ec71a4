// net/ stands on runtime/: it includes its own headers and runtime/'s, never
// services/ (beside it), plugins/, view/ or cli/ (above it).
//
// The host's one HTTP server core, on libmicrohttpd: the plug-ins' pairing
// servers, the browser page's server and the specs' scripted test server
// are each this core plus a policy (HttpPolicy).
//
// One threading model. Each listening address runs libmicrohttpd's polling
// thread; a watchdog thread per server keeps the time limits. A request that
// waits for an answer (HttpRoute::Queue or Later) is suspended and answered
// by id (HttpServer::answer, from any thread), an event stream sleeps
// suspended until send() gives it bytes. Queue items go to an HttpQueue, whose
// eventfd wakes the main thread.
//
// The core keeps every limit of docs/limits.md before a policy sees a
// request: a deadline for the request (head and body), connections per
// listening address and per client address, room for a new client (the
// oldest connection whose request is unfinished is closed), the body's
// size, and framing: one Host, one Content-Length, and not Content-Length
// with Transfer-Encoding. Event streams have places of their own, so that
// slow clients cannot take them.
//
// stop() answers every waiting request with 503, ends every stream once its
// last bytes are out (waiting at most a second), then closes the listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace zephyn {

using HttpPairs = std::vector<std::pair<std::string, std::string>>;

// The value of `name` (any case) in `pairs`, or null.
const std::string* find_pair(const HttpPairs& pairs, const char* name);

struct HttpRequest {
    std::string method, path, body;
    HttpPairs query;
    HttpPairs headers;  // names in lower case, in the order sent
    std::string peer;   // the client's IPv4 address
};

struct HttpAnswer {
    int status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
    HttpPairs headers;
    bool close = false;        // "Connection: close", then the connection is closed
    bool drop = false;         // closes the connection without an answer
    long long cut_after = -1;  // announces the whole body, sends this many bytes, then closes
};

// [-0, +1, m] Pushes `pairs` as a Lua table { name = value }; of a name
// given twice, the last value.
void push_http_pairs(lua_State* L, const HttpPairs& pairs);

// [-0, +1, m] Pushes `request` as a Lua table { method =, path =, query =
// { name = value }, headers = { lower-case name = value }, body = }, with
// room for `extra_fields` more that the caller sets.
void push_http_request(lua_State* L, const HttpRequest& request, int extra_fields = 0);

// A one-line text answer (text/plain; charset=utf-8).
HttpAnswer text_answer(int status, std::string text);

struct HttpLimits {
    unsigned connections = 16;  // per listening address, event streams aside
    unsigned per_address = 4;   // from one client address; 0: only the limit above
    unsigned streams = 0;       // open event streams, per server
    double request_seconds =
        10;  // for a request's head and body, from the connection's start or the last answer
    std::string request_seconds_setting;  // the setting that changes it, named in the 408 answer
    unsigned idle_seconds = 30;
    std::size_t max_body = 1 << 20;
    int keep_alive_seconds = 5;  // an idle stream gets a comment line this often
};

class HttpServer;

// What the main thread takes from an HttpQueue.
struct HttpItem {
    enum class Kind {
        Request,       // answer(id)
        StreamOpened,  // send(id); `request` is the stream's request
        StreamClosed,
        StreamBehind,  // the stream's reader fell behind: its unsent messages were dropped; send it a fresh state
    };
    Kind kind = Kind::Request;
    HttpServer* server = nullptr;
    std::uint64_t id = 0;
    HttpRequest request;
};

// Items from the servers' threads to the main thread; one queue may serve
// several servers.
class HttpQueue {
public:
    HttpQueue();  // throws std::runtime_error
    ~HttpQueue();
    HttpQueue(const HttpQueue&) = delete;
    HttpQueue& operator=(const HttpQueue&) = delete;

    // Readable while items wait.
    int wake_fd() const { return wake_fd_; }
    // The next item, without waiting.
    bool next(HttpItem& out);
    void push(HttpItem item);
    // Drops the items of `server`.
    void forget(const HttpServer* server);

private:
    struct State;
    std::unique_ptr<State> state_;
    int wake_fd_ = -1;
};

enum class HttpRoute {
    Answer,  // `answer` goes out now
    Queue,   // queued for the main thread, answered by id
    Later,   // the policy answers it by id itself (HttpItem carries no copy)
    Stream,  // an event stream: `answer` (status 200) is its head and first bytes
};

class HttpPolicy {
public:
    virtual ~HttpPolicy() = default;
    // A server thread: a complete request that the core let through. Sets
    // `answer` for Answer and Stream.
    virtual HttpRoute route(const HttpRequest& request, std::uint64_t id, HttpAnswer& answer) = 0;
    // Every answer the server sends, its own refusals too.
    virtual void decorate(HttpAnswer&) const {}
};

struct HttpServerOptions {
    std::vector<std::string> addresses{"127.0.0.1"};  // IPv4; one port for all
    HttpLimits limits;
    HttpQueue* queue = nullptr;  // for HttpRoute::Queue and the streams' items
    std::string stopped_text = "the server has stopped\n";
    std::string cert, key;  // PEM: https
};

class HttpServer {
public:
    // The policy outlives the server.
    HttpServer(HttpPolicy& policy, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on every address at one port. Throws std::runtime_error,
    // leaving nothing open.
    void start();
    // Idempotent; also run by the destructor.
    void stop();
    bool running() const;
    int port() const;

    // Any thread: the answer to a request routed Queue or Later; false when
    // it waits no more (stop() answered it, or its client went).
    bool answer(std::uint64_t id, HttpAnswer answer);

    enum class Sent { Queued, Behind, Gone };
    // Any thread: appends `message` to a stream. A stream holds the message
    // going out and at most one waiting: a message that would wait behind
    // another drops both (Behind is returned), and the stream's next item is
    // StreamBehind, so that the policy sends it a fresh state.
    Sent send(std::uint64_t stream, const std::string& message);
    std::vector<std::uint64_t> streams() const;
    // Seconds since the last stream closed while none is open; negative
    // while a stream is open or before the first one opened.
    double seconds_without_streams() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One server-sent event: "id: <id>\n" when `id` is not empty, "event:",
// then one "data:" line per line of `data`, and the blank line.
std::string sse_message(const std::string& event, const std::string& data,
                        const std::string& id = "");

}  // namespace zephyn
