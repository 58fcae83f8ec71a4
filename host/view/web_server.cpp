// The browser backend's web server on libmicrohttpd; see web_server.h.
#include "view/web_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/http_server_library.h"
#include "services/secure_random.h"

namespace zephyn::web {

namespace {

// default-src 'none' first, so that only what is named here is allowed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kTokenHeader = "X-Zephyn-Token";
constexpr const char* kTokenPlaceholder = "{{token}}";

const std::string* find(const Pairs& pairs, const char* name) {
    for (const auto& [key, value] : pairs)
        if (strcasecmp(key.c_str(), name) == 0) return &value;
    return nullptr;
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Pairs*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

void add_common_headers(MHD_Response* r) {
    http_server_library().add_response_header(r, "Content-Security-Policy", kContentSecurityPolicy);
    http_server_library().add_response_header(r, "X-Content-Type-Options", "nosniff");
    http_server_library().add_response_header(r, "X-Frame-Options", "DENY");
    http_server_library().add_response_header(r, "Referrer-Policy", "no-referrer");
    http_server_library().add_response_header(r, "Cross-Origin-Opener-Policy", "same-origin");
    http_server_library().add_response_header(r, "Cross-Origin-Resource-Policy", "same-origin");
    http_server_library().add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
}

MHD_Result send_response(MHD_Connection* c, const Response& a) {
    MHD_Response* r = http_server_library().create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    http_server_library().add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                              a.content_type.c_str());
    add_common_headers(r);
    MHD_Result result = http_server_library().queue_response(c, static_cast<unsigned>(a.status), r);
    http_server_library().destroy_response(r);
    return result;
}

Response text(int status, const std::string& body) {
    return Response{status, "text/plain; charset=utf-8", body + "\n"};
}

bool peer_closed(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

// Per connection, owned by libmicrohttpd's connection (freed in
// on_completed).
struct Pending {
    Request request;
    bool too_large = false;
    bool queued = false;  // counted in Server::in_flight_ until completed
};

struct Server::Waiting {
    bool done = false;
    Response response;
};

struct Server::Stream {
    Server* server = nullptr;
    std::uint64_t id = 0;
    int fd = -1;
    std::string pending;  // guarded by server->mutex_
    std::condition_variable ready;
};

namespace {

MHD_Result access_callback(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char* data, size_t* size, void** con_cls) {
    return static_cast<Server*>(cls)->on_access(c, url, method, data, size, con_cls) ? MHD_YES : MHD_NO;
}

void completed_callback(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    static_cast<Server*>(cls)->on_completed(con_cls);
}

}  // namespace

Server::Server(std::vector<Asset> assets) : assets_(std::move(assets)) {}

Server::~Server() {
    stop();
    if (wake_fd_ >= 0) close(wake_fd_);
}

void Server::start() {
    if (daemon_) return;
    token_ = random_hex_token();
    if (wake_fd_ < 0) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closing_ = false;
    daemon_ = http_server_library().start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr,
        nullptr, &access_callback, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&sa),
        MHD_OPTION_NOTIFY_COMPLETED, &completed_callback, this, MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, unsigned(60), MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("cannot listen on 127.0.0.1");
    const MHD_DaemonInfo* info =
        http_server_library().get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : 0;
    if (port_ == 0) {
        stop();
        throw std::runtime_error("cannot learn the port on 127.0.0.1");
    }
}

void Server::stop() {
    if (!daemon_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        for (auto& [id, stream] : streams_) stream->ready.notify_all();
    }
    answered_.notify_all();
    {
        // The 503 answers and the streams' last events must go out before
        // the daemon drops the connections.
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait_for(lock, std::chrono::seconds(1), [this] {
            if (in_flight_ != 0) return false;
            for (const auto& [id, stream] : streams_)
                if (!stream->pending.empty()) return false;
            return true;
        });
    }
    http_server_library().stop_daemon(daemon_);  // joins every connection thread
    daemon_ = nullptr;
    port_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

std::string Server::address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

bool Server::next(Item& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        std::uint64_t value;
        while (read(wake_fd_, &value, sizeof value) > 0) {
        }
        return false;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void Server::push(Item item) {
    // Called with mutex_ held.
    queue_.push_back(std::move(item));
    std::uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
}

void Server::answer(std::uint64_t id, Response response) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) return;
        it->second->response = std::move(response);
        it->second->done = true;
    }
    answered_.notify_all();
}

void Server::send(std::uint64_t stream, const std::string& event, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    // One data line per line of the text, as the event-stream format wants.
    std::string message = "event: " + event + "\n";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = data.find('\n', start);
        message += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    message += "\n";
    it->second->pending += message;
    it->second->ready.notify_all();
}

void Server::broadcast(const std::string& event, const std::string& data) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, stream] : streams_) ids.push_back(id);
    }
    for (std::uint64_t id : ids) send(id, event, data);
}

