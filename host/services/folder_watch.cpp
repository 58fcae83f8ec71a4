/*
 * Watches folder trees through libuv and reports their changes to Lua. A FolderWatch keeps one
 * handle per folder; on_event turns a handle's event into a path relative to the root, adds or
 * drops handles as folders come and go, then calls the watch's callback. On the Lua side a Watcher
 * owns one FolderWatch per root, and changed() first wakes the tasks parked in nextChange, then
 * runs onChange under protection. A Watcher's handles keep the loop alive only while a task waits.
 * A watch lets go of its handles at once, but their memory is freed later, in libuv's close
 * callback.
 */
#include "services/folder_watch.h"

#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/host_wait.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"

namespace zephyn {

namespace fs = std::filesystem;

struct FolderWatch::Folder {
    FolderWatch* owner;  // null once the watch has ended
    std::string relative;
    uv_fs_event_t handle;
};

bool is_scratch_file_name(const std::string& name) {
    auto ends = [&](const char* end) {
        std::string e(end);
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    // The empty test comes first because name[0] is read next. "Init.lua~" and ".Init.lua.swp" are
    // scratch files, "Init.lua" is not.
    return name.empty() || name[0] == '.' || name[0] == '#' || ends("~") || ends(".swp") ||
           ends(".swx") || name == "4913";  // vim's probe of whether it may write the folder
}

void FolderWatch::on_event(uv_fs_event_t* handle, const char* filename, int, int status) {
    auto* folder = static_cast<FolderWatch::Folder*>(handle->data);
    FolderWatch* watch = folder->owner;
    if (!watch || status < 0 || !filename) return;
    std::string name = filename;
    if (is_scratch_file_name(name)) return;
    // An event names only the entry inside its own folder: "util.lua" from the handle of "lib"
    // becomes "lib/util.lua", while from the root's handle it stays "util.lua".
    std::string relative = folder->relative.empty() ? name : folder->relative + "/" + name;
    std::error_code ec;
    bool known = std::any_of(watch->folders_.begin(), watch->folders_.end(),
                             [&](const FolderWatch::Folder* f) { return f->relative == relative; });
    // A symlink to a folder counts as a file here and in add_tree, so a link back to a parent
    // cannot make the walk endless.
    bool is_folder = fs::is_directory(fs::path(watch->root_) / relative, ec) &&
                     !fs::is_symlink(fs::path(watch->root_) / relative, ec);
    if (is_folder && !known) watch->add_tree(relative);
    // A folder that went (or became a file): its handles watch nothing, and
    // one made again under that name gets new ones.
    if (!is_folder && known) watch->remove_tree(relative);
    // A copy: the callback may end the watch, and with it on_change_.
    FolderWatch::OnChange on_change = watch->on_change_;
    // Must stay last: after the call the watch may be gone. The path is a local string, so it
    // outlives both the watch and the Folder.
    on_change(relative);
}

FolderWatch::FolderWatch(uv_loop_t* loop, const std::string& root, OnChange on_change)
    : loop_(loop), root_(root), on_change_(std::move(on_change)) {
    std::error_code ec;
    if (!fs::is_directory(root_, ec))
        throw std::runtime_error("cannot watch " + root_ + ": not a folder");
    add_folder("");
    // add_folder reports no failure, so an empty list is the sign that the root's handle did not
    // start. Throwing at this point leaves no handle open, which matters because the destructor
    // does not run for a constructor that throws.
    if (folders_.empty()) throw std::runtime_error("cannot watch " + root_);
    add_tree("");
}

FolderWatch::~FolderWatch() {
    for (Folder* f : folders_) close_folder(f);
}

// Clearing owner makes on_event ignore anything that still arrives. uv_close finishes on a later
// turn of the loop and uses the handle until then, so only its callback may delete the Folder. The
// caller takes f out of folders_.
void FolderWatch::close_folder(Folder* f) {
    f->owner = nullptr;
    uv_fs_event_stop(&f->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&f->handle),
             [](uv_handle_t* h) { delete static_cast<Folder*>(h->data); });
}

void FolderWatch::remove_tree(const std::string& relative) {
    std::vector<Folder*> kept;
    for (Folder* f : folders_) {
        // The added slash keeps siblings apart: removing "lib" closes "lib" and "lib/a" but keeps
        // "library".
        bool below = f->relative == relative || f->relative.rfind(relative + "/", 0) == 0;
        if (below) close_folder(f);
        else kept.push_back(f);
    }
    folders_.swap(kept);
}

void FolderWatch::set_referenced(bool referenced) {
    // Remembered so that add_folder can give handles made later the same setting.
    referenced_ = referenced;
    for (Folder* f : folders_) {
        if (referenced) uv_ref(reinterpret_cast<uv_handle_t*>(&f->handle));
        else uv_unref(reinterpret_cast<uv_handle_t*>(&f->handle));
    }
}

void FolderWatch::add_folder(const std::string& relative) {
    if (folders_.size() >= kMaxFolders) return;
    auto* f = new Folder{this, relative, {}};
    f->handle.data = f;
    // A handle that failed to initialise is unknown to the loop and is deleted directly; once
    // initialised, it has to go through close_folder even if it never started.
    if (uv_fs_event_init(loop_, &f->handle) != 0) {
        delete f;
        return;
    }
    std::string path = relative.empty() ? root_ : root_ + "/" + relative;
    if (uv_fs_event_start(&f->handle, on_event, path.c_str(), 0) != 0) {
        close_folder(f);
        return;
    }
    if (!referenced_) uv_unref(reinterpret_cast<uv_handle_t*>(&f->handle));
    folders_.push_back(f);
}

// The folders below `relative` (itself already watched, or about to be),
// breadth first, so that the limit leaves out the deepest.
void FolderWatch::add_tree(const std::string& relative) {
    std::vector<std::string> queue = {relative};
    // Watched before it is listed, so that a folder made in between is not missed; on_event adds
    // nothing for one that is already known.
    if (!relative.empty()) add_folder(relative);
    // Indexed, since the loop body appends to the queue and may move its storage.
    for (std::size_t i = 0; i < queue.size() && folders_.size() < kMaxFolders; ++i) {
        std::error_code ec;
        fs::path dir = queue[i].empty() ? fs::path(root_) : fs::path(root_) / queue[i];
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!is_scratch_file_name(name) && it->is_directory(ec) && !it->is_symlink(ec))
                names.push_back(name);
        }
        // Makes the choice of folders under the limit independent of the order in which the system
        // lists them.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string child = queue[i].empty() ? name : queue[i] + "/" + name;
            add_folder(child);
            queue.push_back(child);
        }
    }
}

