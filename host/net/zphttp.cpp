// ZpHttp.post on libcurl's multi interface (see zphttp.h). One multi handle
// per host; libcurl tells which sockets to watch and when to call it back
// (CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION), and the host's libuv
// loop watches them: a uv_poll_t per socket and one uv_timer_t. While a
// transfer runs, a referenced uv_async_t keeps the loop alive, so that a
// task waiting on the network keeps zephyn.waitForTasks and the host's
// main loop going even while libcurl resolves a name on its own thread.
//
// Everything runs on the main thread. A finished transfer resumes its task
// with the body and the header table, or logs why it failed and resumes it
// with nil and nil.
#include "net/zphttp.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <uv.h>

#include "net/curl_library.h"
#include "net/url_check.h"
#include "runtime/configuration.h"
#include "runtime/event_loop.h"
#include "runtime/host_wait.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kPost = "ZpHttp.post";
constexpr const char* kLoggerName = "ZpHttp";
// Only the address of this variable matters: it is the registry key under which open_http stores
// the client and client_of finds it.
char kClientKey;
constexpr const char* kClientMeta = "zephyn.HttpClient";
constexpr const char* kUserAgent = "Zephyn reference host";
constexpr std::size_t kMaxMethodLength = 20;
// The plug-in status service's address when KillSwitch.ServerAddress names
// none: the toolkit's own default (VoServiceStatus).
constexpr const char* kDefaultStatusService = "https://status.zephyn.tavix.com/api/service_status/";

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Client;

// The link between one libcurl socket and its libuv poll handle. on_socket makes it and attaches
// it to the socket with multi_assign, so libcurl hands it back on later calls; close_watch ends
// it.
struct SocketWatch {
    uv_poll_t poll;
    Client* client;
    curl_socket_t fd;
};

// One request from start to answer. libcurl keeps raw pointers into it (the body, the header list,
// the error buffer and the callbacks' user pointer), so it lives on the heap and must not move or
// die while its easy handle is in the multi handle.
struct Transfer {
    Client* client = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    WaitTicket ticket;
    std::string method, logged_url, request_body;
    // Grows in on_body and never passes the client's max_body.
    std::string body;
    Pairs headers;
    // Set by on_body, because a body cut off there reaches complete only as a general write error.
    bool too_large = false;
    bool to_status_service = false;
    char error[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        // The easy handle goes before the header list it points to. By then it must be out of the
        // multi handle, which finish_done and client_gc see to.
        if (easy) curl_library().easy_cleanup(easy);
        curl_library().slist_free_all(request_headers);
    }
};

// The state of one host, built inside a Lua userdata by open_http and torn down by client_gc.
// libcurl's callbacks and the libuv handles hold raw pointers to it, so these must all be stopped
// before it goes.
struct Client {
    lua_State* L = nullptr;  // the host's main state
    // Null until the first request; start_multi makes it.
    CURLM* multi = nullptr;
    // The two libuv handles are allocated apart from the client, because uv_close finishes in a
    // later turn of the loop, when the client's own memory may be gone.
    uv_timer_t* timer = nullptr;
    uv_async_t* keepalive = nullptr;
    // Owns the running transfers: start_transfer adds each one, and complete or client_gc deletes
    // it.
    std::set<Transfer*> transfers;
    long timeout_ms = long(kDefaultHttpTimeout * 1000);
    long max_redirects = kDefaultHttpMaxRedirects;
    curl_off_t max_body = curl_off_t(kDefaultHttpMaxBodySize);
    curl_slist* test_routes = nullptr;  // CURLOPT_CONNECT_TO entries of test servers
    // The plug-in status service's addresses, as configured and then, from
    // the first request on (libcurl loaded), as logged; while it cannot be
    // reached, the user is told once, until a request to it gets through.
    std::vector<std::string> status_service;
    bool status_service_normalised = false;
    bool status_service_unreachable = false;
};