int Server::stream_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(streams_.size());
}

double Server::seconds_without_streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!had_stream_ || !streams_.empty()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_stream_closed_).count();
}

// Why a request is refused, or "" when it may go on.
std::string Server::refusal(const Request& r, bool needs_token) const {
    const std::string port = std::to_string(port_);
    const std::string* host = find(r.headers, "host");
    if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port))
        return "refused: the Host header does not name this server";
    if (const std::string* origin = find(r.headers, "origin")) {
        if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port)
            return "refused: a request from another origin";
    }
    if (const std::string* site = find(r.headers, "sec-fetch-site")) {
        if (*site != "same-origin" && *site != "none") return "refused: a request from another site";
    }
    if (!needs_token) return "";
    const std::string* token = find(r.query, "token");
    if (!token) token = find(r.headers, kTokenHeader);
    if (!token || !constant_time_equal(*token, token_)) return "refused: the session token is missing or wrong";
    return "";
}

int Server::on_access(MHD_Connection* c, const char* url, const char* method, const char* data,
                      std::size_t* size, void** con_cls) {
    auto* p = static_cast<Pending*>(*con_cls);
    try {
        if (!p) {
            p = new Pending;
            p->request.method = method ? method : "";
            p->request.path = url ? url : "";
            *con_cls = p;
            return MHD_YES;
        }
        if (*size != 0) {
            if (p->request.body.size() + *size > kMaxBody) p->too_large = true;
            else if (!p->too_large) p->request.body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        Request& r = p->request;
        Pairs headers;
        http_server_library().get_connection_values(c, MHD_HEADER_KIND, collect, &headers);
        for (auto& [name, value] : headers) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        http_server_library().get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect, &r.query);

        // The page's scripts, styles and images hold no secret: modules import
        // each other by plain relative addresses. The page itself, which
        // carries the token, and every route need the token.
        const bool open_asset = std::any_of(assets_.begin(), assets_.end(), [&](const Asset& a) {
            return r.path == a.path && std::strncmp(a.content_type, "text/html", 9) != 0;
        });
        std::string why = refusal(r, !open_asset);
        if (!why.empty()) return send_response(c, text(MHD_HTTP_FORBIDDEN, why));
        if (p->too_large) return send_response(c, text(MHD_HTTP_CONTENT_TOO_LARGE, "request body too large"));

        const bool get = r.method == "GET" || r.method == "HEAD";
        const bool post = r.method == "POST";
        if (r.path == "/events") {
            if (!get) return send_response(c, text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET"));
            return open_stream(c);
        }
        if (r.path == "/api/files") {
            if (!get) return send_response(c, text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET"));
            const std::string* path = find(r.query, "path");
            return send_response(c, Response{200, "application/json", list_folder_json(path ? *path : "/")});
        }
        if (r.path == "/api/mkdir") {
            if (!post) return send_response(c, text(MHD_HTTP_METHOD_NOT_ALLOWED, "use POST"));
            const std::string* path = find(r.query, "path");
            if (!path || path->empty() || (*path)[0] != '/')
                return send_response(c, text(MHD_HTTP_BAD_REQUEST, "an absolute path is needed"));
            if (mkdir(path->c_str(), 0777) != 0)
                return send_response(c, Response{200, "application/json",
                                                 "{\"error\":" + json_quote(std::strerror(errno)) + "}"});
            return send_response(c, Response{200, "application/json", "{\"ok\":true}"});
        }
        if (r.path.rfind("/api/", 0) == 0 || r.path.rfind("/image/", 0) == 0) {
            if (!get && !post) return send_response(c, text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET or POST"));
            return queue_request(c, *p);
        }
        if (!get) return send_response(c, text(MHD_HTTP_METHOD_NOT_ALLOWED, "use GET"));
        for (const Asset& asset : assets_) {
            if (r.path != asset.path) continue;
            std::string body(reinterpret_cast<const char*>(asset.data), asset.size);
            if (std::strncmp(asset.content_type, "text/html", 9) == 0) {
                for (std::size_t at; (at = body.find(kTokenPlaceholder)) != std::string::npos;)
                    body.replace(at, std::strlen(kTokenPlaceholder), token_);
            }
            return send_response(c, Response{200, asset.content_type, body});
        }
        return send_response(c, text(MHD_HTTP_NOT_FOUND, "no such page"));
    } catch (...) {
        return MHD_NO;  // closes the connection
    }
}

void Server::on_completed(void** con_cls) {
    auto* p = static_cast<Pending*>(*con_cls);
    if (p && p->queued) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--in_flight_ == 0) drained_.notify_all();
    }
    delete p;
    *con_cls = nullptr;
}

int Server::queue_request(MHD_Connection* c, Pending& pending) {
    Waiting waiting;
    std::uint64_t id;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) return send_response(c, text(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is closing"));
        id = next_id_++;
        waiting_[id] = &waiting;
        pending.queued = true;
        ++in_flight_;
        Item item;
        item.kind = Item::Kind::Request;
        item.id = id;
        item.request = std::move(pending.request);
        push(std::move(item));
        answered_.wait(lock, [&] { return waiting.done || closing_; });
        waiting_.erase(id);
    }
    if (!waiting.done) return send_response(c, text(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is closing"));
    return send_response(c, waiting.response);
}

namespace {

struct StreamHandle {
    std::shared_ptr<Server::Stream> stream;
};

}  // namespace

int Server::open_stream(MHD_Connection* c) {
    auto stream = std::make_shared<Stream>();
    stream->server = this;
    if (const MHD_ConnectionInfo* info =
            http_server_library().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
        stream->fd = info->connect_fd;
    stream->pending = "retry: 1000\n\n";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return send_response(c, text(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is closing"));
        stream->id = next_id_++;
        streams_[stream->id] = stream;
        had_stream_ = true;
        Item item;
        item.kind = Item::Kind::StreamOpened;
        item.id = stream->id;
        push(std::move(item));
    }
    auto* handle = new StreamHandle{stream};
    auto reader = [](void* cls, std::uint64_t, char* buf, std::size_t max) -> ssize_t {
        Stream& s = *static_cast<StreamHandle*>(cls)->stream;
        Server& server = *s.server;
        std::unique_lock<std::mutex> lock(server.mutex_);
        int idle = 0;
        while (s.pending.empty() && !server.closing_) {
            if (s.ready.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) {
                if (peer_closed(s.fd)) return MHD_CONTENT_READER_END_OF_STREAM;
                if (++idle >= kKeepAliveSeconds) s.pending = ": keep-alive\n\n";
            }
        }
        if (s.pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
        std::size_t n = std::min(max, s.pending.size());
        std::memcpy(buf, s.pending.data(), n);
        s.pending.erase(0, n);
        if (s.pending.empty() && server.closing_) server.drained_.notify_all();
        return static_cast<ssize_t>(n);
    };
    auto release = [](void* cls) {
        auto* h = static_cast<StreamHandle*>(cls);
        Server& server = *h->stream->server;
        {
            std::lock_guard<std::mutex> lock(server.mutex_);
            server.streams_.erase(h->stream->id);
            server.last_stream_closed_ = std::chrono::steady_clock::now();
            if (!server.closing_) {
                Item item;
                item.kind = Item::Kind::StreamClosed;
                item.id = h->stream->id;
                server.push(std::move(item));
            }
        }
        delete h;
    };
    MHD_Response* r = http_server_library().create_response_from_callback(MHD_SIZE_UNKNOWN, 4096,
                                                                          reader, handle, release);
    if (!r) {
        release(handle);
        return MHD_NO;
    }
    http_server_library().add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                              "text/event-stream; charset=utf-8");
    add_common_headers(r);
    MHD_Result result = http_server_library().queue_response(c, MHD_HTTP_OK, r);
    http_server_library().destroy_response(r);
    return result;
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