// {======================================================================
// The Lua library

namespace {

constexpr const char* kWatcherMeta = "zephyn.FolderWatcher";
constexpr const char* kLoggerName = "VoFolderWatch";

// A watcher's state, outside Lua's memory; the userdata holds its address.
struct Watcher {
    lua_State* L = nullptr;  // the host's main state
    int callback = LUA_NOREF;
    // Keyed by the root's text as given, so two spellings of one folder are two watches.
    std::map<std::string, std::unique_ptr<FolderWatch>> roots;
    std::vector<WaitTicket> waiting;
    bool closed = false;

    void referenced(bool yes) {
        for (auto& [root, watch] : roots) watch->set_referenced(yes);
    }
};

// Borrowed pointers, valid only while changed() is running.
struct ChangeCall {
    Watcher* watcher;
    const std::string* root;
    const std::string* path;
};

// Under lua_cpcall: onChange(root, path), its error logged.
int call_on_change(lua_State* L) {
    auto* c = static_cast<ChangeCall*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->watcher->callback);
    lua_pushlstring(L, c->root->data(), c->root->size());
    lua_pushlstring(L, c->path->data(), c->path->size());
    if (pcall_traceback(L, 2, 0) != 0)
        log_host_error(L, kLoggerName,
                       lua_isstring(L, -1) ? lua_tostring(L, -1) : "an error object");
    return 0;
}

void wake_waiting(Watcher* w, const std::string& root, const std::string& path) {
    std::vector<WaitTicket> waiting;
    // Emptied before any task is resumed: a task that calls nextChange again joins the new list
    // and waits for the next change.
    waiting.swap(w->waiting);
    w->referenced(false);
    for (const WaitTicket& t : waiting)
        resume_waiting_task(t, [root, path](lua_State* L) {
            lua_pushlstring(L, root.data(), root.size());
            lua_pushlstring(L, path.data(), path.size());
            return 2;
        });
}

// From the loop's callback: no Lua error may leave it.
void changed(Watcher* w, const std::string& root, const std::string& path) {
    wake_waiting(w, root, path);
    ChangeCall call{w, &root, &path};
    if (cached_cpcall(w->L, call_on_change, &call) != 0) lua_pop(w->L, 1);
}

