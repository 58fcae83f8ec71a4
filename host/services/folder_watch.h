// Folders watched for changes with libuv's file-system events. On Linux
// (inotify) one event handle watches one folder, so a watch has a handle
// for its folder and for each folder below it, and adds one for every new
// folder that appears. An editor's scratch files (hidden names, "~"
// backups, swap files) are not reported.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct lua_State;
typedef struct uv_loop_s uv_loop_t;
typedef struct uv_fs_event_s uv_fs_event_t;

namespace zephyn {

class FolderWatch {
public:
    // Called on the loop's thread with the changed file's path relative to
    // the root ("Init.lua", "lib/util.lua").
    using OnChange = std::function<void(const std::string& path)>;

    // At most this many folders are watched under one root (the rest are
    // left out, deepest last); counted by folder_count().
    static constexpr std::size_t kMaxFolders = 256;

    // Throws std::runtime_error when `root` cannot be watched.
    FolderWatch(uv_loop_t* loop, const std::string& root, OnChange on_change);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Whether the watch's handles keep the loop alive (by default they do).
    void set_referenced(bool referenced);
    std::size_t folder_count() const { return folders_.size(); }

    struct Folder;

private:
    void add_tree(const std::string& relative);
    void add_folder(const std::string& relative);
    void remove_tree(const std::string& relative);
    static void close_folder(Folder* folder);
    static void on_event(uv_fs_event_t* handle, const char* filename, int events, int status);

    uv_loop_t* loop_;
    std::string root_;
    OnChange on_change_;
    bool referenced_ = true;
    std::vector<Folder*> folders_;  // each freed by its handle's close callback
};

// Whether a changed file's name is an editor's scratch file.
bool is_scratch_file_name(const std::string& name);

// [-0, +1, m] The library of host Lua halves that watch folders:
//   watch(onChange) -> watcher, where onChange(root, path) runs (protected;
//     an error is logged by "VoFolderWatch") at each change of a file under
//     a root of the watcher, and the watcher has
//   watcher:add(root)     starts watching a folder (nil, message if it cannot)
//   watcher:remove(root)  stops watching it
//   watcher:nextChange()  inside a task: waits for the next change, and
//                         returns its root and path (nothing once closed)
//   watcher:close()       stops every watch and wakes the waiting tasks
void push_folder_watch_library(lua_State* L);

}  // namespace zephyn
