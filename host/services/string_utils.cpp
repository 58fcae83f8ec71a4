// VoStringUtils.compareUnicodeStrings (a, b): true when a sorts before b
// under ICU's collation for the host's language. Strings that collate
// equal but differ are ordered by their bytes, so that the comparison is a
// strict order: only identical strings are equal. ICU (and its collation
// data) is loaded, and the collator opened, on the first comparison rather
// than at every start of the host: the host does not link ICU. In the
// languages that order printable ASCII as the root collation does, two
// strings of it alone are compared without ICU
// (plain_collation.h), so that a list of plain names loads none of it.
// ZpPathUtils.parent (path): the folder that holds `path`, or nil for a
// path without a folder part.
#include <cstring>
#include <new>
#include <string>

#include <unicode/ucol.h>
#include <unicode/uvernum.h>

#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/shared_library.h"
#include "services/plain_collation.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// ICU's C functions carry its version in their names (ucol_open is a macro
// for ucol_open_72): these give the names and the library's file name.
#define ZEPHYN_ICU_TEXT2(x) #x
#define ZEPHYN_ICU_TEXT(x) ZEPHYN_ICU_TEXT2(x)
constexpr const char* kIcuLibrary = "libicui18n.so." ZEPHYN_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

struct Icu {
    decltype(&ucol_open) open;
    decltype(&ucol_close) close;
    decltype(&ucol_strcollUTF8) strcoll_utf8;
    decltype(&u_errorName) error_name;
};

Icu load_icu_functions() {
    const SharedLibrary library(kIcuLibrary, "collation library");
    Icu icu{};
    library.find(icu.open, ZEPHYN_ICU_TEXT(ucol_open));
    library.find(icu.close, ZEPHYN_ICU_TEXT(ucol_close));
    library.find(icu.strcoll_utf8, ZEPHYN_ICU_TEXT(ucol_strcollUTF8));
    library.find(icu.error_name, ZEPHYN_ICU_TEXT(u_errorName));
    return icu;
}

// ICU's functions, or nullptr with `why` set; looked up on the first call
// (on the main thread) and kept for the rest of the run. libicui18n brings
// libicuuc, where u_errorName lives, as its dependency.
const Icu* load_icu(const char** why) noexcept {
    static std::string failure;  // static: the caller raises a Lua error with it
    try {
        // A static whose initialiser throws is initialised again on the next call.
        static const Icu icu = load_icu_functions();
        return &icu;
    } catch (const std::exception& e) {
        try {
            failure = e.what();
        } catch (...) {
            failure.clear();
        }
    }
    *why = failure.empty() ? "cannot load the collation library" : failure.c_str();
    return nullptr;
}

struct Collator {
    const Icu* icu = nullptr;
    UCollator* collator = nullptr;  // opened on the first comparison ICU makes
    int plain = -1;                 // plain_collation_language, once known
};

// Opens the collator for the host's language (ICU's root collation when
// ICU has none for it), or raises naming the operation.
void open_collator(lua_State* L, Collator* c) {
    const char* why = nullptr;
    const Icu* icu = load_icu(&why);
    if (!icu) luaL_error(L, "VoStringUtils.compareUnicodeStrings: %s", why);
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = icu->open(host_of(L).options().language.c_str(), &status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        collator = icu->open("", &status);
    }
    if (U_FAILURE(status))
        luaL_error(L, "VoStringUtils.compareUnicodeStrings: cannot open the ICU collator: %s",
                   icu->error_name(status));
    c->icu = icu;
    c->collator = collator;
}

int str_collator_gc(lua_State* L) {
    auto* c = static_cast<Collator*>(lua_touserdata(L, 1));
    if (c->collator) c->icu->close(c->collator);
    c->collator = nullptr;
    return 0;
}

const char* string_argument(lua_State* L, int arg, size_t* len) {
    if (lua_type(L, arg) != LUA_TSTRING)
        luaL_error(L,
                   "VoStringUtils.compareUnicodeStrings: string expected for argument %d, got %s",
                   arg, luaL_typename(L, arg));
    return lua_tolstring(L, arg, len);
}

int str_compare_unicode_strings(lua_State* L) {
    auto* c = static_cast<Collator*>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t la = 0, lb = 0;
    const char* a = string_argument(L, 1, &la);
    const char* b = string_argument(L, 2, &lb);
    if (c->plain < 0) c->plain = plain_collation_language(host_of(L).options().language) ? 1 : 0;
    if (c->plain) {
        int order = plain_collation_compare(a, la, b, lb);
        if (order != kNotPlain) {
            // identical strings: not before
            lua_pushboolean(L, order < 0);
            return 1;
        }
    }
    if (!c->collator) open_collator(L, c);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = c->icu->strcoll_utf8(c->collator, a, int32_t(la), b, int32_t(lb), &status);
    if (U_FAILURE(status) || r == UCOL_EQUAL) {
        int bytes = std::memcmp(a, b, la < lb ? la : lb);
        lua_pushboolean(L, bytes < 0 || (bytes == 0 && la < lb));
        return 1;
    }
    lua_pushboolean(L, r == UCOL_LESS);
    return 1;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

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
    new (lua_newuserdata(L, sizeof(Collator))) Collator();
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
