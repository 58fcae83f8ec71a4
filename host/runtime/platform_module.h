// What a platform module of the host sees: the open-function signature, the
// table of published modules that `import` reads, and the `zephyn` table of
// host functions for scripts and tests.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace zephyn {

// Each platform module has one open function, listed in modules.cpp. It is
// called through lua_cpcall with an empty stack and must leave it empty.
using OpenFunction = int (*)(lua_State* L);

class Host;

// A case option of `zephyn test` that a module's state needs set up: `apply`
// runs on the case's host, before or after the toolkits load, with the
// option's value (decoded into the case's state) at `index`, before the
// spec file runs there; it may raise a Lua error, which fails the case.
using CaseOptionHandler = void (*)(Host& host, lua_State* L, int index);
enum class CaseOptionPhase { BeforeToolkits, AfterToolkits };
struct CaseOption {
    const char* name;
    CaseOptionHandler apply;
    CaseOptionPhase phase;
};

struct PlatformModule {
    const char* name;
    OpenFunction open;
    // The module's case options (plugins/plugin_case_options.h), ending with a null
    // name; null for most modules.
    const CaseOption* case_options = nullptr;
};

// The platform modules in the order they are opened.
extern const PlatformModule kPlatformModules[];

// The case option `name` of some platform module, or null.
const CaseOption* find_case_option(const char* name);

// [-1, +0, e] Pops the value on top of the stack and publishes it under `name`, so that
// `import(name)` returns it. Publishing a name twice is an error.
void publish(lua_State* L, const char* name);

// [-0, +0, m] Publishes the names of `names` (a list ending with a null) on
// first use: the first push_published (so the first import) of any of them
// calls `open` (with no arguments), which publishes them all. For modules
// whose set-up costs more than a start of the host should pay when a
// script does not use them.
void publish_on_first_use(lua_State* L, const char* const* names, lua_CFunction open);

// [-0, +1, -] Pushes the `zephyn` table (the one scripts see as the global zephyn).
void push_zephyn_table(lua_State* L);

// [-0, +1, e] Pushes the published value of `name`, or nil; opens the
// module of a name published on first use.
void push_published(lua_State* L, const char* name);

// [-1, +0, m] Pops the value on top and stores it as zephyn[name]: the host functions
// that scripts run by `zephyn run` and specs run by `zephyn test` may use.
void set_zephyn_field(lua_State* L, const char* name);

// [-0, +0, m] Stores every function of `functions` (a luaL_Reg list ending
// with a null name) as zephyn[name].
void set_zephyn_functions(lua_State* L, const luaL_Reg* functions);

}  // namespace zephyn
