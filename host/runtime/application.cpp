// ZpApplication.versionTable, from the configuration read when the host
// starts (see application.h).
#include "runtime/application.h"

#include <cmath>

#include "runtime/configuration.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// Opening the module checks four configuration numbers, fills gaps from the defaults in
// ApplicationVersion and keeps the result as one table in the registry, keyed by this variable's
// address. Lua callers and C++ callers both read that table and not the configuration, so a
// setting changed after opening has no effect on either.
char kVersionKey;

// The order must match the values arrays in application_version and open_application, which pair
// with these names by index.
const char* const kFields[] = {"major", "minor", "revision", "build"};

int app_version_table(lua_State* L) {
    // stack: the stored version
    push_registry_slot(L, &kVersionKey);
    // A copy goes out, so a script that changes its table cannot alter the stored version.
    lua_createtable(L, 0, 4);
    for (const char* field : kFields) {
        lua_getfield(L, -2, field);
        lua_setfield(L, -2, field);
    }
    return 1;
}

}  // namespace

ApplicationVersion application_version(lua_State* L) {
    ApplicationVersion v;
    double* values[] = {&v.major, &v.minor, &v.revision, &v.build};
    push_registry_slot(L, &kVersionKey);
    // Without a stored table, as before open_application has run, the struct's defaults stand.
    if (lua_istable(L, -1)) {
        for (int i = 0; i < 4; ++i) {
            lua_getfield(L, -1, kFields[i]);
            *values[i] = lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return v;
}

int open_application(lua_State* L) {
    ApplicationVersion defaults;
    const double values[] = {defaults.major, defaults.minor, defaults.revision, defaults.build};
    // stack: version
    lua_createtable(L, 0, 4);
    for (int i = 0; i < 4; ++i) {
        // The key stays below its value on the stack, so that the error message can name it.
        lua_pushfstring(L, "Application.%s", kFields[i]);
        push_configuration_value(L, lua_tostring(L, -1));
        // Only an absent key takes the default. 7.5 fails because its floor is 7, -1 fails the
        // sign test, and the string "8" fails the type test, though Lua could convert it.
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_pushnumber(L, values[i]);
        } else if (lua_type(L, -1) != LUA_TNUMBER || lua_tonumber(L, -1) < 0 ||
                   std::floor(lua_tonumber(L, -1)) != lua_tonumber(L, -1)) {
            push_tostring(L, -1);
            return luaL_error(L, "%s must be a whole number, got %s", lua_tostring(L, -3),
                              lua_tostring(L, -1));
        }
        lua_setfield(L, -3, kFields[i]);
        lua_pop(L, 1);
    }
    set_registry_slot(L, &kVersionKey);

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, app_version_table);
    lua_setfield(L, -2, "versionTable");
    publish(L, "ZpApplication");
    return 0;
}

}  // namespace zephyn
