// zephyn.readFile and zephyn.listDir: reading fixtures and corpora from
// scripts and specs, which Lua 5.1's standard library cannot list.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lua_util.h"
#include "platform_module.h"

namespace zephyn {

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
    std::error_code error;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) {
        std::string message = "listDir: cannot list '" + std::string(path) + "': " + error.message();
        names.clear();
        lua_pushnil(L);
        lua_pushlstring(L, message.data(), message.size());
        return 2;
    }
    std::sort(names.begin(), names.end());
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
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