Watcher* check_watcher(lua_State* L, const char* fname) {
    auto** box = static_cast<Watcher**>(luaL_checkudata(L, 1, kWatcherMeta));
    if (!*box || (*box)->closed) luaL_error(L, "%s: the watcher is closed", fname);
    return *box;
}

void close_watcher(Watcher* w) {
    // Set before the tasks wake, so that a method they call on this watcher raises instead of
    // adding to it. A second call, from watcher_gc, finds nothing left to stop or wake.
    w->closed = true;
    w->roots.clear();
    std::vector<WaitTicket> waiting;
    waiting.swap(w->waiting);
    for (const WaitTicket& t : waiting) resume_waiting_task(t, [](lua_State*) { return 0; });
}

// Watches `root` for `w`; false with the reason in `error` when it cannot.
// Calls no Lua function.
bool add_root(lua_State* L, Watcher* w, const char* root, char* error, std::size_t size) {
    if (w->roots.count(root)) return true;
    try {
        std::string name = root;
        auto watch = std::make_unique<FolderWatch>(
            host_uv_loop(L), name, [w, name](const std::string& path) { changed(w, name, path); });
        // A root added while a task waits must hold the loop as the others do; otherwise it must
        // not.
        watch->set_referenced(!w->waiting.empty());
        w->roots[name] = std::move(watch);
        return true;
    } catch (const std::exception& e) {
        std::snprintf(error, size, "%s", e.what());
        return false;
    }
}

int watcher_add(lua_State* L) {
    Watcher* w = check_watcher(L, "watcher:add");
    const char* root = check_string(L, 2, "watcher:add");
    // A plain buffer, so that no C++ object needs destroying if pushing the message raises a Lua
    // error. Longer messages are cut to 511 characters.
    char error[512];
    if (add_root(L, w, root, error, sizeof error)) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    lua_pushstring(L, error);
    return 2;
}

int watcher_remove(lua_State* L) {
    Watcher* w = check_watcher(L, "watcher:remove");
    const char* root = check_string(L, 2, "watcher:remove");
    if (auto found = w->roots.find(root); found != w->roots.end()) w->roots.erase(found);
    return 0;
}

int watcher_next_change(lua_State* L) {
    Watcher* w = check_watcher(L, "watcher:nextChange");
    WaitTicket t = begin_host_wait(L, "watcher:nextChange");
    w->waiting.push_back(t);
    w->referenced(true);  // a waiting task keeps the loop going
    return park_task(L, t);
}

int watcher_close(lua_State* L) {
    // Does without check_watcher, which would raise on a watcher already closed; closing twice
    // does nothing.
    auto** box = static_cast<Watcher**>(luaL_checkudata(L, 1, kWatcherMeta));
    if (*box && !(*box)->closed) close_watcher(*box);
    return 0;
}

int watcher_gc(lua_State* L) {
    auto** box = static_cast<Watcher**>(luaL_checkudata(L, 1, kWatcherMeta));
    if (*box) {
        close_watcher(*box);
        luaL_unref(L, LUA_REGISTRYINDEX, (*box)->callback);
        delete *box;
        *box = nullptr;
    }
    return 0;
}

int folder_watch(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    auto** box = static_cast<Watcher**>(lua_newuserdata(L, sizeof(Watcher*)));
    *box = nullptr;
    // The box is null before it gets its metatable, so watcher_gc can tell a userdata that has no
    // Watcher yet.
    luaL_getmetatable(L, kWatcherMeta);
    lua_setmetatable(L, -2);
    *box = new Watcher;
    (*box)->L = host_of(L).state();
    lua_pushvalue(L, 1);
    (*box)->callback = luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}

}  // namespace

void push_folder_watch_library(lua_State* L) {
    // The metatable's presence shows that the class is registered, so a repeated call only builds
    // a new library table.
    luaL_getmetatable(L, kWatcherMeta);
    bool registered = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!registered) {
        const luaL_Reg methods[] = {
            {"add", watcher_add},
            {"remove", watcher_remove},
            {"nextChange", watcher_next_change},
            {"close", watcher_close},
            {nullptr, nullptr},
        };
        register_userdata_class(L, kWatcherMeta, watcher_gc, methods, "folder watcher");
    }
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, folder_watch);
    lua_setfield(L, -2, "watch");
}

}  // namespace zephyn
