// What one worker function changes in its worker state's shared tables
// (the standard libraries, the global table and which table the thread's
// globals are, the string and file metatables, the worker's modules, the
// default files) and in its collector's settings is undone before another function runs there, so
// that no call, whoever made it, changes another function's.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// [-0, +0, m] Keeps the shared tables of the freshly set up worker state
// W as they are, with the modules table at registry[modules_key]; its
// os.setlocale then reads the process's locale but does not change it, its
// debug.setfenv changes no C function's or userdata's environment, its
// debug.sethook sets no hook, and its debug has no getregistry.
void keep_worker_tables(lua_State* W, const void* modules_key);

// lua_CFunction, [-0, +0, m]: puts back every kept table of W (its
// fields and its metatable), the metatables of the basic types, the
// default input and output files and the collector's settings.
int restore_worker_tables(lua_State* W);

}  // namespace zephyn
