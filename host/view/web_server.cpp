// The browser backend's web server on libmicrohttpd; see web_server.h.
#include "view/web_server.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <string_view>

#include <microhttpd.h>

#include "services/secure_random.h"

namespace zephyn::web {

namespace {

// default-src 'none' first, so that only what is named here is allowed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kTokenHeader = "X-Zephyn-Token";
// Does two jobs: route() puts the session token in its place in HTML pages, and carries_token()
// takes its presence as the sign that a file may only go to a client that already has the token.
constexpr const char* kTokenPlaceholder = "{{token}}";

HttpServerOptions page_options(HttpQueue& queue, double request_seconds) {
    HttpServerOptions o;
    o.addresses = {"127.0.0.1"};
    // Only the address is kept, so the queue must outlive the server that gets these options.
    o.queue = &queue;
    o.stopped_text = "the server is closing\n";
    // Every client of the page comes from 127.0.0.1: no cap per address,
    // but the oldest unfinished request makes room for a new one, and the
    // streams have places of their own.
    o.limits.connections = kConnectionLimit;
    o.limits.per_address = 0;
    o.limits.streams = kStreamLimit;
    o.limits.idle_seconds = 60;
    o.limits.max_body = kMaxBody;
    o.limits.request_seconds = request_seconds;
    return o;
}

HttpAnswer to_answer(const Response& r) {
    HttpAnswer a;
    a.status = r.status;
    a.content_type = r.content_type;
    a.body = r.body;
    return a;
}

HttpAnswer text(int status, const std::string& body) {
    return text_answer(status, body + "\n");
}

// The content type of a page file by its ending.
const char* content_type(std::string_view name) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
    };
    // The name must be longer than the ending, so a file called just ".js" has no type.
    for (const auto& [ending, type] : types) {
        std::string_view e(ending);
        if (name.size() > e.size() && name.substr(name.size() - e.size()) == e) return type;
    }
    // Thrown while page_assets() builds its list, so a page file with an ending not in the table
    // fails there instead of being served under a guessed type.
    throw std::logic_error("page file of no known type: " + std::string(name));
}

bool carries_token(const Asset& asset) {
    std::string_view body(reinterpret_cast<const char*>(asset.data), asset.size);
    return body.find(kTokenPlaceholder) != std::string_view::npos;
}

}  // namespace

// index.html is served at "/", every other file at "/<name>".
const std::vector<Asset>& page_assets() {
    // Built once, on the first call. The entries point at the embedded bytes without copying them;
    // the table ends at the entry whose path is null.
    static const std::vector<Asset> assets = [] {
        std::vector<Asset> list;
        for (const EmbeddedFile* f = kPageFiles; f->path; ++f) {
            std::string_view path(f->path);
            // Only the last part of the path counts: "view/web/main.js" gives "main.js", served at
            // "/main.js". Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps
            // the whole name.
            std::string name(path.substr(path.rfind('/') + 1));
            list.push_back({name == "index.html" ? "/" : "/" + name, content_type(name),
                            reinterpret_cast<const unsigned char*>(f->bytes), f->size});
        }
        return list;
    }();
    return assets;
}

Server::Server(std::vector<Asset> assets, double request_seconds)
    : assets_(std::move(assets)), http_(*this, page_options(queue_, request_seconds)) {}

Server::~Server() {
    // Stopped here, while the members and the overrides of route() and decorate() still exist,
    // since the server's thread uses them.
    stop();
}

void Server::start() {
    // A second start must not change the token under the running server's thread, which reads it
    // without a lock.
    if (http_.running()) return;
    // Set before the listener starts, so that the first request already finds it. A restart makes
    // a new token, and addresses handed out earlier stop working.
    token_ = random_hex_token();
    http_.start();
}

void Server::stop() {
    http_.stop();
}

std::string Server::address() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token_;
}

void Server::answer(std::uint64_t id, Response response) {
    http_.answer(id, to_answer(response));
}

HttpServer::Sent Server::send(std::uint64_t stream, const std::string& event,
                              const std::string& data, const std::string& id) {
    return http_.send(stream, sse_message(event, data, id));
}

