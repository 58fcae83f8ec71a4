// The browser backend's web server: serves the view toolkit's page on
// loopback to one person's browser, pushes events to it and hands its
// requests to the main thread.
//
// Security, checked on every request before anything else:
//   - the server listens on 127.0.0.1 only, at a port the system picks;
//   - the Host header must name that address or localhost with that port
//     (a page reached through another name, as in DNS rebinding, is refused);
//   - an Origin header, when present, must be that same origin, and a
//     Sec-Fetch-Site header must say "same-origin" or "none" (cross-site
//     requests are refused);
//   - the per-session token (32 random bytes in hex, part of the printed
//     address) must come as the query parameter `token` or the header
//     `X-Zephyn-Token`, compared in constant time.
// Refusals answer 403 with a one-line reason. Every answer carries a
// Content-Security-Policy that allows only the server's own scripts,
// styles, images and connections, and forbids framing.
//
// Threads. libmicrohttpd runs one thread per connection (at most
// kConnectionLimit). Static assets and folder listings are answered on
// those threads. Every other request (/api/..., /image/...) is queued for
// the main thread, whose connection thread waits for the answer. Event
// streams (/events, server-sent events) are fed by send() and broadcast()
// from the main thread; a stream that opens or closes is queued as an item
// too. The queue signals an eventfd (wake_fd) that the main loop watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace zephyn::web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A file of the page, built into the host (web_assets.cpp, generated).
struct Asset {
    const char* path;  // "/app.js"; "/" is index.html
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
};
const std::vector<Asset>& page_assets();

struct Request {
    std::string method, path, body;
    Pairs query, headers;  // header names in lower case
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// What the main thread takes from the queue.
struct Item {
    enum class Kind { Request, StreamOpened, StreamClosed };
    Kind kind = Kind::Request;
    std::uint64_t id = 0;  // answer(id) for a request; send(id) for a stream
    Request request;
};

struct Pending;  // one connection's request, in web_server.cpp

constexpr unsigned kConnectionLimit = 32;
// An idle event stream gets a comment line this often, which also tells
// when its peer has gone.
constexpr int kKeepAliveSeconds = 5;
constexpr std::size_t kMaxBody = 64 * 1024;

class Server {
public:
    explicit Server(std::vector<Asset> assets = page_assets());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1 at a free port. Throws std::runtime_error.
    void start();
    // Ends every stream, answers waiting requests with 503, stops the
    // listener. Idempotent; also run by the destructor.
    void stop();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    // http://127.0.0.1:PORT/?token=TOKEN
    std::string address() const;
    int wake_fd() const { return wake_fd_; }

    // Main thread: the next queued item, without waiting.
    bool next(Item& out);
    // Main thread: the answer to a queued request (ignored once its
    // connection has gone).
    void answer(std::uint64_t id, Response response);
    // Main thread: one event to one stream, or to every open stream.
    void send(std::uint64_t stream, const std::string& event, const std::string& data);
    void broadcast(const std::string& event, const std::string& data);
    int stream_count() const;
    // Seconds since the last stream closed while none is open; negative
    // while a stream is open or before the first one opened.
    double seconds_without_streams() const;

    // For the connection threads (public for the C callbacks).
    struct Stream;
    struct Waiting;
    int on_access(MHD_Connection* c, const char* url, const char* method, const char* data,
                  std::size_t* size, void** con_cls);
    void on_completed(void** con_cls);

private:
    std::string refusal(const Request& r, bool needs_token) const;
    int queue_request(MHD_Connection* c, Pending& pending);
    int open_stream(MHD_Connection* c);
    void push(Item item);

    std::vector<Asset> assets_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string token_;
    int wake_fd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::condition_variable drained_;
    int in_flight_ = 0;  // queued requests whose connection has not completed
    bool closing_ = false;
    std::uint64_t next_id_ = 1;
    std::deque<Item> queue_;
    std::map<std::uint64_t, Waiting*> waiting_;
    std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;
    bool had_stream_ = false;
    std::chrono::steady_clock::time_point last_stream_closed_;
};

// Text helpers shared with the folder listing and the tests.
std::string json_quote(const std::string& text);
// The JSON listing of a folder: {"path":..,"parent":..,"entries":[{"name":..,"dir":true}]}
// (folders first, then by name) or {"path":..,"error":..}.
std::string list_folder_json(const std::string& path);

}  // namespace zephyn::web
