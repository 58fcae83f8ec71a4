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
//     `X-Zephyn-Token`, compared in constant time; only the page's own
//     files that carry no token (scripts, styles, images) are served
//     without it.
// Refusals answer 403 with a one-line reason. Every answer carries a
// Content-Security-Policy that allows only the server's own scripts,
// styles, images and connections, and forbids framing.
//
// The server is the host's HTTP server core (net/http_server.h) with this
// policy: the checks above, then the page's own files (those that carry no
// token need none, so that the page's modules can import each other)
// answered on the server's thread, event streams (/events, server-sent
// events) fed by send() and broadcast(), and every other request
// (/api/..., the file chooser's folder routes among them, /image/...)
// queued for the main thread. A
// stream that opens, closes or falls behind is queued as an item too. The
// queue signals an eventfd (wake_fd) that the main loop watches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "runtime/embedded_files.h"

namespace zephyn::web {

using Pairs = HttpPairs;

// The page's files (view/web/) by their names; written by the build into
// web_assets.cpp.
extern const EmbeddedFile kPageFiles[];

// A file of the page as the server answers it.
struct Asset {
    std::string path;  // "/main.js"; "/" is index.html
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
};
const std::vector<Asset>& page_assets();

using Request = HttpRequest;  // header names in lower case

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// What the main thread takes from the queue: a request (answer(id)), or a
// stream that opened (its request carries the Last-Event-ID header), closed
// or fell behind (send(id) it a fresh state).
using Item = HttpItem;

constexpr unsigned kConnectionLimit = 32;
constexpr unsigned kStreamLimit = 8;
constexpr std::size_t kMaxBody = 64 * 1024;

class Server : private HttpPolicy {
public:
    // `request_seconds`: the deadline for a request's head and body.
    explicit Server(std::vector<Asset> assets = page_assets(), double request_seconds = 10);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1 at a free port. Throws std::runtime_error.
    void start();
    // Ends every stream, answers waiting requests with 503, stops the
    // listener. Idempotent; also run by the destructor.
    void stop();

    int port() const { return http_.port(); }
    const std::string& token() const { return token_; }
    // http://127.0.0.1:PORT/?token=TOKEN
    std::string address() const;
    int wake_fd() const { return queue_.wake_fd(); }

    // Main thread: the next queued item, without waiting.
    bool next(Item& out) { return queue_.next(out); }
    // Main thread: the answer to a queued request (ignored once its
    // connection has gone).
    void answer(std::uint64_t id, Response response);
    // Main thread: one event to one stream, or to every open stream, with
    // an SSE id line when `id` is not empty. A stream whose reader is
    // behind drops it (and queues a StreamBehind item): see HttpServer::send.
    HttpServer::Sent send(std::uint64_t stream, const std::string& event, const std::string& data,
                          const std::string& id = "");
    void broadcast(const std::string& event, const std::string& data, const std::string& id = "");
    int stream_count() const { return static_cast<int>(http_.streams().size()); }
    // Seconds since the last stream closed while none is open; negative
    // while a stream is open or before the first one opened.
    double seconds_without_streams() const { return http_.seconds_without_streams(); }

private:
    HttpRoute route(const HttpRequest& request, std::uint64_t id, HttpAnswer& answer) override;
    void decorate(HttpAnswer& answer) const override;
    std::string refusal(const Request& r, bool token_needed) const;

    std::vector<Asset> assets_;
    std::string token_;
    HttpQueue queue_;
    HttpServer http_;
};

}  // namespace zephyn::web
