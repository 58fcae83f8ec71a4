// Small helpers around the Lua C API, shared by the platform modules.
//
// Lua 5.1 raises errors with longjmp, which skips C++ destructors: a C
// function that may raise must not hold C++ objects with destructors at
// that point. with_cpp_errors() runs C++ code and turns its exceptions into
// Lua errors after the C++ frame is gone.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace zephyn {

// [-0, +0, -] The absolute stack index of `index`: a negative index counts
// from the top as it stands now; positive and pseudo-indices are returned
// as they are (as lauxlib's abs_index).
inline int abs_index(lua_State* L, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// [-1, +1, m] Message handler for lua_pcall: a string error gets a traceback appended;
// any other error value is left as it is.
int traceback_handler(lua_State* L);

// [-(nargs + 1), +(nresults|1), -] lua_pcall of the function below `nargs` arguments with traceback_handler
// underneath; the stack afterwards is as lua_pcall leaves it.
int pcall_traceback(lua_State* L, int nargs, int nresults);

// [-0, +1, m] luaL_loadbuffer, except that precompiled bytes are first
// walked (zephyn::chunk::check, whose counts must fit the chunk's bytes,
// since Lua's loader allocates by them): a chunk that fails is refused
// with LUA_ERRSYNTAX and "<name>: <why>", named as Lua names chunks.
int load_buffer_checked(lua_State* L, const char* data, std::size_t size, const char* chunkname);

// [-0, +0, v] Raises "bad argument #arg to 'fname' (message)".
int arg_error(lua_State* L, int arg, const char* fname, const char* message);

// [-0, +0, v] Raises "bad argument #arg to 'fname' (expected expected, got <type>)".
int type_error(lua_State* L, int arg, const char* fname, const char* expected);

// [-0, +0, v] The string at `arg` (numbers are not converted), or a type_error.
const char* check_string(lua_State* L, int arg, const char* fname, size_t* len = nullptr);

// [-0, +0, v] The string at `arg`, or `fallback` when the argument is nil or absent.
const char* opt_string(lua_State* L, int arg, const char* fname, const char* fallback);

// [-0, +0, v] Checks that `arg` is a table.
void check_table(lua_State* L, int arg, const char* fname);

// Registry slots, the one kind of registry key of the host (a metatable's
// name aside): the key is the address of a static of the module that owns
// the slot (`char kStateKey;`), pushed as a light userdata, so that no two
// modules can meet on one name and a lookup interns and hashes no string.
// [-0, +1, -] Pushes registry[key].
inline void push_registry_slot(lua_State* L, const void* key) {
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// [-1, +0, m] Pops the value on top into registry[key].
inline void set_registry_slot(lua_State* L, const void* key) {
    lua_pushlightuserdata(L, const_cast<void*>(key));
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// [-0, +(0|1), -] lua_cpcall(L, f, ud) without making a new C closure at
// every call: f's closure is made once per state and kept in the registry.
// Returns as lua_cpcall does, with the error value on top on failure.
int cached_cpcall(lua_State* L, lua_CFunction f, void* ud);

// [-0, +1, m] Pushes the table in registry slot `key`, creating it first.
void push_registry_table(lua_State* L, const void* key);

// [-0, +0, -] The userdata in registry slot `key` as a T*, or nullptr when
// nothing (or no userdata) is stored there.
template <class T>
T* registry_userdata(lua_State* L, const void* key) {
    push_registry_slot(L, key);
    auto* p = static_cast<T*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return p;
}

// [-0, +1, m] Pushes a new empty table with weak keys ("k"), weak values
// ("v") or both ("kv"), as `mode` says.
void push_weak_table(lua_State* L, const char* mode);

// [-0, +0, m] Creates the metatable `name` (luaL_newmetatable) of a
// userdata class: `gc` as __gc, the functions of `methods` (ended by a
// null entry) as the __index table, and `label` as __metatable, so that
// scripts can neither read nor replace the metatable itself.
void register_userdata_class(lua_State* L, const char* name, lua_CFunction gc, const luaL_Reg* methods,
                             const char* label);

// [-0, +1, e] Converts the value at `index` as the global tostring does (honouring
// __tostring) and pushes the result.
void push_tostring(lua_State* L, int index);

// [-0, +0, -] The value at `index` as text, for C++ callers outside any Lua error path.
std::string to_std_string(lua_State* L, int index);

// [-0, +?, v] Runs `body` (returning the number of results) and converts a C++
// exception into a Lua error carrying its message. `body` must not raise
// Lua errors itself while it owns objects with destructors.
template <class Body>
int with_cpp_errors(lua_State* L, Body&& body) {
    bool failed = false;
    int results = 0;
    try {
        results = body();
    } catch (const std::exception& e) {
        lua_pushstring(L, e.what());
        failed = true;
    } catch (...) {
        lua_pushliteral(L, "unknown C++ exception");
        failed = true;
    }
    if (failed) return lua_error(L);
    return results;
}

}  // namespace zephyn
