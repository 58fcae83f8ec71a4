// The browser backend's web server on libmicrohttpd; see web_server.h.
#include "view/web_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <string_view>

#include <microhttpd.h>
#include <strings.h>
#include <sys/stat.h>

#include "services/secure_random.h"

namespace zephyn::web {

namespace {

// default-src 'none' first, so that only what is named here is allowed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kTokenHeader = "X-Zephyn-Token";
constexpr const char* kTokenPlaceholder = "{{token}}";

HttpServerOptions page_options(HttpQueue& queue, double request_seconds) {
    HttpServerOptions o;
    o.addresses = {"127.0.0.1"};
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

HttpAnswer text(int status, const std::string& body) { return text_answer(status, body + "\n"); }

bool carries_token(const Asset& asset) {
    std::string_view body(reinterpret_cast<const char*>(asset.data), asset.size);
    return body.find(kTokenPlaceholder) != std::string_view::npos;
}

}  // namespace

Server::Server(std::vector<Asset> assets, double request_seconds)
    : assets_(std::move(assets)), http_(*this, page_options(queue_, request_seconds)) {}

Server::~Server() { stop(); }

void Server::start() {
    if (http_.running()) return;
    token_ = random_hex_token();
    http_.start();
}

void Server::stop() { http_.stop(); }

std::string Server::address() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + token_;
}

void Server::answer(std::uint64_t id, Response response) { http_.answer(id, to_answer(response)); }

HttpServer::Sent Server::send(std::uint64_t stream, const std::string& event, const std::string& data,
                              const std::string& id) {
    return http_.send(stream, sse_message(event, data, id));
}

void Server::broadcast(const std::string& event, const std::string& data, const std::string& id) {
    const std::string message = sse_message(event, data, id);
    for (std::uint64_t stream : http_.streams()) http_.send(stream, message);
}

void Server::decorate(HttpAnswer& a) const {
    a.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("X-Frame-Options", "DENY");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    a.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    a.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
}

// Why a request is refused, or "" when it may go on.
std::string Server::refusal(const Request& r, bool token_needed) const {
    const std::string port = std::to_string(this->port());
    const std::string* host = find_pair(r.headers, "host");
    if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
        return "refused: the Host header does not name this server";
    if (const std::string* origin = find_pair(r.headers, "origin")) {
        if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port)
            return "refused: a request from another origin";
    }
    if (const std::string* site = find_pair(r.headers, "sec-fetch-site")) {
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
        answer.body = "retry: 1000\n\n";
        return HttpRoute::Stream;
    }
    if (r.path == "/api/files") {
        if (!get) answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
        else {
            const std::string* path = find_pair(r.query, "path");
            answer = to_answer(Response{200, "application/json", list_folder_json(path ? *path : "/")});
        }
        return HttpRoute::Answer;
    }
    if (r.path == "/api/mkdir") {
        const std::string* path = find_pair(r.query, "path");
        if (!post) answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST");
        else if (!path || path->empty() || (*path)[0] != '/')
            answer = text(MHD_HTTP_BAD_REQUEST, "an absolute path is needed");
        else if (mkdir(path->c_str(), 0777) != 0)
            answer = to_answer(Response{200, "application/json", "{\"error\":" + json_quote(std::strerror(errno)) + "}"});
        else
            answer = to_answer(Response{200, "application/json", "{\"ok\":true}"});
        return HttpRoute::Answer;
    }
    if (r.path.rfind("/api/", 0) == 0 || r.path.rfind("/image/", 0) == 0) {
        if (!get && !post) {
            answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET or POST");
            return HttpRoute::Answer;
        }
        return HttpRoute::Queue;
    }
    if (!get) answer = text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
    else if (!asset) answer = text(MHD_HTTP_NOT_FOUND, "no such page");
    else {
        std::string body(reinterpret_cast<const char*>(asset->data), asset->size);
        if (std::strncmp(asset->content_type, "text/html", 9) == 0) {
            for (std::size_t at; (at = body.find(kTokenPlaceholder)) != std::string::npos;)
                body.replace(at, std::strlen(kTokenPlaceholder), token_);
        }
        answer = to_answer(Response{200, asset->content_type, body});
    }
    return HttpRoute::Answer;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || ch == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                out += buf;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}

std::string list_folder_json(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string folder_text = fs::path(path).lexically_normal().string();
    if (folder_text.size() > 1 && folder_text.back() == '/') folder_text.pop_back();
    fs::path folder = folder_text;
    if (!folder.is_absolute())
        return "{\"path\":" + json_quote(path) + ",\"error\":\"an absolute path is needed\"}";
    struct Entry {
        std::string name;
        bool dir;
    };
    std::vector<Entry> entries;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return "{\"path\":" + json_quote(folder_text) + ",\"error\":" + json_quote(ec.message()) + "}";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_error;
        bool dir = it->is_directory(type_error);
        entries.push_back({it->path().filename().string(), dir});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.dir != b.dir) return a.dir;
        int c = strcasecmp(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.name < b.name;
    });
    std::string out = "{\"path\":" + json_quote(folder_text);
    fs::path parent = folder.parent_path();
    out += ",\"parent\":" + (parent == folder ? std::string("null") : json_quote(parent.string()));
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ",";
        out += "{\"name\":" + json_quote(entries[i].name) + ",\"dir\":" + (entries[i].dir ? "true" : "false") + "}";
    }
    return out + "]}";
}

}  // namespace zephyn::web