// The answer a task gets back.
struct Answer {
    long status = 0;
    std::string body;
    Pairs headers;
};

// Keeps the loop alive exactly while transfers are running, so it must be called after a change to
// the set. Referencing is a flag in libuv and not a count, so a second call with the same state
// changes nothing.
void update_keepalive(Client* c) {
    if (!c->keepalive) return;
    if (c->transfers.empty()) uv_unref(reinterpret_cast<uv_handle_t*>(c->keepalive));
    else uv_ref(reinterpret_cast<uv_handle_t*>(c->keepalive));
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a byte
    // above 127 can give as a plain char.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string trim(const char* p, std::size_t n) {
    std::size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t')) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == '\n')) --e;
    return std::string(p + b, e - b);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        // Tested before appending, so the limit itself is still allowed: with max_body 10 and 6
        // bytes held, 4 more are kept, but 5 more make 11 and end the transfer.
        if (curl_off_t(t->body.size() + n) > t->client->max_body) {
            t->too_large = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        t->body.append(data, n);
        return n;
    } catch (...) {
        // Exceptions must not cross libcurl's C code. Returning fewer bytes than were given makes
        // libcurl end the transfer.
        return 0;
    }
}

// One header line; a status line starts the headers of a new response
// (after a redirect or an interim answer).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        // The data has no closing NUL, so everything here works with lengths. Clearing at a status
        // line leaves the task with the headers of the last response only.
        if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            t->headers.clear();
            return n;
        }
        const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
        // The blank line that ends the headers has no colon; it is accepted and ignored.
        if (!colon) return n;
        std::string name = lower(trim(data, std::size_t(colon - data)));
        // For "ETag: x" with its line break, n is 9 and the colon is at 4, so 4 bytes remain and
        // are trimmed to "x"; the name becomes "etag".
        std::string value = trim(colon + 1, n - std::size_t(colon + 1 - data));
        if (name.empty()) return n;
        for (auto& [key, existing] : t->headers)
            if (key == name) {
                // Repeated names are joined in order of arrival: "a=1" and then "b=2" become "a=1,
                // b=2".
                existing += ", " + value;
                return n;
            }
        t->headers.emplace_back(std::move(name), std::move(value));
        return n;
    } catch (...) {
        return 0;
    }
}

void log_failure(Client* c, const std::string& text) { log_host_error(c->L, kLoggerName, text.c_str()); }

std::string describe(const Transfer& t) { return t.method + " " + t.logged_url + ": "; }

// A request that never reached the status service only means that the
// plug-ins keep the state of its last answer: one warning, not an error per
// request.
void tell_status_service_unreachable(Client* c, const Transfer& t, const std::string& why) {
    // The flag silences further warnings until complete sees a request to the service succeed, so
    // each new outage is told once.
    if (c->status_service_unreachable) return;
    c->status_service_unreachable = true;
    std::string text = "could not reach the plug-in status service (" + describe(t) + why +
                       "); plug-ins keep their last known state";
    log_host_message(c->L, "warning", kLoggerName, text.c_str());
}

