// VoClass: the class system of the toolkit and the plug-ins.
//
//   local Point = VoClass "Point" { __fields = { "x", "y" }, init = ..., ... }
//   local p = Point(value)            -- a new instance; init(p, value) runs
//
// An instance is a plain table whose metatable belongs to its class. A key
// is looked up in the instance itself, then in the methods table (with a
// normal read, so a methods table may inherit through its own metatable),
// then through methods.__index(self, key) when that is a function.
// Assigning a key that the instance does not hold stores it when the key is
// listed in __fields (an array of names, or names as keys with a true
// value; read once, when the class is made), otherwise calls
// methods.__newindex(self, key, value) when that is a function, otherwise
// raises "<class>: cannot assign <key> (not in __fields)". rawset always
// stores. Keys the instance already holds are assigned directly, as Lua
// does for any table.
//
// The metamethods __tostring, __eq, __lt, __le, __concat, __call, __len,
// __unm and the arithmetic ones, when present in the methods table as the
// class is made, apply to its instances. Without __tostring an instance
// prints as "<class>: 0x...".
//
// The class name: VoClass.className(classOrInstance), also in tostring of
// a class ("VoClass <name>"). VoClass.classOf(instance) gives the class.
// A class reads like its methods table, and writing a key into a class
// writes it into its methods.
#include <cstdio>

#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

int voclass_table_address(lua_State* L) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", lua_topointer(L, 1));
    lua_pushstring(L, buf);
    return 1;
}

}  // namespace

namespace {

// Runs the Lua half, on the first import of VoClass.
int open_voclass_module(lua_State* L) {
    load_host_lua(L, "runtime/voclass.lua");
    lua_pushcfunction(L, voclass_table_address);
    lua_call(L, 1, 1);
    // stack: VoClass
    publish(L, "VoClass");
    return 0;
}

}  // namespace

int open_voclass(lua_State* L) {
    static const char* const kModules[] = {"VoClass", nullptr};
    publish_on_first_use(L, kModules, open_voclass_module);
    return 0;
}

}  // namespace zephyn
