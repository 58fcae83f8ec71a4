// The native scripting bridge: entry points that native code linked against
// ZephynSDK.dll uses to reach the host's Lua state. Each forwards to the
// kernel or returns a constant; the bridge keeps no state and checks
// nothing. Built at -O2 whatever the build type, so that every forwarder is
// a single jump through the kernel's import slot.
#include <windows.h>

#include "vokernel.h"

namespace {

// lua_type codes that the type tests compare against.
constexpr int kTypeNone = -1;
constexpr int kTypeNil = 0;
constexpr int kTypeBoolean = 1;

const char kRelease[] = "Lua 5.1.4";

}  // namespace

extern "C" {

const char* ZpLua_LUA_RELEASE() { return kRelease; }
int ZpLua_LUA_VERSION_NUM() { return 501; }

int ZpLua_checkstack(lua_State* L, int extra) { return lua_checkstack(L, extra); }
int ZpLua_error(lua_State* L) { return lua_error(L); }
int ZpLua_gettop(lua_State* L) { return lua_gettop(L); }

int ZpLua_isboolean(lua_State* L, int idx) { return lua_type(L, idx) == kTypeBoolean; }
int ZpLua_isnil(lua_State* L, int idx) { return lua_type(L, idx) == kTypeNil; }
int ZpLua_isnone(lua_State* L, int idx) { return lua_type(L, idx) == kTypeNone; }
int ZpLua_isnoneornil(lua_State* L, int idx) { return lua_type(L, idx) <= kTypeNil; }

int ZpLua_isnumber(lua_State* L, int idx) { return lua_isnumber(L, idx); }
int ZpLua_isstring(lua_State* L, int idx) { return lua_isstring(L, idx); }

// -n-1 is the index just below the n values on top.
void ZpLua_pop(lua_State* L, int n) { lua_settop(L, ~n); }

void ZpLua_pushboolean(lua_State* L, int b) { lua_pushboolean(L, b); }
void ZpLua_pushlstring(lua_State* L, const char* s, size_t len) { lua_pushlstring(L, s, len); }
void ZpLua_pushnil(lua_State* L) { lua_pushnil(L); }
void ZpLua_pushnumber(lua_State* L, lua_Number n) { lua_pushnumber(L, n); }
void ZpLua_pushstring(lua_State* L, const char* s) { lua_pushstring(L, s); }
int ZpLua_rawequal(lua_State* L, int idx1, int idx2) { return lua_rawequal(L, idx1, idx2); }
void ZpLua_settop(lua_State* L, int idx) { lua_settop(L, idx); }
size_t ZpLua_strlen(lua_State* L, int idx) { return lua_objlen(L, idx); }
int ZpLua_toboolean(lua_State* L, int idx) { return lua_toboolean(L, idx); }
const char* ZpLua_tolstring(lua_State* L, int idx, size_t* len) { return lua_tolstring(L, idx, len); }
lua_Number ZpLua_tonumber(lua_State* L, int idx) { return lua_tonumber(L, idx); }
const char* ZpLua_tostring(lua_State* L, int idx) { return lua_tolstring(L, idx, nullptr); }

// The library wants no thread attach and detach notifications.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

}  // extern "C"
