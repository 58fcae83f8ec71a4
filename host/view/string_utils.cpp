// VoStringUtils.compareUnicodeStrings (a, b): true when a sorts before b
// under ICU's collation for the host's language. Strings that collate
// equal but differ are ordered by their bytes, so that the comparison is a
// strict order: only identical strings are equal.
// ZpPathUtils.parent (path): the folder that holds `path`, or nil for a
// path without a folder part.
#include <cstring>
#include <string>

#include <unicode/ucol.h>

#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

struct Collator {
    UCollator* collator = nullptr;
};

int str_collator_gc(lua_State* L) {
    auto* c = static_cast<Collator*>(lua_touserdata(L, 1));
    if (c->collator) ucol_close(c->collator);
    c->collator = nullptr;
    return 0;
}

const char* string_argument(lua_State* L, int arg, size_t* len) {
    if (lua_type(L, arg) != LUA_TSTRING)
        luaL_error(L, "VoStringUtils.compareUnicodeStrings: string expected for argument %d, got %s", arg,
                   luaL_typename(L, arg));
    return lua_tolstring(L, arg, len);
}

int str_compare_unicode_strings(lua_State* L) {
    auto* c = static_cast<Collator*>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t la = 0, lb = 0;
    const char* a = string_argument(L, 1, &la);
    const char* b = string_argument(L, 2, &lb);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(c->collator, a, int32_t(la), b, int32_t(lb), &status);
    if (U_FAILURE(status) || r == UCOL_EQUAL) {
        int bytes = std::memcmp(a, b, la < lb ? la : lb);
        lua_pushboolean(L, bytes < 0 || (bytes == 0 && la < lb));
        return 1;
    }
    lua_pushboolean(L, r == UCOL_LESS);
    return 1;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

int str_parent(lua_State* L) {
    size_t len = 0;
    const char* path = check_string(L, 1, "ZpPathUtils.parent", &len);
    // Trailing separators do not count; the root is its own end.
    while (len > 1 && is_separator(path[len - 1])) --len;
    size_t cut = len;
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    if (cut == 0) return 0;
    size_t end = cut - 1;  // the separator before the last part
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) {
        lua_pushlstring(L, path, 1);  // "/x" -> "/"
        return 1;
    }
    if (end == 2 && path[1] == ':') {
        lua_pushlstring(L, path, 3);  // "C:\x" -> "C:\"
        return 1;
    }
    lua_pushlstring(L, path, end);
    return 1;
}

}  // namespace

int open_string_utils(lua_State* L) {
    std::string locale = host_of(L).options().language;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.c_str(), &status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);
    }
    if (U_FAILURE(status)) return luaL_error(L, "VoStringUtils: cannot open the ICU collator: %s", u_errorName(status));
    auto* c = static_cast<Collator*>(lua_newuserdata(L, sizeof(Collator)));
    c->collator = collator;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, str_collator_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_newtable(L);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, str_compare_unicode_strings, 1);
    lua_setfield(L, -2, "compareUnicodeStrings");
    publish(L, "VoStringUtils");
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, str_parent);
    lua_setfield(L, -2, "parent");
    publish(L, "ZpPathUtils");
    return 0;
}

}  // namespace zephyn