void Server::broadcast(const std::string& event, const std::string& data, const std::string& id) {
    // Formatted once, as every stream gets the same text.
    const std::string message = sse_message(event, data, id);
    for (std::uint64_t stream : http_.streams()) http_.send(stream, message);
}

void Server::decorate(HttpAnswer& a) const {
    a.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("X-Frame-Options", "DENY");
    // The page's address holds the token in its query; without this header a browser could pass it
    // on in Referer.
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    a.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    // The HTML is served with the token written into it, so no cache may keep a copy.
    a.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
}

// Why a request is refused, or "" when it may go on.
std::string Server::refusal(const Request& r, bool token_needed) const {
    const std::string port = std::to_string(this->port());
    const std::string* host = find_pair(r.headers, "host");
    // Compared as a whole, port included: on port 8080 "localhost:8080" passes, while "localhost"
    // alone is refused.
    if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
        return "refused: the Host header does not name this server";
    // A missing Origin is let through, because browsers leave it out of plain navigations; "null"
    // is refused like any foreign origin.
    if (const std::string* origin = find_pair(r.headers, "origin")) {
        if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port)
            return "refused: a request from another origin";
    }
    if (const std::string* site = find_pair(r.headers, "sec-fetch-site")) {
        // "none" is what a browser sends for an address the person typed or opened from outside a
        // page. "same-site" is refused too: it covers pages on other ports of the same host.
        if (*site != "same-origin" && *site != "none") return "refused: a request from another site";
    }
    if (!token_needed) return "";
    const std::string* token = find_pair(r.query, "token");
    if (!token) token = find_pair(r.headers, kTokenHeader);
    if (!token || !constant_time_equal(*token, token_)) return "refused: the session token is missing or wrong";
    return "";
}

// The server's thread: every request the core lets through.
HttpRoute Server::route(const Request& r, std::uint64_t, HttpAnswer& answer) {
    const bool get = r.method == "GET" || r.method == "HEAD";
    const bool post = r.method == "POST";
    const Asset* asset = nullptr;
    for (const Asset& a : assets_)
        if (r.path == a.path) asset = &a;
    // The token is needed for everything but a known file without the placeholder. An unknown path
    // without the token therefore gets 403, not 404.
    std::string why = refusal(r, !asset || carries_token(*asset));
    if (!why.empty()) {
        answer = text(MHD_HTTP_FORBIDDEN, why);
        return HttpRoute::Answer;
    }
    if (r.path == "/events") {
        if (!get) {
            answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
            return HttpRoute::Answer;
        }
        answer.content_type = "text/event-stream; charset=utf-8";
        // Tells the browser to wait 1000 ms before it reconnects a lost stream; the blank line
        // ends this first block.
        answer.body = "retry: 1000\n\n";
        return HttpRoute::Stream;
    }
    // rfind with position 0 tests for a prefix: "/api/x" matches, but "/api" does not and ends as
    // 404.
    if (r.path.rfind("/api/", 0) == 0 || r.path.rfind("/image/", 0) == 0) {
        if (!get && !post) {
            answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET or POST");
            return HttpRoute::Answer;
        }
        // The answer stays unset here; the main thread gives it later through answer(id).
        return HttpRoute::Queue;
    }
    if (!get) answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
    else if (!asset) answer = text(MHD_HTTP_NOT_FOUND, "no such page");
    else {
        // A copy, since the embedded bytes are constant and the token differs from one start to
        // the next.
        std::string body(reinterpret_cast<const char*>(asset->data), asset->size);
        if (std::strncmp(asset->content_type, "text/html", 9) == 0) {
            // Replaces each placeholder, searching from the beginning every time. The loop ends
            // because a hex token cannot contain the placeholder.
            for (std::size_t at; (at = body.find(kTokenPlaceholder)) != std::string::npos;)
                body.replace(at, std::strlen(kTokenPlaceholder), token_);
        }
        answer = to_answer(Response{200, asset->content_type, body});
    }
    return HttpRoute::Answer;
}

}  // namespace zephyn::web
