// VoSdkPluginLoader and VoZpPlugin. The loader's logic is Lua
// (plugin_loader.lua), run once per host with the files module's
// file-system library and the loader's natives, the HTTP library of
// plugin_http.cpp, the event loop's helpers, the plug-ins' views of the
// libraries (plugin_sandbox.lua) and its halves for version parsing
// (plugin_version.lua) and HTTP dispatch (plugin_dispatch.lua).
//
// Manifest keys (Info.lua returns a table):
//   ZpPluginIdentifier   required; letters, digits, ".", "_", "-"
//   ZpPluginName         the name shown to users
//   VERSION              { major =, minor =, revision =, build =, display = }
//   ZpSdkVersion         the SDK version the plug-in was written for
//   ZpSdkMinimumVersion  the oldest SDK it runs on (default ZpSdkVersion)
//   ZpInitPlugin         script run when the plug-in loads enabled
//   ZpPluginInfoProvider script returning the Plug-in Manager's info provider
//   ZpPluginInfoUrl      the plug-in's web site
//   ZpHttpHandler        script returning the HTTP handler function
// Other keys beginning with "Zp" are reported as warnings (misspellings).
//
// Records are VoObservations tables; status words follow the record:
// "broken" (manifest or init script failed), "incompatible" (SDK range),
// "disabled", "warnings" (enabled, with diagnostic messages), "ok".
#include "plugins/plugin_loader.h"

#include <chrono>
#include <set>
#include <string>

#include "plugins/plugin_folders.h"
#include "plugins/plugin_http.h"
#include "runtime/event_loop.h"
#include "runtime/files.h"
#include "runtime/function_context.h"
#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/importer.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

char kSearchDirsKey;
char kPrivateKey;

// searchDirs() -> the standard search path: --plugins folders, then those
// added for the case.
int loader_search_dirs(lua_State* L) {
    const auto& dirs = host_of(L).options().plugin_dirs;
    lua_newtable(L);
    int n = 0;
    for (const std::string& d : dirs) {
        lua_pushlstring(L, d.data(), d.size());
        lua_rawseti(L, -2, ++n);
    }
    push_registry_table(L, &kSearchDirsKey);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        lua_rawseti(L, -3, ++n);
    }
    lua_pop(L, 1);
    return 1;
}

// addErrorHandler(context, fn): fn(info) runs when an error ends the
// context (see function_context.h).
int loader_add_error_handler(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    add_context_error_handler(L, 1, "addErrorHandler");
    return 0;
}

// setTaskOwner(fn): see set_task_owner in function_context.h.
int loader_set_task_owner(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 1);
    set_task_owner(L);
    return 0;
}

// ownerOnStack(owners): what `owners` maps the environment of a Lua
// function running on the stack to, the innermost first; nothing when it
// maps none. Run for every task posted, so without a table per frame.
int loader_owner_on_stack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    lua_Debug ar;
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
        lua_getinfo(L, "f", &ar);
        // stack: owners, function
        if (!lua_iscfunction(L, -1)) {
            lua_getfenv(L, -1);
            lua_rawget(L, 1);
            if (!lua_isnil(L, -1)) return 1;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    return 0;
}

// bindContextSlice(context, owner, what): the rest of the context's
// function is a slice of the owner's instruction budget.
int loader_bind_context_slice(lua_State* L) {
    check_table(L, 2, "bindContextSlice");
    const char* what = check_string(L, 3, "bindContextSlice");
    bind_context_slice(L, 1, 2, what);
    return 0;
}

int loader_is_function_context(lua_State* L) {
    lua_pushboolean(L, is_function_context(L, 1));
    return 1;
}

