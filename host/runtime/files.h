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
//
// The plain helpers under it (read_whole_file and the like) are in
// runtime/file_io.h, for the runtime too.
#pragma once

#include <string>
#include <vector>

#include "runtime/file_io.h"

struct lua_State;

namespace zephyn {

// [-0, +1, m] Pushes an array of the names.
void push_names(lua_State* L, const std::vector<std::string>& names);

// [-0, +1, m] Pushes the plug-in loader's table of file-system functions
// (see above).
void push_file_system_library(lua_State* L);

}  // namespace zephyn
