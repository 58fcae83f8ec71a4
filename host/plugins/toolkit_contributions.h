// VoToolkitLoader: the loaded toolkits by identifier, their manifests, and
// protected calls of the contribution functions that manifests name.
//
// A contribution function is named "Module.function": `function` of the
// table that the toolkit's module `Module` gives (imported when the toolkit
// exports it, else run through the toolkit's own require), or "Module"
// alone for a module whose value is the function itself. Only modules of
// the named toolkit are found, never Lua's standard libraries.
#pragma once

struct lua_State;

namespace zephyn {

// Publishes VoToolkitLoader with toolkitIDs, infoDictionaryForToolkit and
// pcallFunctionFromToolkitByID.
int open_toolkit_loader(lua_State* L);

}  // namespace zephyn
