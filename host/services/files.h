// The files module: the host's file-system helpers, and the Lua functions
// built on them.
//
// For scripts and specs (zephyn.*), since Lua 5.1's standard library cannot
// list a folder:
//   zephyn.readFile (path)   the file's bytes, or nil and
//                            "readFile: cannot read 'PATH'"
//   zephyn.listDir (path)    the names in a folder, sorted, or nil and
//                            "listDir: cannot list 'PATH': REASON"
//
// For the plug-in loader, push_file_system_library() pushes a table of
// functions that return a result or nil and a reason (they raise only for
// a bad argument):
//   canonical (path)                the absolute path, symlinks resolved
//   kind (path)                     "directory", "file", "other", or nothing
//                                   when there is no such path (follows
//                                   symlinks)
//   list (dir)                      the sorted entry names
//   resolveInside (root, relative)  the canonical path of the regular file
//                                   root/relative if it lies inside root
//                                   once symlinks are resolved; a relative
//                                   path that is empty, absolute, or has a
//                                   zero byte, a backslash, an empty, "."
//                                   or ".." part is refused
//   readFile (path)                 the file's bytes
//   writeFileAtomic (path, text)    write_file_atomic(); raises on failure
#pragma once

#include <string>
#include <vector>

struct lua_State;

namespace zephyn {

// What read_whole_file() found: the bytes, or the step that failed with
// errno's reason.
struct WholeFile {
    enum Failure { None, CannotOpen, CannotRead };
    Failure failure = None;
    int error = 0;  // errno when the step failed
    std::string bytes;
};

// Reads the whole file at `path` in binary mode.
WholeFile read_whole_file(const std::string& path);

// Writes `text` through a temporary file in the same folder (mode 0644,
// synced) and renames it over `path`, so that readers see the old file or
// the whole new one; on any failure the temporary file is removed and
// std::runtime_error says "cannot write PATH: REASON".
void write_file_atomic(const std::string& path, const std::string& text);

// The names in a folder, sorted. False, with the system's reason in `why`,
// when the folder cannot be listed.
bool sorted_dir_names(const std::string& dir, std::vector<std::string>& names, std::string& why);

// [-0, +1, m] Pushes an array of the names.
void push_names(lua_State* L, const std::vector<std::string>& names);

// [-0, +1, m] Pushes the plug-in loader's table of file-system functions
// (see above).
void push_file_system_library(lua_State* L);

}  // namespace zephyn
