// The 17 functions of the host's kernel library VoKernel.dll that the
// bridge forwards to: Lua 5.1 API functions with their published
// signatures. Declared as imported so that each call goes through the
// import address table.
#pragma once

#include <cstddef>

extern "C" {

struct lua_State;
typedef double lua_Number;

#define VOKERNEL_API __declspec(dllimport)

VOKERNEL_API int lua_gettop(lua_State* L);
VOKERNEL_API void lua_settop(lua_State* L, int idx);
VOKERNEL_API int lua_checkstack(lua_State* L, int extra);
VOKERNEL_API int lua_isnumber(lua_State* L, int idx);
VOKERNEL_API int lua_isstring(lua_State* L, int idx);
VOKERNEL_API int lua_type(lua_State* L, int idx);
VOKERNEL_API int lua_rawequal(lua_State* L, int idx1, int idx2);
VOKERNEL_API lua_Number lua_tonumber(lua_State* L, int idx);
VOKERNEL_API int lua_toboolean(lua_State* L, int idx);
VOKERNEL_API const char* lua_tolstring(lua_State* L, int idx, std::size_t* len);
VOKERNEL_API std::size_t lua_objlen(lua_State* L, int idx);
VOKERNEL_API void lua_pushnil(lua_State* L);
VOKERNEL_API void lua_pushnumber(lua_State* L, lua_Number n);
VOKERNEL_API void lua_pushlstring(lua_State* L, const char* s, std::size_t l);
VOKERNEL_API void lua_pushstring(lua_State* L, const char* s);
VOKERNEL_API void lua_pushboolean(lua_State* L, int b);
VOKERNEL_API int lua_error(lua_State* L);

}  // extern "C"