// A finished transfer: resumes its task and frees it.
void complete(Client* c, Transfer* raw, CURLcode result) {
    // Takes ownership, so the transfer is freed on both ways out. The set and the keepalive are
    // brought up to date before the task is resumed.
    std::unique_ptr<Transfer> t(raw);
    c->transfers.erase(raw);
    update_keepalive(c);
    // This means that an answer arrived, whatever its status: a 404 or 500 also goes to the task
    // with its body and headers.
    if (result == CURLE_OK) {
        if (t->to_status_service) c->status_service_unreachable = false;
        // Shared, so that the lambda owns the answer after the transfer is freed, and copying the
        // lambda does not copy the body.
        auto answer = std::make_shared<Answer>();
        curl_library().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &answer->status);
        answer->body = std::move(t->body);
        answer->headers = std::move(t->headers);
        resume_waiting_task(t->ticket, [answer](lua_State* L) {
            lua_pushlstring(L, answer->body.data(), answer->body.size());
            lua_createtable(L, 0, int(answer->headers.size()) + 1);
            for (const auto& [name, value] : answer->headers) {
                lua_pushlstring(L, name.data(), name.size());
                lua_pushlstring(L, value.data(), value.size());
                lua_rawset(L, -3);
            }
            // Set after the headers, so the numeric status replaces a response header that is
            // itself named "status".
            lua_pushnumber(L, lua_Number(answer->status));
            lua_setfield(L, -2, "status");
            return 2;
        });
        return;
    }
    std::string why;
    // Two ways to the same limit: libcurl refuses an announced length above it
    // (CURLE_FILESIZE_EXCEEDED), and on_body stops a body that grows past it.
    if (t->too_large || result == CURLE_FILESIZE_EXCEEDED) {
        why = "the answer's body is larger than " + std::to_string(c->max_body) +
              " bytes (Http.maxBodySize); it was cut off and dropped";
        log_failure(c, describe(*t) + why);
    } else {
        // The error buffer has the more exact text but may be empty; then the general text for the
        // code is used.
        why = t->error[0] ? trim(t->error, std::strlen(t->error))
                          : std::string(curl_library().easy_strerror(result));
        if (t->to_status_service) tell_status_service_unreachable(c, *t, why);
        else log_failure(c, describe(*t) + why);
    }
    resume_waiting_task(t->ticket, [](lua_State* L) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    });
}

// Collects the transfers libcurl has finished. It runs after each multi_socket_action, outside
// libcurl's callbacks, where handles may be removed and freed.
void finish_done(Client* c) {
    CURLMsg* message;
    int left = 0;
    while ((message = curl_library().multi_info_read(c->multi, &left))) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message is only valid until its handle is removed from the multi handle, so the
        // handle and the result are copied first.
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        Transfer* t = nullptr;
        // Reads back the Transfer pointer that start_transfer stored with CURLOPT_PRIVATE.
        curl_library().easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        curl_library().multi_remove_handle(c->multi, easy);
        if (t) complete(c, t, result);
    }
}

void on_poll(uv_poll_t* handle, int status, int events) {
    auto* w = static_cast<SocketWatch*>(handle->data);
    // Read before libcurl is called, because multi_socket_action can call on_socket, which may
    // close this very watch.
    Client* c = w->client;
    curl_socket_t fd = w->fd;
    int flags = 0;
    if (status < 0) {
        // A poll error is passed on as a socket error, so that libcurl itself decides what becomes
        // of the transfer.
        flags = CURL_CSELECT_ERR;
    } else {
        if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
        if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
    }
    int running = 0;
    curl_library().multi_socket_action(c->multi, fd, flags, &running);
    finish_done(c);
}

