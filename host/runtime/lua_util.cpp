/*
 * Gives C functions a common way to make protected calls, load chunks, check arguments, keep
 * values in the registry and turn values into text. The argument checks meet in arg_error, which
 * leaves through luaL_error, so the code after a failed check does not run. The protected calls
 * and the loader instead return a status and leave the error value on top of the stack.
 * cached_cpcall and push_registry_table fill a registry slot on first use and find it there
 * afterwards.
 */
#include "runtime/lua_util.h"

#include <cstdio>

#include "chunk.h"
#include "runtime/memory_ceiling.h"

namespace zephyn {

int traceback_handler(lua_State* L) {
    if (!lua_isstring(L, 1)) return 1;
    // stack: message
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    // A script can replace the global debug, so its shape is checked; popping back to the message
    // makes the original error the handler's result.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 2);
        return 1;
    }
    // stack: message, debug, debug.traceback
    lua_pushvalue(L, 1);
    // Level 0 would be debug.traceback and level 1 this handler, so the trace starts at 2, the
    // function that raised.
    lua_pushinteger(L, 2);  // skip this handler
    lua_call(L, 2, 1);
    return 1;
}

int pcall_traceback(lua_State* L, int nargs, int nresults) {
    collect_after_refusal(L);  // what follows allocates unprotected
    // With 7 values on the stack and nargs 2, the function sits at 5; the handler takes slot 5 and
    // the function moves to 6.
    int base = lua_gettop(L) - nargs;  // the function's slot
    lua_pushcfunction(L, traceback_handler);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nresults, base);
    // Whether the call succeeded or failed, the handler is still at base, below the results or the
    // error value.
    lua_remove(L, base);
    return status;
}

namespace {

// The walk of zephyn::chunk::check, with its message copied into `out`;
// false when the chunk passes.
bool chunk_problem(const char* data, std::size_t size, char* out, std::size_t out_size) noexcept {
    // Building the std::string can throw too, so it is inside the try. Only plain characters reach
    // the caller, which may then raise a Lua error with no C++ object alive.
    try {
        zephyn::chunk::check(std::string(data, size));
        return false;
    } catch (const std::exception& e) {
        std::snprintf(out, out_size, "%s", e.what());
    } catch (...) {
        std::snprintf(out, out_size, "cannot be checked");
    }
    return true;
}

}  // namespace

int load_buffer_checked(lua_State* L, const char* data, std::size_t size, const char* chunkname) {
    char problem[256];
    if (zephyn::chunk::is_precompiled(data, size) && chunk_problem(data, size, problem, sizeof problem)) {
        // Named as Lua names a chunk in its messages.
        const char* name = chunkname && (*chunkname == '=' || *chunkname == '@') ? chunkname + 1 : chunkname;
        lua_pushfstring(L, "%s: %s", name ? name : "?", problem);
        return LUA_ERRSYNTAX;
    }
    return luaL_loadbuffer(L, data, size, chunkname);
}

int arg_error(lua_State* L, int arg, const char* fname, const char* message) {
    return luaL_error(L, "bad argument #%d to '%s' (%s)", arg, fname, message);
}

int type_error(lua_State* L, int arg, const char* fname, const char* expected) {
    // The message stays on the stack, which keeps its characters alive until luaL_error has
    // formatted them.
    const char* message =
        lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, arg));
    return arg_error(L, arg, fname, message);
}

const char* check_string(lua_State* L, int arg, const char* fname, size_t* len) {
    if (lua_type(L, arg) != LUA_TSTRING) type_error(L, arg, fname, "string");
    return lua_tolstring(L, arg, len);
}

const char* opt_string(lua_State* L, int arg, const char* fname, const char* fallback) {
    if (lua_isnoneornil(L, arg)) return fallback;
    return check_string(L, arg, fname);
}

void check_table(lua_State* L, int arg, const char* fname) {
    if (!lua_istable(L, arg)) type_error(L, arg, fname, "table");
}

namespace {

struct CachedFunction {
    lua_CFunction f;
    void* ud;
};

// Keeps f's closure under the light userdata of the function's address
// and calls it once with ud.
int cache_and_call(lua_State* L) {
    auto* c = static_cast<CachedFunction*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(c->f));
    lua_pushcfunction(L, c->f);
    // Stored before the call, so the closure stays cached even when f raises.
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushcfunction(L, c->f);
    lua_pushlightuserdata(L, c->ud);
    lua_call(L, 1, 0);
    return 0;
}

}  // namespace

int cached_cpcall(lua_State* L, lua_CFunction f, void* ud) {
    push_registry_slot(L, reinterpret_cast<void*>(f));
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        CachedFunction c{f, ud};
        // Making the closure can run out of memory, so the first call does it under lua_cpcall; c
        // outlives that call because it lives in this frame.
        return lua_cpcall(L, cache_and_call, &c);
    }
    lua_pushlightuserdata(L, ud);
    return lua_pcall(L, 1, 0, 0);
}

void push_registry_table(lua_State* L, const void* key) {
    push_registry_slot(L, key);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    // set_registry_slot pops one reference; this copy is the one left for the caller.
    lua_pushvalue(L, -1);
    set_registry_slot(L, key);
}

void push_weak_table(lua_State* L, const char* mode) {
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
}

void register_userdata_class(lua_State* L, const char* name, lua_CFunction gc, const luaL_Reg* methods,
                             const char* label) {
    luaL_newmetatable(L, name);
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_newtable(L);
    luaL_register(L, nullptr, methods);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, label);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

void push_tostring(lua_State* L, int index) {
    // luaL_callmeta pushes values, after which a negative index would name another slot.
    index = abs_index(L, index);
    if (luaL_callmeta(L, index, "__tostring")) {
        if (!lua_isstring(L, -1)) luaL_error(L, "'__tostring' must return a string");
        return;
    }
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
        lua_pushvalue(L, index);
        // Converts the copy in place, so a number at index stays a number.
        lua_tostring(L, -1);
        break;
    case LUA_TBOOLEAN:
        lua_pushstring(L, lua_toboolean(L, index) ? "true" : "false");
        break;
    case LUA_TNIL:
        lua_pushliteral(L, "nil");
        break;
    default:
        lua_pushfstring(L, "%s: %p", luaL_typename(L, index), lua_topointer(L, index));
        break;
    }
}

std::string to_std_string(lua_State* L, int index) {
    size_t len = 0;
    // Unlike push_tostring, this turns a number at index itself into a string, which would confuse
    // lua_next if the slot held its key.
    const char* s = lua_tolstring(L, index, &len);
    if (s) return std::string(s, len);
    return std::string(luaL_typename(L, index));
}

}  // namespace zephyn
