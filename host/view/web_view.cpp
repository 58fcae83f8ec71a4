// The browser backend of the view toolkit: the web server (web_server.h)
// as a Lua library for its Lua half, web_view.lua, which renders the view
// tree, answers the page and runs modal dialogs.
//
// The library (given to the Lua half as its `...`):
//   start() -> server          listens on loopback; see web_server.h
//   server:address(), server:port(), server:token()
//   server:next() -> item | nil
//       { kind = "request", id =, method =, path =, query = {}, headers = {}, body = }
//       { kind = "opened", id =, query = {}, lastEventId = }   an event stream
//           opened (lastEventId: the Last-Event-ID header of a page that reconnects)
//       { kind = "closed", id = }   the stream ended
//       { kind = "resync", id = }   the stream's reader fell behind: the
//           messages it had not begun to read were dropped, send it a full state
//   server:answer(id, status, contentType, body)
//   server:send(streamId, event, data [, seq]) -> true | false (dropped, a
//       "resync" item follows) | nil (no such stream)
//   server:broadcast(event, data [, seq])
//       seq, when given, is the message's SSE id line
//   server:streams() -> count
//   server:secondsWithoutPage() -> seconds since the last page went, or nil
//   server:stop()
//   runUntil(step)   runs the host's event loop (timers, tasks, I/O) and
//                    calls step() after every turn, until step returns
//                    true; the server's requests wake the loop.
//   listFolder(path) -> { path =, parent =, entries = { { name =, dir = }, ... } }
//                    (folders first, then by name; parent nil at the root)
//                    | nil, why
//   makeFolder(path) -> true | nil, why
//   pathKind(path) -> "folder" | "file" | nil (nothing there)
//   protocol         the text of the page's protocol.js, whose keys of the
//                    messages both sides read
#include "view/web_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>

#include <uv.h>

#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/workspace.h"
#include "view/view.h"
#include "view/web_server.h"

