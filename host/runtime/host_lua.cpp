#include "runtime/host_lua.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace zephyn {

void load_host_lua(lua_State* L, const char* path) {
    for (const EmbeddedFile* f = kHostLuaFiles; f->path; ++f) {
        if (std::strcmp(f->path, path) != 0) continue;
        // The chunk carries its own name, "@host/<path>"; this one names
        // it only in a message about a chunk that does not load.
        lua_pushfstring(L, "@host/%s", path);
        int status = luaL_loadbuffer(L, f->bytes, f->size, lua_tostring(L, -1));
        lua_remove(L, -2);  // the chunk name
        if (status != 0) lua_error(L);
        return;
    }
    luaL_error(L, "load_host_lua: no Lua half host/%s in this build", path);
}

}  // namespace zephyn
