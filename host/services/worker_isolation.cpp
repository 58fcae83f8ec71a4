// The kept tables of a worker state (see worker_isolation.h): an array in
// the registry of { table, copy of its fields, its metatable or false,
// the number of its fields }, and of { userdata, false, its metatable or
// false } for a userdata among their fields (io.stdout).
#include "services/worker_isolation.h"

#include "runtime/lua_util.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace zephyn {

namespace {

char kKeptKey;        // the array of kept tables
char kStringMetaKey;  // the string metatable
char kGlobalsKey;     // the state's globals table, which setfenv(0, t) replaces

// Adds the table or userdata at `index` (once) to the array at `kept`;
// true for a table that was not kept yet.
bool keep(lua_State* W, int kept, int index, int seen) {
    index = abs_index(W, index);
    const bool table = lua_istable(W, index);
    if (!table && lua_type(W, index) != LUA_TUSERDATA) return false;
    lua_pushvalue(W, index);
    lua_rawget(W, seen);
    bool already = lua_toboolean(W, -1);
    lua_pop(W, 1);
    if (already) return false;
    lua_pushvalue(W, index);
    lua_pushboolean(W, 1);
    lua_rawset(W, seen);

    lua_createtable(W, 4, 0);
    lua_pushvalue(W, index);
    lua_rawseti(W, -2, 1);
    int count = 0;
    if (table) {
        lua_newtable(W);
        for (lua_pushnil(W); lua_next(W, index) != 0; ++count) {
            lua_pushvalue(W, -2);
            lua_insert(W, -2);
            lua_rawset(W, -4);
        }
    } else {
        lua_pushboolean(W, 0);
    }
    lua_rawseti(W, -2, 2);
    if (!lua_getmetatable(W, index)) lua_pushboolean(W, 0);
    lua_rawseti(W, -2, 3);
    lua_pushinteger(W, count);
    lua_rawseti(W, -2, 4);
    lua_rawseti(W, kept, int(lua_objlen(W, kept)) + 1);
    return table;
}

// Keeps the table at `index` and every table reachable through its fields
// (package.loaders, package.preload, a module's own tables).
void keep_with_fields(lua_State* W, int kept, int index, int seen) {
    index = abs_index(W, index);
    if (!keep(W, kept, index, seen)) return;
    luaL_checkstack(W, 3, "VoWorkerThreads: tables nested too deep");
    for (lua_pushnil(W); lua_next(W, index) != 0; lua_pop(W, 1)) keep_with_fields(W, kept, -1, seen);
}

// Puts back the fields of `table` from `copy`, which has `count` fields.
void restore_fields(lua_State* W, int table, int copy, int count) {
    // Fields changed or added: back to the copy's (nil for an added one).
    int kept = 0;
    for (lua_pushnil(W); lua_next(W, table) != 0;) {
        lua_pushvalue(W, -2);
        lua_rawget(W, copy);
        bool same = lua_rawequal(W, -1, -2);
        if (same) ++kept;
        if (!same) {
            lua_pushvalue(W, -3);
            lua_insert(W, -2);
            lua_rawset(W, table);  // an existing field: allowed while walking
            lua_pop(W, 1);
        } else {
            lua_pop(W, 2);
        }
    }
    if (kept == count) return;
    // Fields removed: back from the copy.
    for (lua_pushnil(W); lua_next(W, copy) != 0;) {
        lua_pushvalue(W, -2);
        lua_rawget(W, table);
        bool same = lua_rawequal(W, -1, -2);
        lua_pop(W, 1);
        if (!same) {
            lua_pushvalue(W, -2);
            lua_insert(W, -2);
            lua_rawset(W, table);
        } else {
            lua_pop(W, 1);
        }
    }
}

// [-0, +?, e] Calls upvalue 1, the library's own function, with the
// arguments, and returns all its results.
int call_library_function(lua_State* W) {
    lua_pushvalue(W, lua_upvalueindex(1));
    lua_insert(W, 1);
    lua_call(W, lua_gettop(W) - 1, LUA_MULTRET);
    return lua_gettop(W);
}

// os.setlocale on a worker: the locale is the process's (it changes how
// every thread formats and reads numbers), so a function may read it only.
int worker_setlocale(lua_State* W) {
    if (!lua_isnoneornil(W, 1)) return luaL_error(W, "os.setlocale: a worker function cannot change the host's locale");
    return call_library_function(W);
}

// debug.setfenv on a worker: a C function's or a userdata's environment
// is its library's (io's functions find the default files there, a file
// its close function), which a function cannot put right and whose loss
// crashes the host; a Lua function's or a thread's it may change.
int worker_setfenv(lua_State* W) {
    if (lua_iscfunction(W, 1) || lua_type(W, 1) == LUA_TUSERDATA)
        return luaL_error(W, "debug.setfenv: a worker function cannot change the environment of a C function "
                             "or a userdata");
    return call_library_function(W);
}

// debug.sethook on a worker: a hook would outlive the function and run
// inside the next one (another plug-in's, whose locals it could read),
// and the host stops its worker threads through the hook.
int worker_sethook(lua_State* W) {
    return luaL_error(W, "debug.sethook: a worker function cannot set hooks");
}

// Puts `guard` in the place of lib.name, with the library's function as
// its upvalue (which debug.getupvalue does not reach in a C function).
void guard_function(lua_State* W, const char* lib, const char* name, lua_CFunction guard) {
    lua_getfield(W, LUA_GLOBALSINDEX, lib);
    if (lua_istable(W, -1)) {
        lua_getfield(W, -1, name);
        lua_pushcclosure(W, guard, 1);
        lua_setfield(W, -2, name);
    }
    lua_pop(W, 1);
}

}  // namespace