namespace zephyn {

namespace {

constexpr const char* kServerMeta = "zephyn.WebViewServer";
char kHalfKey;  // what web_view.lua returns

struct ServerBox {
    web::Server* server = nullptr;
    web::Item* item = nullptr;  // the item being handed to Lua
    uv_poll_t* poll = nullptr;  // wakes the loop when the server queues something
};

ServerBox* check_box(lua_State* L, const char* fname) {
    auto* box = static_cast<ServerBox*>(luaL_checkudata(L, 1, kServerMeta));
    if (!box->server) luaL_error(L, "%s: the server has stopped", fname);
    return box;
}

void close_poll(ServerBox* box) {
    if (!box->poll) return;
    uv_poll_stop(box->poll);
    uv_close(reinterpret_cast<uv_handle_t*>(box->poll), [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
    box->poll = nullptr;
}

void free_box(ServerBox* box) {
    close_poll(box);
    delete box->item;
    box->item = nullptr;
    delete box->server;  // stops it; never raises
    box->server = nullptr;
}

int server_gc(lua_State* L) {
    free_box(static_cast<ServerBox*>(lua_touserdata(L, 1)));
    return 0;
}

int server_stop(lua_State* L) {
    free_box(static_cast<ServerBox*>(luaL_checkudata(L, 1, kServerMeta)));
    return 0;
}

int server_address(lua_State* L) {
    ServerBox* box = check_box(L, "server:address");
    return with_cpp_errors(L, [&] {
        std::string address = box->server->address();
        lua_pushlstring(L, address.data(), address.size());
        return 1;
    });
}

int server_port(lua_State* L) {
    lua_pushinteger(L, check_box(L, "server:port")->server->port());
    return 1;
}

int server_token(lua_State* L) {
    const std::string& token = check_box(L, "server:token")->server->token();
    lua_pushlstring(L, token.data(), token.size());
    return 1;
}

// The item lives in the box while it is pushed, so that no C++ object is
// in this frame when a push raises.
int server_next(lua_State* L) {
    ServerBox* box = check_box(L, "server:next");
    if (!box->item) box->item = new web::Item;
    if (!box->server->next(*box->item)) return 0;
    const web::Item& item = *box->item;
    if (item.kind == web::Item::Kind::Request)
        push_http_request(L, item.request, 2);
    else
        lua_createtable(L, 0, 4);
    lua_pushnumber(L, static_cast<lua_Number>(item.id));
    lua_setfield(L, -2, "id");
    switch (item.kind) {
    case web::Item::Kind::StreamOpened: lua_pushliteral(L, "opened"); break;
    case web::Item::Kind::StreamClosed: lua_pushliteral(L, "closed"); break;
    case web::Item::Kind::StreamBehind: lua_pushliteral(L, "resync"); break;
    case web::Item::Kind::Request: lua_pushliteral(L, "request"); break;
    }
    lua_setfield(L, -2, "kind");
    if (item.kind == web::Item::Kind::StreamOpened) {
        push_http_pairs(L, item.request.query);
        lua_setfield(L, -2, "query");
        if (const std::string* last = find_pair(item.request.headers, "last-event-id")) {
            lua_pushlstring(L, last->data(), last->size());
            lua_setfield(L, -2, "lastEventId");
        }
    }
    return 1;
}

int server_answer(lua_State* L) {
    ServerBox* box = check_box(L, "server:answer");
    lua_Number id = luaL_checknumber(L, 2);
    int status = luaL_checkint(L, 3);
    const char* type = check_string(L, 4, "server:answer");
    size_t size = 0;
    const char* body = check_string(L, 5, "server:answer", &size);
    return with_cpp_errors(L, [&] {
        box->server->answer(static_cast<std::uint64_t>(id), web::Response{status, type, std::string(body, size)});
        return 0;
    });
}

// The optional SSE id (a message's seq) at `index`; "" when absent.
const char* opt_event_id(lua_State* L, int index, const char* fname) {
    if (lua_isnoneornil(L, index)) return "";
    if (!lua_isstring(L, index)) type_error(L, index, fname, "string or number");
    size_t size = 0;
    const char* id = lua_tolstring(L, index, &size);
    if (std::strlen(id) != size || std::strpbrk(id, "\r\n"))
        arg_error(L, index, fname, "an id without line breaks expected");
    return id;
}

int server_send(lua_State* L) {
    ServerBox* box = check_box(L, "server:send");
    lua_Number id = luaL_checknumber(L, 2);
    const char* event = check_string(L, 3, "server:send");
    size_t size = 0;
    const char* data = check_string(L, 4, "server:send", &size);
    const char* seq = opt_event_id(L, 5, "server:send");
    return with_cpp_errors(L, [&] {
        auto sent =
            box->server->send(static_cast<std::uint64_t>(id), event, std::string(data, size), seq);
        if (sent == HttpServer::Sent::Gone) return 0;
        lua_pushboolean(L, sent == HttpServer::Sent::Queued);
        return 1;
    });
}

int server_broadcast(lua_State* L) {
    ServerBox* box = check_box(L, "server:broadcast");
    const char* event = check_string(L, 2, "server:broadcast");
    size_t size = 0;
    const char* data = check_string(L, 3, "server:broadcast", &size);
    const char* seq = opt_event_id(L, 4, "server:broadcast");
    return with_cpp_errors(L, [&] {
        box->server->broadcast(event, std::string(data, size), seq);
        return 0;
    });
}

int server_streams(lua_State* L) {
    lua_pushinteger(L, check_box(L, "server:streams")->server->stream_count());
    return 1;
}

int server_seconds_without_page(lua_State* L) {
    double seconds = check_box(L, "server:secondsWithoutPage")->server->seconds_without_streams();
    if (seconds < 0) return 0;
    lua_pushnumber(L, seconds);
    return 1;
}

void on_wake(uv_poll_t*, int, int) {
    // Only wakes the loop; runUntil's step takes the items.
}

int web_start(lua_State* L) {
    auto* box = static_cast<ServerBox*>(lua_newuserdata(L, sizeof(ServerBox)));
    new (box) ServerBox{};
    luaL_getmetatable(L, kServerMeta);
    lua_setmetatable(L, -2);
    uv_loop_t* loop = host_uv_loop(L);
    with_cpp_errors(L, [&] {
        auto server = std::make_unique<web::Server>();
        server->start();
        auto* poll = new uv_poll_t;
        if (uv_poll_init(loop, poll, server->wake_fd()) != 0) {
            delete poll;
            throw std::runtime_error("cannot watch the web server on the event loop");
        }
        uv_poll_start(poll, UV_READABLE, on_wake);
        // A page waiting for the host does not keep the loop alive by itself.
        uv_unref(reinterpret_cast<uv_handle_t*>(poll));
        box->poll = poll;
        box->server = server.release();
        return 0;
    });
    return 1;
}

// Gives the memory the allocator holds free back to the system: after a
// long list has been drawn, its garbage collected, most of what the shares
// took is free but still resident.
int web_trim_heap(lua_State*) {
    malloc_trim(0);
    return 0;
}

// setWorkspacePage(fn | nil): VoWorkspace's hand-off to the page.
int web_set_workspace_page(lua_State* L) {
    lua_settop(L, 1);
    set_workspace_page(L);
    return 0;
}

int web_run_until(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    run_event_loop_until(L, 1);
    return 0;
}

int push_half(lua_State* L);

// {======================================================================
// The file chooser's natives

struct FolderEntry {
    std::string name;
    bool dir;
};

// The entries of `folder`, folders first, then by name without case;
// false and `why` when it cannot be read.
bool read_folder(const std::filesystem::path& folder, std::vector<FolderEntry>& out,
                 std::string& why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_error;
        out.push_back({it->path().filename().string(), it->is_directory(type_error)});
    }
    std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.dir != b.dir) return a.dir;
        int c = strcasecmp(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return true;
}

// The listing is read into a vector kept in a userdata, so that no C++
// object lives in this frame while Lua pushes (which may raise).
struct Listing {
    std::string path, parent, why;
    bool has_parent = false, ok = false;
    std::vector<FolderEntry> entries;
};

int listing_gc(lua_State* L) {
    static_cast<Listing*>(lua_touserdata(L, 1))->~Listing();
    return 0;
}

int web_list_folder(lua_State* L) {
    const char* path = check_string(L, 1, "listFolder");
    auto* listing = static_cast<Listing*>(lua_newuserdata(L, sizeof(Listing)));
    new (listing) Listing{};
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, listing_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    with_cpp_errors(L, [&] {
        namespace fs = std::filesystem;
        std::string text = fs::path(path).lexically_normal().string();
        if (text.size() > 1 && text.back() == '/') text.pop_back();
        fs::path folder = text;
        listing->path = text;
        fs::path parent = folder.parent_path();
        listing->has_parent = parent != folder;
        listing->parent = parent.string();
        listing->ok = read_folder(folder, listing->entries, listing->why);
        return 0;
    });
    if (!listing->ok) {
        lua_pushnil(L);
        lua_pushlstring(L, listing->why.data(), listing->why.size());
        return 2;
    }
    lua_createtable(L, 0, 3);
    lua_pushlstring(L, listing->path.data(), listing->path.size());
    lua_setfield(L, -2, "path");
    if (listing->has_parent) {
        lua_pushlstring(L, listing->parent.data(), listing->parent.size());
        lua_setfield(L, -2, "parent");
    }
    lua_createtable(L, static_cast<int>(listing->entries.size()), 0);
    int n = 0;
    for (const FolderEntry& e : listing->entries) {
        lua_createtable(L, 0, 2);
        lua_pushlstring(L, e.name.data(), e.name.size());
        lua_setfield(L, -2, "name");
        lua_pushboolean(L, e.dir);
        lua_setfield(L, -2, "dir");
        lua_rawseti(L, -2, ++n);
    }
    lua_setfield(L, -2, "entries");
    return 1;
}

int web_make_folder(lua_State* L) {
    const char* path = check_string(L, 1, "makeFolder");
    if (mkdir(path, 0777) != 0) {
        lua_pushnil(L);
        lua_pushstring(L, std::strerror(errno));
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int web_path_kind(lua_State* L) {
    const char* path = check_string(L, 1, "pathKind");
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    lua_pushstring(L, S_ISDIR(st.st_mode) ? "folder" : "file");
    return 1;
}

}  // namespace

int open_web_view(lua_State* L) {
    static const luaL_Reg methods[] = {
        {"address", server_address}, {"port", server_port},
        {"token", server_token},     {"next", server_next},
        {"answer", server_answer},   {"send", server_send},
        {"broadcast", server_broadcast}, {"streams", server_streams},
        {"secondsWithoutPage", server_seconds_without_page}, {"stop", server_stop},
        {nullptr, nullptr},
    };
    register_userdata_class(L, kServerMeta, server_gc, methods, "web view server");
    // zephyn.webView() -> the Lua half, for specs of the page's protocol
    lua_pushcfunction(L, push_half);
    set_zephyn_field(L, "webView");
    return 0;
}

namespace {

// [-0, +1, e] Pushes what web_view.lua returns (it runs its JSON, tree and
// panel halves); the half runs on the first call, after the view toolkit has opened (it reads zephyn.view).
int push_half(lua_State* L) {
    push_registry_slot(L, &kHalfKey);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
    open_view_toolkit(L);
    load_host_lua(L, "view/web_view.lua");
    static const luaL_Reg natives[] = {
        {"start", web_start},
        {"runUntil", web_run_until},
        {"listFolder", web_list_folder},
        {"makeFolder", web_make_folder},
        {"pathKind", web_path_kind},
        {"setWorkspacePage", web_set_workspace_page},
        {"trimHeap", web_trim_heap},
        {nullptr, nullptr},
    };
    lua_createtable(L, 0, 9);
    for (const luaL_Reg* f = natives; f->name; ++f) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_pushstring(L, host_of(L).profile_line().c_str());
    lua_setfield(L, -2, "profile");
    // the page's files are listed on their first use, which may throw
    const web::Asset* protocol = nullptr;
    with_cpp_errors(L, [&] {
        for (const web::Asset& asset : web::page_assets())
            if (asset.path == "/protocol.js") protocol = &asset;
        return 0;
    });
    if (protocol) {
        lua_pushlstring(L, reinterpret_cast<const char*>(protocol->data), protocol->size);
        lua_setfield(L, -2, "protocol");
    }
    load_host_lua(L, "view/web_json.lua");
    load_host_lua(L, "view/web_tree.lua");
    load_host_lua(L, "view/web_panels.lua");
    lua_call(L, 4, 1);
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kHalfKey);
    return 1;
}

// Calls the Lua half's function `name` with no arguments, under pcall;
// false and the message on top when it fails (loading the half too).
bool call_half(lua_State* L, const char* name, int results) {
    lua_pushcfunction(L, push_half);
    if (pcall_traceback(L, 0, 1) != 0) return false;
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    return pcall_traceback(L, 0, results) == 0;
}

}  // namespace

std::string start_web_view(lua_State* L) {
    if (!call_half(L, "start", 1)) {
        std::string message = "cannot start the browser page: " + to_std_string(L, -1);
        lua_pop(L, 1);
        throw std::runtime_error(message);
    }
    std::string address = to_std_string(L, -1);
    lua_pop(L, 1);
    return address;
}

void stop_web_view(lua_State* L) {
    if (!call_half(L, "stop", 0)) {
        log_host_error(L, "VoView", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

}  // namespace zephyn