void on_timer(uv_timer_t* handle) {
    auto* c = static_cast<Client*>(handle->data);
    int running = 0;
    // CURL_SOCKET_TIMEOUT stands for no socket: libcurl then handles the timeouts that are due,
    // which is also how a newly added transfer gets going.
    curl_library().multi_socket_action(c->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    finish_done(c);
}

void close_watch(SocketWatch* w) {
    uv_poll_stop(&w->poll);
    // libuv still uses the handle until the close callback, so the watch is deleted there and not
    // here.
    uv_close(reinterpret_cast<uv_handle_t*>(&w->poll),
             [](uv_handle_t* h) { delete static_cast<SocketWatch*>(h->data); });
}

// Called by libcurl when its interest in a socket changes. `socket_data` is the watch attached
// with multi_assign, or null the first time a socket is seen.
int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* socket_data) {
    auto* c = static_cast<Client*>(user);
    auto* w = static_cast<SocketWatch*>(socket_data);
    if (what == CURL_POLL_REMOVE) {
        if (w) {
            // Detached first, so that libcurl does not hand out the closing watch again if the
            // same socket number is reused.
            curl_library().multi_assign(c->multi, fd, nullptr);
            close_watch(w);
        }
        return 0;
    }
    if (!w) {
        // The non-throwing form, since no exception may pass through libcurl; -1 reports the
        // failure instead.
        w = new (std::nothrow) SocketWatch;
        if (!w) return -1;
        w->client = c;
        w->fd = fd;
        if (uv_poll_init_socket(host_uv_loop(c->L), &w->poll, fd) != 0) {
            // A plain delete is right only here, where libuv did not take the handle; once it is
            // initialised it must go through close_watch.
            delete w;
            return -1;
        }
        w->poll.data = w;
        curl_library().multi_assign(c->multi, fd, w);
    }
    int events = 0;
    // CURL_POLL_INOUT has both bits, so both tests hold and both events are watched.
    if (what & CURL_POLL_IN) events |= UV_READABLE;
    if (what & CURL_POLL_OUT) events |= UV_WRITABLE;
    // On a watch that is already running this replaces the set of events.
    uv_poll_start(&w->poll, events, on_poll);
    return 0;
}

// Only arms or stops the timer. libcurl must not be called again from within its own callback, so
// even a timeout of 0 waits for the loop to run on_timer. The timer does not repeat; libcurl asks
// anew when it needs another.
int on_timer_change(CURLM*, long timeout_ms, void* user) {
    auto* c = static_cast<Client*>(user);
    if (timeout_ms < 0) uv_timer_stop(c->timer);
    else uv_timer_start(c->timer, on_timer, std::uint64_t(timeout_ms), 0);
    return 0;
}

bool is_token(const char* s, std::size_t len) {
    if (len == 0) return false;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        // The range test comes first: strchr would find a NUL byte as the end of its list.
        // "X-Trace" passes, while "X Trace" and "a:b" do not.
        if (ch <= 32 || ch >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", ch)) return false;
    }
    return true;
}

// A line break in a value would start another header line, and a NUL would cut the line short. An
// empty value passes.
bool is_header_value(const char* s, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return false;
    return true;
}