// The kept tables live in the registry, which a function must not reach
// (a changed copy would be put back into every later call): debug has no
// getregistry on a worker.
void hide_registry(lua_State* W) {
    lua_getfield(W, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(W, -1)) {
        lua_pushnil(W);
        lua_setfield(W, -2, "getregistry");
    }
    lua_pop(W, 1);
}

void keep_worker_tables(lua_State* W, const void* modules_key) {
    guard_function(W, "os", "setlocale", worker_setlocale);
    guard_function(W, "debug", "setfenv", worker_setfenv);
    guard_function(W, "debug", "sethook", worker_sethook);
    hide_registry(W);
    lua_newtable(W);
    int kept = lua_gettop(W);
    lua_newtable(W);
    int seen = lua_gettop(W);
    keep_with_fields(W, kept, LUA_GLOBALSINDEX, seen);
    lua_pushvalue(W, LUA_GLOBALSINDEX);
    set_registry_slot(W, &kGlobalsKey);
    lua_pushliteral(W, "");
    if (lua_getmetatable(W, -1)) {
        lua_pushvalue(W, -1);
        set_registry_slot(W, &kStringMetaKey);
        keep_with_fields(W, kept, -1, seen);
        lua_pop(W, 1);
    }
    lua_pop(W, 1);
    luaL_getmetatable(W, LUA_FILEHANDLE);
    keep_with_fields(W, kept, -1, seen);
    lua_pop(W, 1);
    // The default input and output files, in the io functions' environment.
    lua_getfield(W, LUA_GLOBALSINDEX, "io");
    if (lua_istable(W, -1)) {
        lua_getfield(W, -1, "write");
        if (lua_iscfunction(W, -1)) {
            lua_getfenv(W, -1);
            keep(W, kept, -1, seen);
            lua_pop(W, 1);
        }
        lua_pop(W, 1);
    }
    lua_pop(W, 1);
    // The worker's modules (VoWorkspace, ZpErrors).
    push_registry_slot(W, modules_key);
    keep_with_fields(W, kept, -1, seen);
    lua_pop(W, 2);  // modules, seen
    set_registry_slot(W, &kKeptKey);
}

int restore_worker_tables(lua_State* W) {
    lua_settop(W, 0);
    push_registry_slot(W, &kKeptKey);
    if (!lua_istable(W, 1)) return 0;
    push_registry_slot(W, &kGlobalsKey);
    lua_replace(W, LUA_GLOBALSINDEX);
    for (int i = 1, n = int(lua_objlen(W, 1)); i <= n; ++i) {
        lua_rawgeti(W, 1, i);
        lua_rawgeti(W, 2, 1);
        lua_rawgeti(W, 2, 2);
        lua_rawgeti(W, 2, 4);
        int count = int(lua_tointeger(W, -1));
        lua_pop(W, 1);
        if (lua_istable(W, 4)) restore_fields(W, 3, 4, count);
        lua_rawgeti(W, 2, 3);
        if (!lua_getmetatable(W, 3)) lua_pushboolean(W, 0);
        if (!lua_rawequal(W, -1, -2)) {
            lua_pop(W, 1);
            if (!lua_istable(W, -1)) {
                lua_pop(W, 1);
                lua_pushnil(W);
            }
            lua_setmetatable(W, 3);
        } else {
            lua_pop(W, 2);
        }
        lua_settop(W, 1);
    }
    // The metatables of the basic types, which every value of the type
    // shares: none, but the string one.
    lua_pushnil(W);
    lua_pushboolean(W, 0);
    lua_pushnumber(W, 0);
    lua_pushlightuserdata(W, nullptr);
    lua_pushcfunction(W, restore_worker_tables);
    lua_pushthread(W);
    for (int index = 2; index <= 7; ++index) {
        if (!lua_getmetatable(W, index)) continue;
        lua_pop(W, 1);
        lua_pushnil(W);
        lua_setmetatable(W, index);
    }
    lua_pushliteral(W, "");
    push_registry_slot(W, &kStringMetaKey);
    lua_setmetatable(W, -2);
    lua_settop(W, 0);
    // The collector as Lua starts it: running, at its default pace.
    lua_gc(W, LUA_GCRESTART, 0);
    lua_gc(W, LUA_GCSETPAUSE, LUAI_GCPAUSE);
    lua_gc(W, LUA_GCSETSTEPMUL, LUAI_GCMUL);
    return 0;
}

}  // namespace zephyn
