// What a platform module of the host sees: the open-function signature, the
// table of published modules that `import` reads, and the `zephyn` table of
// host functions for scripts and tests.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// Each platform module has one open function, listed in modules.cpp. It is
// called through lua_cpcall with an empty stack and must leave it empty.
using OpenFunction = int (*)(lua_State* L);

struct PlatformModule {
    const char* name;
    OpenFunction open;
};

// The platform modules in the order they are opened.
extern const PlatformModule kPlatformModules[];

// Pops the value on top of the stack and publishes it under `name`, so that
// `import(name)` returns it. Publishing a name twice is an error.
void publish(lua_State* L, const char* name);

// Pushes the published value of `name`, or nil.
void push_published(lua_State* L, const char* name);

// Pops the value on top and stores it as zephyn[name]: the host functions
// that scripts run by `zephyn run` and specs run by `zephyn test` may use.
void set_zephyn_field(lua_State* L, const char* name);

}  // namespace zephyn
