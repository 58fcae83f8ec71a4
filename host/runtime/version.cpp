// VoVersion.INTERNAL_VERSION: the host application's version record,
// { major =, minor =, revision =, build = }, the same version that
// ZpApplication.versionTable reports (from the Application.* configuration
// keys). The record is read-only; a write raises an error naming the field.
#include "runtime/application.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

int refuse_write(lua_State* L) {
    push_tostring(L, 2);
    return luaL_error(L, "VoVersion.INTERNAL_VERSION is read-only: cannot set '%s'", lua_tostring(L, -1));
}

}  // namespace

int open_version(lua_State* L) {
    ApplicationVersion v = application_version(L);
    // stack: VoVersion, INTERNAL_VERSION (an empty proxy), its metatable, the fields
    lua_createtable(L, 0, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 3);
    lua_createtable(L, 0, 4);
    const char* names[] = {"major", "minor", "revision", "build"};
    const double values[] = {v.major, v.minor, v.revision, v.build};
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, values[i]);
        lua_setfield(L, -2, names[i]);
    }
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, refuse_write);
    lua_setfield(L, -2, "__newindex");
    lua_pushliteral(L, "VoVersion.INTERNAL_VERSION");
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_setfield(L, -2, "INTERNAL_VERSION");
    publish(L, "VoVersion");
    return 0;
}

}  // namespace zephyn