// Starts the transfer; false with `error` set when it cannot start. The
// request headers are the string pairs of the table at `headers` (0: none),
// checked already. Raises no Lua error.
bool start_transfer(lua_State* L, Client* c, const WaitTicket& ticket, const char* url, const char* body,
                    std::size_t body_len, const char* method, int headers, char (&error)[256]) noexcept {
    try {
        // Owned here until the multi handle has accepted it, so an exception on the way frees
        // everything made so far.
        auto t = std::make_unique<Transfer>();
        t->client = c;
        t->ticket = ticket;
        t->method = method;
        t->logged_url = url_for_log(url);
        if (!c->status_service_normalised) {
            // Goes through the same parser as logged_url, so that the prefix test below compares
            // like with like. An address that does not parse becomes empty.
            for (std::string& address : c->status_service) address = url_for_log(address.c_str());
            c->status_service_normalised = true;
        }
        for (const std::string& address : c->status_service)
            if (!address.empty() && t->logged_url.compare(0, address.size(), address) == 0)
                t->to_status_service = true;
        // libcurl does not copy a body given with CURLOPT_POSTFIELDS, and the Lua string may be
        // collected while the task waits, so the transfer keeps its own copy.
        t->request_body.assign(body, body_len);
        if (headers) {
            lua_pushnil(L);
            while (lua_next(L, headers)) {
                // Keys and values are known to be strings, so lua_tostring converts nothing in
                // place and lua_next can go on from the key.
                std::string line = lua_tostring(L, -2);
                line += ": ";
                line += lua_tostring(L, -1);
                lua_pop(L, 1);
                curl_slist* more = curl_library().slist_append(t->request_headers, line.c_str());
                // A failed append leaves the old list intact, and the transfer still owns and
                // frees it.
                if (!more) throw std::bad_alloc();
                t->request_headers = more;
            }
        }
        // No "Expect: 100-continue" pause before a body.
        if (curl_slist* more = curl_library().slist_append(t->request_headers, "Expect:"))
            t->request_headers = more;

        t->easy = curl_library().easy_init();
        if (!t->easy) throw std::runtime_error("cannot make a transfer");
        CURL* e = t->easy;
        curl_library().easy_setopt(e, CURLOPT_URL, url);
        curl_library().easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_library().easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
        curl_library().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_library().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_library().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_library().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_library().easy_setopt(e, CURLOPT_MAXREDIRS, c->max_redirects);
        // Limits the whole transfer, redirects included, not each step.
        curl_library().easy_setopt(e, CURLOPT_TIMEOUT_MS, c->timeout_ms);
        curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Stops an answer whose announced length is too large before its body is read; on_body
        // covers those that announce none.
        curl_library().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, c->max_body);
        curl_library().easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
        curl_library().easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);
        if (c->test_routes) curl_library().easy_setopt(e, CURLOPT_CONNECT_TO, c->test_routes);
        curl_library().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_library().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_library().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_library().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        // HEAD asks for no body and sends none. GET without a body is a plain GET. Everything else
        // is sent as a POST, renamed if need be: "PUT" with "abc" sends 3 bytes under the name
        // PUT, and "DELETE" without a body sends 0 bytes.
        if (t->method == "HEAD") {
            curl_library().easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (t->method == "GET" && body_len == 0) {
            curl_library().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // The size is given because the body may hold NUL bytes, where libcurl would otherwise
            // stop counting.
            curl_library().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                       curl_off_t(t->request_body.size()));
            curl_library().easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
            if (t->method != "POST")
                curl_library().easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
        }
        CURLMcode rc = curl_library().multi_add_handle(c->multi, e);
        if (rc != CURLM_OK) throw std::runtime_error(curl_library().multi_strerror(rc));
        c->transfers.insert(t.get());
        // From here the client's set owns the transfer; complete or client_gc deletes it.
        t.release();
        update_keepalive(c);
        return true;
    } catch (const std::exception& e) {
        // Handed back as text, so that the caller raises the Lua error after the C++ objects here
        // are destroyed; lua_error may jump past destructors.
        std::snprintf(error, sizeof error, "%s: cannot start the request: %s", kPost, e.what());
        return false;
    }
}