// loadChunk(text, chunkname) -> function | nil, message: loadstring, with a
// precompiled chunk walked first (load_buffer_checked).
int loader_load_chunk(lua_State* L) {
    size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    const char* name = luaL_checkstring(L, 2);
    if (load_buffer_checked(L, text, len, name) == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// monotonicSeconds() -> seconds on a steady clock, for load times.
int loader_monotonic_seconds(lua_State* L) {
    using namespace std::chrono;
    lua_pushnumber(L, duration<double>(steady_clock::now().time_since_epoch()).count());
    return 1;
}

// refusedExit(): the os.exit of plug-in environments.
int loader_refused_exit(lua_State* L) { return luaL_error(L, "os.exit: a plug-in cannot end the host"); }

// The loader's own natives, added to the files module's library.
const luaL_Reg kNatives[] = {
    {"searchDirs", loader_search_dirs},
    {"scanPluginFolder", scan_plugin_folder},
    {"addErrorHandler", loader_add_error_handler},
    {"isFunctionContext", loader_is_function_context},
    {"setTaskOwner", loader_set_task_owner},
    {"ownerOnStack", loader_owner_on_stack},
    {"bindContextSlice", loader_bind_context_slice},
    {"refusedExit", loader_refused_exit},
    {"loadChunk", loader_load_chunk},
    {"monotonicSeconds", loader_monotonic_seconds},
    {nullptr, nullptr},
};

// [-0, +1, e] Calls the loader's internal function `name` and pushes its
// one result.
int call_private(lua_State* L, const char* name) {
    push_plugin_loader_internals(L);
    lua_getfield(L, -1, name);
    lua_call(L, 0, 1);
    return 1;
}

// zephyn.pluginCosts() -> array of { identifier, name, loadSeconds,
// mainSeconds, memoryBytes, requests }, one per listed plug-in.
int loader_zephyn_plugin_costs(lua_State* L) {
    return call_private(L, "costs");
}

// zephyn.rescanPluginFolders() -> the number of plug-in folders that
// appeared in the search folders and were added; zephyn.pluginSearchFolders()
// -> those folders.
int loader_zephyn_rescan(lua_State* L) {
    return call_private(L, "rescan");
}

int loader_zephyn_search_folders(lua_State* L) {
    return call_private(L, "searchFolders");
}

}  // namespace

void push_plugin_loader_internals(lua_State* L) {
    push_imported(L, "VoSdkPluginLoader");
    lua_pop(L, 1);
    push_registry_slot(L, &kPrivateKey);
}

void add_plugin_search_dir(lua_State* L, const char* dir) {
    push_registry_table(L, &kSearchDirsKey);
    lua_pushstring(L, dir);
    lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
}

namespace {

// Runs the loader's Lua half, on the first import of one of its modules.
int open_plugin_loader_modules(lua_State* L) {
    load_host_lua(L, "plugins/plugin_loader.lua");
    push_file_system_library(L);
    luaL_register(L, nullptr, kNatives);
    push_plugin_http_library(L);
    push_event_loop_helpers(L);
    load_host_lua(L, "plugins/plugin_sandbox.lua");
    lua_pushvalue(L, -2);
    lua_pushvalue(L, -5);
    load_host_lua(L, "plugins/plugin_imports.lua");
    lua_call(L, 0, 1);
    lua_call(L, 3, 1);
    load_host_lua(L, "plugins/plugin_version.lua");
    load_host_lua(L, "plugins/plugin_dispatch.lua");
    lua_call(L, 6, 1);
    // stack: the loader's half (its modules and internals)
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kPrivateKey);
    lua_getfield(L, -1, "VoZpPlugin");
    publish(L, "VoZpPlugin");
    lua_getfield(L, -1, "VoSdkPluginLoader");
    publish(L, "VoSdkPluginLoader");
    lua_pop(L, 1);
    return 0;
}

}  // namespace

int open_plugin_loader(lua_State* L) {
    static const char* const kModules[] = {"VoSdkPluginLoader", "VoZpPlugin", nullptr};
    publish_on_first_use(L, kModules, open_plugin_loader_modules);
    const luaL_Reg host_functions[] = {
        {"pluginCosts", loader_zephyn_plugin_costs},
        {"rescanPluginFolders", loader_zephyn_rescan},
        {"pluginSearchFolders", loader_zephyn_search_folders},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, host_functions);
    return 0;
}

int loaded_plugin_folders(lua_State* L) {
    auto* folders = static_cast<std::set<std::string>*>(lua_touserdata(L, 1));
    push_registry_slot(L, &kPrivateKey);
    if (lua_isnil(L, -1)) return 0;
    push_imported(L, "VoSdkPluginLoader");
    lua_getfield(L, -1, "allPlugins");
    lua_call(L, 0, 1);
    int iterator = lua_gettop(L);
    for (;;) {
        lua_pushvalue(L, iterator);
        lua_call(L, 0, 2);
        if (lua_isnil(L, -2)) break;
        lua_getfield(L, -1, "path");
        if (lua_type(L, -1) == LUA_TSTRING) folders->insert(lua_tostring(L, -1));
        lua_settop(L, iterator);
    }
    return 0;
}

}  // namespace zephyn
