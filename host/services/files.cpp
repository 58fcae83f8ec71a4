// zephyn.readFile and zephyn.listDir: reading fixtures and corpora from
// scripts and specs, which Lua 5.1's standard library cannot list; and the
// folder listing that host modules share (files.h).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/files.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

// Names are appended, so callers pass an empty vector. The iterator leaves out "." and "..", and
// an error midway discards the partial list.
bool sorted_dir_names(const std::string& dir, std::vector<std::string>& names, std::string& why) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) {
        names.clear();
        why = error.message();
        return false;
    }
    // Folder order is unspecified; sorting by bytes makes it repeatable, with "B" before "a".
    std::sort(names.begin(), names.end());
    return true;
}

void push_names(lua_State* L, const std::vector<std::string>& names) {
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

namespace {

// readFile(path): the file's bytes, or nil and a message.
int read_file(lua_State* L) {
    const char* path = check_string(L, 1, "readFile");
    bool ok = false;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            bytes = buffer.str();
            ok = !in.bad();
        }
    }
    if (!ok) {
        lua_pushnil(L);
        lua_pushfstring(L, "readFile: cannot read '%s'", path);
        return 2;
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

// listDir(path): the names in a folder, sorted; or nil and a message.
int list_dir(lua_State* L) {
    const char* path = check_string(L, 1, "listDir");
    std::vector<std::string> names;
    std::string why;
    if (!sorted_dir_names(path, names, why)) {
        lua_pushnil(L);
        lua_pushfstring(L, "listDir: cannot list '%s': %s", path, why.c_str());
        return 2;
    }
    push_names(L, names);
    return 1;
}

}  // namespace

int open_files(lua_State* L) {
    lua_pushcfunction(L, read_file);
    set_zephyn_field(L, "readFile");
    lua_pushcfunction(L, list_dir);
    set_zephyn_field(L, "listDir");
    return 0;
}

}  // namespace zephyn