// Makes the client's multi handle on its first request, loading libcurl;
// false with `error` set when it cannot. Raises no Lua error.
bool start_multi(Client* c, char (&error)[256]) noexcept {
    try {
        const CurlLibrary& curl = curl_library();
        c->multi = curl.multi_init();
        // The client's handle stays null on failure, so the next request tries again.
        if (!c->multi) throw std::runtime_error("cannot start libcurl");
        curl.multi_setopt(c->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl.multi_setopt(c->multi, CURLMOPT_SOCKETDATA, c);
        curl.multi_setopt(c->multi, CURLMOPT_TIMERFUNCTION, on_timer_change);
        curl.multi_setopt(c->multi, CURLMOPT_TIMERDATA, c);
        return true;
    } catch (const std::exception& e) {
        std::snprintf(error, sizeof error, "%s: %s", kPost, e.what());
        return false;
    }
}

Client* client_of(lua_State* L) {
    return registry_userdata<Client>(L, &kClientKey);
}

// ZpHttp.post (url, body, headers, method)
int zphttp_post(lua_State* L) {
    size_t url_len = 0, body_len = 0;
    const char* url = check_string(L, 1, kPost, &url_len);
    const char* body = lua_isnoneornil(L, 2) ? "" : check_string(L, 2, kPost, &body_len);
    int headers = 0;
    if (!lua_isnoneornil(L, 3)) {
        check_table(L, 3, kPost);
        headers = 3;
        lua_pushnil(L);
        // Checks every header before anything is started, so start_transfer can rely on them. The
        // types are tested first, because converting a number key in place would confuse lua_next.
        while (lua_next(L, 3)) {
            size_t name_len = 0, value_len = 0;
            const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &name_len) : nullptr;
            const char* value = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &value_len) : nullptr;
            if (!name || !is_token(name, name_len))
                return arg_error(L, 3, kPost, "header names must be strings of token characters");
            if (!value || !is_header_value(value, value_len))
                return arg_error(L, 3, kPost, "header values must be strings without line breaks");
            lua_pop(L, 1);
        }
    }
    size_t method_len = 0;
    const char* method = lua_isnoneornil(L, 4) ? "POST" : check_string(L, 4, kPost, &method_len);
    if (!lua_isnoneornil(L, 4)) {
        // One to 20 letters from A to Z: "GET" passes, while "get" and "M-SEARCH" are refused.
        bool ok = method_len > 0 && method_len <= kMaxMethodLength;
        for (size_t i = 0; ok && i < method_len; ++i) ok = method[i] >= 'A' && method[i] <= 'Z';
        if (!ok) return arg_error(L, 4, kPost, "method must be an upper-case word such as \"GET\"");
    }
    Client* c = client_of(L);
    if (!c) return luaL_error(L, "%s: the HTTP client is not open", kPost);
    if (!c->multi) {
        char error[256] = {0};
        if (!start_multi(c, error)) {
            lua_pushstring(L, error);
            return lua_error(L);
        }
    }

    // Once the ticket is taken, each way out below must either cancel it or park the task on it.
    WaitTicket ticket = begin_host_wait(L, kPost);
    // A bad URL gives nil and nil like a failed transfer, not a Lua error. The check also rules
    // out a NUL, so libcurl sees the whole text.
    if (!is_http_url(url, url_len)) {
        cancel_host_wait(ticket);
        log_host_error(L, kLoggerName, "ZpHttp.post: not an http or https URL with a host; nothing was sent");
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    char error[256] = {0};
    if (!start_transfer(L, c, ticket, url, body, body_len, method, headers, error)) {
        cancel_host_wait(ticket);
        lua_pushstring(L, error);
        return lua_error(L);
    }
    // The transfer cannot have finished yet: its callbacks run from the loop on this same thread,
    // so the ticket is not resumed before the task is parked.
    return park_task(L, ticket);
}

