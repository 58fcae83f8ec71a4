// plugins/ stands on services/ and net/: it includes its own headers and
// theirs and runtime/'s, never view/ (beside it) or cli/ (above it).
//
// VoSdkPluginLoader and VoZpPlugin: plug-in folders, their records and
// environments, and their HTTP handlers (plugin_http.h).
//
// A plug-in is a folder whose name ends in ".zpplugin" or ".zpdevplugin"
// and which holds Info.lua, a chunk returning the manifest table. The
// loader reads the folders of the standard search path (--plugins DIR,
// repeatable) and the folders installed with installPluginAtPath, which
// the user preference VoSdkPluginLoader_installedPlugins remembers; the
// user preference VoSdkPluginLoader_disabledPlugins holds the identifiers
// of disabled plug-ins. Plug-ins load on the first call of any loader
// operation, so that a test can set preferences first.
#pragma once

struct lua_State;

namespace zephyn {

// [-0, +1, e] Pushes the loader's internals that the commands and
// zephyn.pluginCosts read (start, listedRecords, escapeControls, costs),
// running the loader first.
void push_plugin_loader_internals(lua_State* L);

// [-0, +0, m] Adds a folder to the standard search path of this host's loader (before
// its first use); the spec runner's `plugins` case option.
void add_plugin_search_dir(lua_State* L, const char* dir);

// lua_CFunction for lua_cpcall: adds the folder of every plug-in record to
// the std::set<std::string> at the light userdata; nothing when nothing
// on this host has imported the loader.
int loaded_plugin_folders(lua_State* L);

}  // namespace zephyn
