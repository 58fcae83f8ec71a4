// The plug-in loader's scan of a folder of the standard search path, in one
// native call: the folder is listed and resolved once, and each plug-in
// folder in it that is a plain folder (not a symlink) holding a plain
// Info.lua is read and compiled here, by paths relative to the listed
// folder. Anything else is left to the loader's general checks, which give
// the reasons.
#pragma once

struct lua_State;

namespace zephyn {

// scanPluginFolder(dir, sizeLimit) -> names, canonicals, chunks | nil, reason
// names: the sorted entries of dir whose names end in ".zpplugin" or
// ".zpdevplugin"; canonicals[i]: the canonical path of names[i], or false
// when the entry needs the general checks (which also skip what is not a
// folder); chunks[i]: its Info.lua compiled (named "@<name>/Info.lua"), or
// false (also for one of more than sizeLimit bytes, left to the loader,
// which refuses it without reading it whole). The reason is that of a listing that failed.
int scan_plugin_folder(lua_State* L);

}  // namespace zephyn
