// ZpErrors.throwUserError (text) and ZpErrors.isUserError (value).
#include "runtime/errors.h"

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kUserErrorMeta = "ZpErrors.UserError";

// Returns the field as it is, so tostring adds no position or prefix.
int err_user_error_tostring(lua_State* L) {
    lua_getfield(L, 1, "message");
    return 1;
}

void push_metatable(lua_State* L) {
    // Pushes the metatable either way, but returns true only on the first call in a Lua state, so
    // the fields are set once.
    if (luaL_newmetatable(L, kUserErrorMeta)) {
        lua_pushcfunction(L, err_user_error_tostring);
        lua_setfield(L, -2, "__tostring");
        // Scripts get this string from getmetatable; lua_getmetatable in is_user_error ignores it
        // and sees the real table.
        lua_pushliteral(L, "user error");
        lua_setfield(L, -2, "__metatable");
    }
}

int err_throw_user_error(lua_State* L) {
    size_t len = 0;
    const char* text = check_string(L, 1, "ZpErrors.throwUserError", &len);
    push_user_error(L, text, len);
    // lua_error, unlike luaL_error, raises the table itself with no position added.
    return lua_error(L);
}

int err_is_user_error(lua_State* L) {
    lua_pushboolean(L, is_user_error(L, 1));
    return 1;
}

}  // namespace

void push_user_error(lua_State* L, const char* text, std::size_t len) {
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, text, len);
    lua_setfield(L, -2, "message");
    push_metatable(L);
    lua_setmetatable(L, -2);
}

// Identity rests on the metatable alone: a plain table with a `message` field does not count. When
// there is no metatable nothing was pushed, so the early return leaves the stack level.
bool is_user_error(lua_State* L, int index) {
    if (!lua_istable(L, index) || !lua_getmetatable(L, index)) return false;
    luaL_getmetatable(L, kUserErrorMeta);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same;
}

const char* user_error_text(lua_State* L, int index, std::size_t* len) {
    if (!is_user_error(L, index)) return nullptr;
    // The pushes below would shift a negative index.
    index = abs_index(L, index);
    lua_pushliteral(L, "message");
    lua_rawget(L, index);
    // Checks the type first because lua_tolstring would turn a number into a string; a message
    // that was replaced by another type gives nullptr.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, len) : nullptr;
    lua_pop(L, 1);  // the error table still holds the string
    return text;
}

void push_errors_module(lua_State* L) {
    const luaL_Reg functions[] = {
        {"throwUserError", err_throw_user_error},
        {"isUserError", err_is_user_error},
        {nullptr, nullptr},
    };
    lua_createtable(L, 0, 2);
    // With a null name, luaL_register fills the table on top of the stack and creates no global.
    luaL_register(L, nullptr, functions);
}

int open_errors(lua_State* L) {
    push_errors_module(L);
    publish(L, "ZpErrors");
    return 0;
}

}  // namespace zephyn
