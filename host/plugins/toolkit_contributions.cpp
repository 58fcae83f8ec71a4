// VoToolkitLoader. A failing contribution is caught, logged with its
// toolkit, its name and the error, and reported to the caller as false and
// the error value; pcallFunctionFromToolkitByID never raises, so that a
// registry's walk over all contributions goes on.
#include "plugins/toolkit_contributions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/importer.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/toolkits.h"

namespace zephyn {

namespace {

constexpr const char* kModuleName = "VoToolkitLoader";
constexpr const char* kLoggerName = "VoToolkitLoader";

// toolkitIDs (): a table whose keys are the loaded toolkits' identifiers.
int tkl_toolkit_ids(lua_State* L) {
    const auto& toolkits = loaded_toolkits(L);
    lua_createtable(L, 0, int(toolkits.size()));
    for (const auto& t : toolkits) {
        lua_pushlstring(L, t->identifier.data(), t->identifier.size());
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
    }
    return 1;
}

// infoDictionaryForToolkit (id): the manifest table, or nil for an
// identifier that no loaded toolkit has.
int tkl_info_dictionary_for_toolkit(lua_State* L) {
    const char* id = check_string(L, 1, "VoToolkitLoader.infoDictionaryForToolkit");
    const Toolkit* t = find_toolkit(L, id);
    if (!t) return 0;
    push_manifest(L, *t);
    return 1;
}

enum class ModuleSource { None, Exported, Required };

ModuleSource module_source(const Toolkit& t, const std::string& module) {
    if (t.exports.count(module)) return ModuleSource::Exported;
    if (t.chunks.count(resource_name_of(module + ".LUA"))) return ModuleSource::Required;
    return ModuleSource::None;
}

// Finds the contribution function and calls it with no arguments; raises
// on every failure. Runs protected. No C++ object with a destructor is
// alive where it raises.
int tkl_call_contribution(lua_State* L) {
    // stack: toolkit id, function name
    if (lua_type(L, 1) != LUA_TSTRING)
        return luaL_error(L, "the toolkit identifier is a %s, not a string", luaL_typename(L, 1));
    const Toolkit* t = find_toolkit(L, lua_tostring(L, 1));
    if (!t) return luaL_error(L, "no toolkit '%s' is loaded", lua_tostring(L, 1));
    if (lua_type(L, 2) != LUA_TSTRING)
        return luaL_error(L, "the function name is a %s, not a string", luaL_typename(L, 2));

    size_t length = 0;
    const char* name = lua_tolstring(L, 2, &length);
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    lua_pushlstring(L, name, dot ? size_t(dot - name) : length);
    // stack: toolkit id, function name, module name
    const char* module = lua_tostring(L, 3);
    ModuleSource source = module_source(*t, module);
    if (source == ModuleSource::None)
        return luaL_error(L, "toolkit '%s' has no module '%s'", t->identifier.c_str(), module);
    if (source == ModuleSource::Exported) {
        push_imported(L, module);
    } else {
        lua_rawgeti(L, LUA_REGISTRYINDEX, t->environment_ref);
        lua_getfield(L, -1, "require");
        lua_remove(L, -2);
        lua_pushvalue(L, 3);
        lua_call(L, 1, 1);
    }
    // stack: toolkit id, function name, module name, module value
    if (dot) {
        if (!lua_istable(L, 4))
            return luaL_error(L, "module '%s' of toolkit '%s' is a %s, not a table", module,
                              t->identifier.c_str(), luaL_typename(L, 4));
        lua_pushlstring(L, dot + 1, length - size_t(dot + 1 - name));
        lua_gettable(L, 4);
    } else {
        lua_pushvalue(L, 4);
    }
    if (!lua_isfunction(L, -1))
        return luaL_error(L, "'%s' of toolkit '%s' is a %s, not a function", name,
                          t->identifier.c_str(), luaL_typename(L, -1));
    lua_call(L, 0, 0);
    return 0;
}

// Message handler: the error value and a traceback, as { error, traceback }.
int tkl_contribution_error_handler(lua_State* L) {
    // stack: error
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "traceback");
    if (lua_isfunction(L, -1)) {
        // stack: error, failure, debug, debug.traceback
        lua_pushliteral(L, "");
        lua_pushinteger(L, 2);  // from the function that raised
        lua_call(L, 2, 1);
        if (lua_isstring(L, -1)) lua_rawseti(L, 2, 2);
    }
    lua_settop(L, 2);
    return 1;
}

// Text for a value in a log message; never calls metamethods.
void push_plain_text(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER) {
        lua_pushvalue(L, index);
        lua_tostring(L, -1);
    } else {
        lua_pushfstring(L, "(%s)", luaL_typename(L, index));
    }
}

int tkl_log_with_logger(lua_State* L) {
    // stack: message
    push_imported(L, "ZpLogger");
    lua_pushstring(L, kLoggerName);
    lua_call(L, 1, 1);
    // stack: message, logger
    lua_getfield(L, 2, "error");
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 1);
    lua_call(L, 2, 0);
    return 0;
}

// Logs the message at the top of the stack, which it pops. Falls back to
// stderr when no logger can take it.
void log_error(lua_State* L) {
    lua_pushcfunction(L, tkl_log_with_logger);
    lua_insert(L, -2);
    if (lua_pcall(L, 1, 0, 0) != 0) {
        std::fprintf(stderr, "%s: cannot log a failed contribution: %s\n", kLoggerName,
                     lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)");
        lua_pop(L, 1);
    }
}

// pcallFunctionFromToolkitByID (toolkit id, function name): true when the
// function ran, else false and the error value.
int tkl_pcall_function_from_toolkit_by_id(lua_State* L) {
    lua_settop(L, 2);
    // stack: toolkit id, function name, handler, tkl_call_contribution, id, name
    lua_pushcfunction(L, tkl_contribution_error_handler);
    lua_pushcfunction(L, tkl_call_contribution);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    int status = lua_pcall(L, 2, 0, 3);
    if (status == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    // stack: toolkit id, function name, handler, failure
    if (status == LUA_ERRMEM) return lua_error(L);
    int failure = 4;
    if (lua_istable(L, failure)) {
        lua_rawgeti(L, failure, 1);
        lua_rawgeti(L, failure, 2);
        if (!lua_isstring(L, -1)) {
            lua_pop(L, 1);
            lua_pushliteral(L, "");
        }
    } else {
        lua_pushvalue(L, failure);  // the handler itself failed
        lua_pushliteral(L, "");
    }
    // stack: ..., failure, error, traceback
    int error = failure + 1;
    lua_pushliteral(L, "contribution '");
    push_plain_text(L, 2);
    lua_pushliteral(L, "' of toolkit '");
    push_plain_text(L, 1);
    lua_pushliteral(L, "' failed: ");
    push_plain_text(L, error);
    lua_pushvalue(L, error + 1);
    lua_concat(L, 7);
    log_error(L);
    lua_pushboolean(L, 0);
    lua_pushvalue(L, error);
    return 2;
}

}  // namespace

int open_toolkit_loader(lua_State* L) {
    const luaL_Reg functions[] = {
        {"toolkitIDs", tkl_toolkit_ids},
        {"infoDictionaryForToolkit", tkl_info_dictionary_for_toolkit},
        {"pcallFunctionFromToolkitByID", tkl_pcall_function_from_toolkit_by_id},
        {nullptr, nullptr},
    };
    lua_createtable(L, 0, 3);
    luaL_register(L, nullptr, functions);
    publish(L, kModuleName);
    return 0;
}

}  // namespace zephyn