// The order matters: transfers, multi handle, routes, timer, keepalive. The null tests cover a
// client that never made a request or was only partly set up.
int client_gc(lua_State* L) {
    auto* c = static_cast<Client*>(lua_touserdata(L, 1));
    if (c->multi) {
        for (Transfer* t : c->transfers) {
            // Taken out of the multi handle first, since deleting the transfer frees its easy
            // handle.
            curl_library().multi_remove_handle(c->multi, t->easy);
            delete t;
        }
        c->transfers.clear();
        // Must come before the timer is closed and cleared, because libcurl's callbacks still use
        // the client and its timer.
        curl_library().multi_cleanup(c->multi);  // may still ask to stop watching sockets
        c->multi = nullptr;
    }
    // Freed only now, as the transfers pointed to this list without copying it.
    if (c->test_routes) curl_library().slist_free_all(c->test_routes);
    c->test_routes = nullptr;
    if (c->timer) {
        uv_timer_stop(c->timer);
        uv_close(reinterpret_cast<uv_handle_t*>(c->timer),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
        c->timer = nullptr;
    }
    if (c->keepalive) {
        uv_close(reinterpret_cast<uv_handle_t*>(c->keepalive),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
        c->keepalive = nullptr;
    }
    // Lua frees the userdata's memory but knows nothing of C++ members, so the destructor is
    // called by hand.
    c->~Client();
    return 0;
}

// A configured number, or `fallback` when the key is not set; a value that
// is not a number above 0 stops the host.
double configured_number(lua_State* L, const char* key, double fallback, bool whole) {
    push_configuration_value(L, key);
    double value = fallback;
    if (!lua_isnil(L, -1)) {
        // A value of the wrong type becomes NaN, which fails the test below like 0 or a negative
        // number; 2.5 fails only where a whole number is wanted.
        value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : NAN;
        if (!(value > 0) || !std::isfinite(value) || (whole && std::floor(value) != value)) {
            push_tostring(L, -1);
            luaL_error(L, "%s must be %s above 0, got %s", key, whole ? "a whole number" : "a number",
                       lua_tostring(L, -1));
        }
    }
    lua_pop(L, 1);
    return value;
}

}  // namespace

bool route_test_host(lua_State* L, const std::string& host_name, int port) {
    const std::string suffix = ".test";
    // Something must stand before the suffix: "shop.test" passes, ".test" alone does not.
    bool name_ok = host_name.size() > suffix.size() &&
                   host_name.compare(host_name.size() - suffix.size(), suffix.size(), suffix) == 0;
    for (char ch : host_name)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.')) name_ok = false;
    Client* c = client_of(L);
    if (!name_ok || !c) return false;
    // The first matching entry wins, so a later server of the same name goes first.
    try {
        std::string entry = host_name + "::127.0.0.1:" + std::to_string(port);
        curl_slist* first = curl_library().slist_append(nullptr, entry.c_str());
        if (!first) return false;
        // Linked by hand because slist_append adds only at the end. Running transfers may point at
        // the old first entry, which stays valid as the rest of the list.
        first->next = c->test_routes;
        c->test_routes = first;
        return true;
    } catch (const std::exception&) {
        return false;  // libcurl cannot be loaded: there is nothing to route
    }
}

int open_http(lua_State* L) {
    // The settings are read before anything is made, so a bad value can raise its error with
    // nothing to undo.
    double timeout = configured_number(L, "Http.timeout", kDefaultHttpTimeout, false);
    double redirects = configured_number(L, "Http.maxRedirects", double(kDefaultHttpMaxRedirects), true);
    double max_body = configured_number(L, "Http.maxBodySize", kDefaultHttpMaxBodySize, true);

    // Built in memory owned by Lua; the metatable with client_gc follows at once, so that it is
    // torn down properly.
    auto* c = new (lua_newuserdata(L, sizeof(Client))) Client();
    luaL_newmetatable(L, kClientMeta);
    lua_pushcfunction(L, client_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kClientKey);

    c->L = L;
    // Rounded up, because libcurl takes 0 as no limit: 0.0004 seconds is 0.4 ms and becomes 1 ms,
    // not 0.
    c->timeout_ms = std::max(1L, long(std::ceil(timeout * 1000)));
    c->max_redirects = long(redirects);
    c->max_body = curl_off_t(max_body);
    c->timer = new uv_timer_t;
    uv_timer_init(host_uv_loop(L), c->timer);
    c->timer->data = c;
    push_configuration_value(L, "KillSwitch.ServerAddress");
    if (lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) > 0)
        c->status_service.push_back(lua_tostring(L, -1));
    lua_pop(L, 1);
    // Added even when an address is configured, so requests to either one count as status
    // requests.
    c->status_service.push_back(kDefaultStatusService);
    c->keepalive = new uv_async_t;
    // Nothing is ever sent to this handle, hence the empty callback; it serves only to be
    // referenced. It starts unreferenced, as no transfer is running.
    uv_async_init(host_uv_loop(L), c->keepalive, [](uv_async_t*) {});
    uv_unref(reinterpret_cast<uv_handle_t*>(c->keepalive));
    // libcurl is loaded, and the multi handle made, by the first request.

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, zphttp_post);
    lua_setfield(L, -2, "post");
    publish(L, "ZpHttp");
    return 0;
}

}  // namespace zephyn
