// ZephynSDK.dll loaded as a host loads it: every export reached through
// GetProcAddress and called against a Lua state of the test kernel
// VoKernel.dll (Debian's Lua 5.1 built as a DLL). The kernel's own API is
// used to set up and read back the stack, so each export is checked
// against the real Lua behaviour, not against itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// The exports, typed as the Lua 5.1 API functions and macros they stand for.
struct Bridge {
    const char* (*release)();  // ZpLua_LUA_RELEASE; Lua's headers own the name
    int (*version_num)();      // ZpLua_LUA_VERSION_NUM
    int (*checkstack)(lua_State*, int);
    int (*error)(lua_State*);
    int (*gettop)(lua_State*);
    int (*isboolean)(lua_State*, int);
    int (*isnil)(lua_State*, int);
    int (*isnone)(lua_State*, int);
    int (*isnoneornil)(lua_State*, int);
    int (*isnumber)(lua_State*, int);
    int (*isstring)(lua_State*, int);
    void (*pop)(lua_State*, int);
    void (*pushboolean)(lua_State*, int);
    void (*pushlstring)(lua_State*, const char*, size_t);
    void (*pushnil)(lua_State*);
    void (*pushnumber)(lua_State*, lua_Number);
    void (*pushstring)(lua_State*, const char*);
    int (*rawequal)(lua_State*, int, int);
    void (*settop)(lua_State*, int);
    size_t (*strlen)(lua_State*, int);
    int (*toboolean)(lua_State*, int);
    const char* (*tolstring)(lua_State*, int, size_t*);
    lua_Number (*tonumber)(lua_State*, int);
    const char* (*tostring)(lua_State*, int);
};

// Ordinal table of the library: names in byte order, capitals first.
const std::vector<std::pair<WORD, const char*>> kExports = {
    {1, "ZpLua_LUA_RELEASE"},  {2, "ZpLua_LUA_VERSION_NUM"}, {3, "ZpLua_checkstack"},
    {4, "ZpLua_error"},        {5, "ZpLua_gettop"},          {6, "ZpLua_isboolean"},
    {7, "ZpLua_isnil"},        {8, "ZpLua_isnone"},          {9, "ZpLua_isnoneornil"},
    {10, "ZpLua_isnumber"},    {11, "ZpLua_isstring"},       {12, "ZpLua_pop"},
    {13, "ZpLua_pushboolean"}, {14, "ZpLua_pushlstring"},    {15, "ZpLua_pushnil"},
    {16, "ZpLua_pushnumber"},  {17, "ZpLua_pushstring"},     {18, "ZpLua_rawequal"},
    {19, "ZpLua_settop"},      {20, "ZpLua_strlen"},         {21, "ZpLua_toboolean"},
    {22, "ZpLua_tolstring"},   {23, "ZpLua_tonumber"},       {24, "ZpLua_tostring"},
};

// Loaded on the first call and never freed, so code addresses and texts taken from the library
// stay valid for the whole run. A failed load is remembered too: later calls return the same null
// without a new attempt.
HMODULE library() {
    static HMODULE module = LoadLibraryW(L"ZephynSDK.dll");
    return module;
}

// Nothing here checks that the slot's type fits the export, because GetProcAddress knows only the
// name. A wrong signature in Bridge would still bind and go wrong when called, so the declarations
// there must match the library.
template <class F>
bool bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library(), name)));
    return slot != nullptr;
}

// The bridge with every slot bound, or null if the library or an export is
// missing.
const Bridge* bridge() {
    // The lambda runs once, on the first call, and its outcome is kept, a null included. The
    // Bridge inside it is static as well, so the returned pointer stays valid after the lambda
    // ends.
    static const Bridge* bound = [] () -> const Bridge* {
        static Bridge b;
        // Must come before the binds: GetProcAddress with a null module would search the running
        // program instead of the library.
        if (!library()) return nullptr;
        bool ok = true;
// The bind stands to the left of &&, so the remaining exports are still looked up after one has
// failed. The name is built from the field: ZP_BIND(pop) binds b.pop to "ZpLua_pop".
#define ZP_BIND(fn) ok = bind(b.fn, "ZpLua_" #fn) && ok
        // These two are bound by hand because their field names differ from the names of the
        // exports, so the macro could not build them.
        ok = bind(b.release, "ZpLua_LUA_RELEASE") && ok;
        ok = bind(b.version_num, "ZpLua_LUA_VERSION_NUM") && ok;
        ZP_BIND(checkstack); ZP_BIND(error);
        ZP_BIND(gettop); ZP_BIND(isboolean); ZP_BIND(isnil); ZP_BIND(isnone);
        ZP_BIND(isnoneornil); ZP_BIND(isnumber); ZP_BIND(isstring); ZP_BIND(pop);
        ZP_BIND(pushboolean); ZP_BIND(pushlstring); ZP_BIND(pushnil); ZP_BIND(pushnumber);
        ZP_BIND(pushstring); ZP_BIND(rawequal); ZP_BIND(settop); ZP_BIND(strlen);
        ZP_BIND(toboolean); ZP_BIND(tolstring); ZP_BIND(tonumber); ZP_BIND(tostring);
#undef ZP_BIND
        return ok ? &b : nullptr;
    }();
    return bound;
}

// The module whose image contains the address, or null if it lies in none, as with heap memory.
// The unchanged-refcount flag means the handle is only borrowed, so callers must not free it.
HMODULE module_of(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}

std::wstring folder_of_this_program() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    // Keeps the trailing separator, so callers append a file name directly: C:\t\a.exe gives
    // C:\t\. Without a separator, npos + 1 wraps to 0 and the result is empty.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

// A Lua state of the kernel with the standard libraries, one per test.
// The string keys and values of the table at `index`; a pair of another
// type is recorded under the key "?".
std::map<std::string, std::string> string_pairs(lua_State* L, int index) {
    std::map<std::string, std::string> pairs;
    // The index must be absolute: the key and value pushed during the walk would shift what a
    // negative index refers to. Each round pops only the value, since lua_next needs the key to
    // find the next pair.
    for (lua_pushnil(L); lua_next(L, index); lua_pop(L, 1)) {
        // The types are tested before any lua_tostring, which would turn a number key into a
        // string in place and confuse the following lua_next.
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING)
            pairs[lua_tostring(L, -2)] = lua_tostring(L, -1);
        else
            pairs["?"] = luaL_typename(L, -1);
    }
    return pairs;
}

// VoExports of the manifest's source, toolkit/Info.lua, whose Windows path
// the test command passes in ZEPHYN_INFO_LUA; run on a state of its own.
std::map<std::string, std::string> source_exports(std::string& error) {
    const char* path = std::getenv("ZEPHYN_INFO_LUA");
    if (!path) {
        error = "ZEPHYN_INFO_LUA is not set";
        return {};
    }
    std::map<std::string, std::string> exports;
    lua_State* S = luaL_newstate();
    // The short circuit runs the chunk only if it compiled. Either failure leaves its message on
    // top of the stack, where the next line reads it; success leaves the chunk's single result
    // there.
    if (luaL_loadfile(S, path) != 0 || lua_pcall(S, 0, 1, 0) != 0) {
        error = lua_tostring(S, -1);
    } else if (!lua_istable(S, -1) || (lua_getfield(S, -1, "VoExports"), !lua_istable(S, -1))) {
        error = std::string(path) + ": no VoExports table";
    } else {
        // The top is used as an absolute index: the manifest is at 1 and VoExports at 2, so
        // string_pairs gets 2.
        exports = string_pairs(S, lua_gettop(S));
    }
    // Closing frees every string of the state. The map and the error text hold copies, so both
    // outlive it.
    lua_close(S);
    return exports;
}

// Gives each test the shared bridge and a fresh state, so stack contents and globals cannot leak
// from one test into another. Tests act through zp and verify through the kernel's API on L, or
// the other way round.
class BridgeTest : public testing::Test {
protected:
    void SetUp() override {
        // Checked before the bridge, which is also null when the library did not load; this way
        // the two failures give different messages.
        ASSERT_NE(library(), nullptr) << "LoadLibrary(ZephynSDK.dll) failed with error " << GetLastError();
        ASSERT_NE(bridge(), nullptr) << "an export is missing";
        zp = bridge();
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there may be no state to
        // close.
        if (L) lua_close(L);
    }

    // Runs a chunk and leaves its results on the stack.
    void run(const char* code) {
        // All results are kept, in order, on top of what is already there: "return 1, 2, 3" on an
        // empty stack fills indexes 1 to 3. A failed assertion here leaves only this helper, and
        // the calling test goes on.
        ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1);
    }

    // Borrowed from bridge(), which keeps it for the whole run; only L is owned by the fixture.
    const Bridge* zp = nullptr;
    lua_State* L = nullptr;
};

// ---- Export table ----

TEST(ExportTable, EveryExportIsReachedByNameAndByItsOrdinal) {
    HMODULE module = library();
    ASSERT_NE(module, nullptr) << "LoadLibrary(ZephynSDK.dll) failed with error " << GetLastError();
    for (const auto& [ordinal, name] : kExports) {
        SCOPED_TRACE(name);
        FARPROC by_name = GetProcAddress(module, name);
        // Stops here on a null, since a missing name and a missing ordinal would otherwise compare
        // equal below.
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), by_name) << "ordinal " << ordinal;
        // Code of the library itself, not forwarded to the kernel.
        EXPECT_EQ(module_of(reinterpret_cast<const void*>(by_name)), module);
    }
    // One past the last ordinal in kExports, so an export added at the end is noticed. The name on
    // the next line is checked because lua_pushvalue is a real API function that the library does
    // not offer.
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(25)), nullptr);
    EXPECT_EQ(GetProcAddress(module, "ZpLua_pushvalue"), nullptr);
}

// ---- Constants ----

TEST_F(BridgeTest, ReleaseIsOneStaticTextOfTheLibrary) {
    const char* first = zp->release();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "Lua 5.1.4");
    // Compares addresses, not texts: repeated calls must return the same pointer. The following
    // check places it inside the library's own image, which neither a kernel string nor a heap
    // copy would satisfy.
    EXPECT_EQ(zp->release(), first);
    EXPECT_EQ(module_of(first), library());
}

TEST_F(BridgeTest, VersionNumberIs501) { EXPECT_EQ(zp->version_num(), 501); }

// ---- Stack size ----

TEST_F(BridgeTest, GettopCountsTheValuesOnTheStack) {
    EXPECT_EQ(zp->gettop(L), 0);
    run("return 1, 2, 3");
    EXPECT_EQ(zp->gettop(L), 3);
}

// One call that moves the top, starting from five values, and the top expected afterwards. The
// lambdas capture nothing, which is what lets them convert to the plain function pointer.
struct TopCase {
    const char* name;
    void (*act)(const Bridge&, lua_State*);
    int top;
};

TEST_F(BridgeTest, SettopAndPopSetTheTop) {
    // A negative settop index names the value that becomes the top: with five values, -2 is index
    // 5 - 2 + 1 = 4. Popping n equals settop(-n - 1), so pop 2 is settop(-3) and leaves 3.
    const TopCase cases[] = {
        {"pop 0 leaves the stack", [](const Bridge& b, lua_State* s) { b.pop(s, 0); }, 5},
        {"pop 1", [](const Bridge& b, lua_State* s) { b.pop(s, 1); }, 4},
        {"pop 2", [](const Bridge& b, lua_State* s) { b.pop(s, 2); }, 3},
        {"pop 5 empties", [](const Bridge& b, lua_State* s) { b.pop(s, 5); }, 0},
        {"settop 0", [](const Bridge& b, lua_State* s) { b.settop(s, 0); }, 0},
        {"settop 2", [](const Bridge& b, lua_State* s) { b.settop(s, 2); }, 2},
        {"settop -2", [](const Bridge& b, lua_State* s) { b.settop(s, -2); }, 4},
        {"settop -1 leaves the stack", [](const Bridge& b, lua_State* s) { b.settop(s, -1); }, 5},
        {"settop 7 grows with nils", [](const Bridge& b, lua_State* s) { b.settop(s, 7); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, because run adds its results above existing values
        // and the expected tops count from an empty stack.
        lua_settop(L, 0);
        run("return 1, 2, 3, 4, 5");
        c.act(*zp, L);
        ASSERT_EQ(lua_gettop(L), c.top);
        // What stays below the new top is untouched; what grows is nil.
        for (int i = 1; i <= c.top; ++i) {
            if (i <= 5) {
                EXPECT_EQ(lua_tonumber(L, i), i);
            } else {
                EXPECT_TRUE(lua_isnil(L, i)) << "index " << i;
            }
        }
    }
}

TEST_F(BridgeTest, CheckstackGrowsTheStackOrRefuses) {
    // Must succeed before the pushes below: a fresh state guarantees only LUA_MINSTACK (20) free
    // slots, and pushing beyond the reserved space would overrun the stack.
    ASSERT_EQ(zp->checkstack(L, 100), 1);
    for (int i = 0; i < 100; ++i) lua_pushinteger(L, i);
    EXPECT_EQ(lua_gettop(L), 100);
    // Far above the number of slots Lua 5.1 grants to C code. The refusal is a return value of 0,
    // not a raised error, so no protected call is needed.
    EXPECT_EQ(zp->checkstack(L, 1000000), 0);
}

// ---- Type tests ----

struct TypeCase {
    const char* name;
    int index;
    int isnone, isnoneornil, isnil, isboolean;
};

TEST_F(BridgeTest, TypeTestsGiveZeroOrOneByTheValuesType) {
    run("return nil, false, true, 0, 's', {}, print");
    // An index above the top has no value, which differs from holding nil: index 8 is none and
    // noneornil, but not nil. With seven values, -7 is index 1, so both nil rows must agree.
    const TypeCase cases[] = {
        {"nil", 1, 0, 1, 1, 0},
        {"false", 2, 0, 0, 0, 1},
        {"true", 3, 0, 0, 0, 1},
        {"number 0", 4, 0, 0, 0, 0},
        {"string", 5, 0, 0, 0, 0},
        {"table", 6, 0, 0, 0, 0},
        {"function", 7, 0, 0, 0, 0},
        {"nil by a negative index", -7, 0, 1, 1, 0},
        {"above the top", 8, 1, 1, 0, 0},
        {"far above the top", 20, 1, 1, 0, 0},
        {"globals pseudo-index", LUA_GLOBALSINDEX, 0, 0, 0, 0},
    };
    // The rows rely on exactly seven values: with more, index 8 would no longer be above the top,
    // and -7 would not reach the nil.
    ASSERT_EQ(lua_gettop(L), 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zp->isnone(L, c.index), c.isnone);
        EXPECT_EQ(zp->isnoneornil(L, c.index), c.isnoneornil);
        EXPECT_EQ(zp->isnil(L, c.index), c.isnil);
        EXPECT_EQ(zp->isboolean(L, c.index), c.isboolean);
    }
    // The type tests must neither push nor pop.
    EXPECT_EQ(lua_gettop(L), 7);
}

// ---- Conversions ----

struct ConversionCase {
    const char* name;
    int index;
    int isnumber, isstring, toboolean;
    // Also 0 when the value does not convert, so only isnumber tells the number 0 (index 4) from
    // 'abc' (index 8).
    lua_Number tonumber;
};

TEST_F(BridgeTest, NumberStringAndTruthTestsFollowLuaCoercion) {
    run("return nil, false, true, 0, 42.5, '12', ' 0x10 ', 'abc', '', {}");
    // Only nil, false and a missing value are untrue, so 0 and '' give 1. A number counts as a
    // string and a numeric string as a number; surrounding spaces and a hexadecimal prefix are
    // accepted, hence 16 for ' 0x10 '.
    const ConversionCase cases[] = {
        {"nil", 1, 0, 0, 0, 0},
        {"false", 2, 0, 0, 0, 0},
        {"true", 3, 0, 0, 1, 0},
        {"number 0 is true", 4, 1, 1, 1, 0},
        {"number 42.5", 5, 1, 1, 1, 42.5},
        {"numeric string", 6, 1, 1, 1, 12},
        {"hexadecimal string with spaces", 7, 1, 1, 1, 16},
        {"other string", 8, 0, 1, 1, 0},
        {"empty string is true", 9, 0, 1, 1, 0},
        {"table", 10, 0, 0, 1, 0},
        {"above the top", 11, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zp->isnumber(L, c.index), c.isnumber);
        EXPECT_EQ(zp->isstring(L, c.index), c.isstring);
        EXPECT_EQ(zp->toboolean(L, c.index), c.toboolean);
        // Exact comparison is fine here, as 42.5 and the small whole numbers have exact binary
        // forms.
        EXPECT_EQ(zp->tonumber(L, c.index), c.tonumber);
    }
    // None of them converts the value in place.
    EXPECT_EQ(lua_type(L, 6), LUA_TSTRING);
    EXPECT_EQ(lua_type(L, 5), LUA_TNUMBER);
}

struct TextCase {
    const char* name;
    int index;
    const char* text;  // null: no text
    size_t length;
};

TEST_F(BridgeTest, TolstringGivesTextAndLengthOrNull) {
    run("return 'abc', 42.5, -7, '', {}, nil, true");
    const TextCase cases[] = {
        {"string", 1, "abc", 3},
        {"number", 2, "42.5", 4},
        {"negative integer", 3, "-7", 2},
        {"empty string", 4, "", 0},
        {"table", 5, nullptr, 0},
        {"nil", 6, nullptr, 0},
        {"boolean", 7, nullptr, 0},
        {"above the top", 8, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no case expects, so the rows without text prove that the export
        // writes 0 and does not leave the length alone.
        size_t length = 12345;
        const char* text = zp->tolstring(L, c.index, &length);
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        EXPECT_EQ(length, c.length);
        // A null length pointer is allowed.
        EXPECT_EQ(zp->tolstring(L, c.index, nullptr), text);
    }
    // A number is turned into a string in place, as lua_tolstring does.
    EXPECT_EQ(lua_type(L, 2), LUA_TSTRING);
}

TEST_F(BridgeTest, TostringGivesTheTextOrNull) {
    run("return 'abc', 42.5, {}, nil, false");
    const TextCase cases[] = {
        {"string", 1, "abc", 3},
        {"number", 2, "42.5", 4},
        {"table", 3, nullptr, 0},
        {"nil", 4, nullptr, 0},
        {"boolean", 5, nullptr, 0},
        {"above the top", 6, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = zp->tostring(L, c.index);
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
            // Same address, so the export hands out Lua's own string and no copy. Such a pointer
            // is good only while the value stays in the state.
            EXPECT_EQ(text, lua_tolstring(L, c.index, nullptr)) << "the text lives in the state";
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    EXPECT_EQ(lua_type(L, 2), LUA_TSTRING);
    EXPECT_EQ(lua_gettop(L), 5);
}

// Behaves as lua_objlen of Lua 5.1: bytes for a string, the border for a table and 0 for types
// without a length. The number 12345 is measured as the five characters of its text.
TEST_F(BridgeTest, StrlenIsTheObjectLength) {
    run("return 'abc', {10, 20, 30}, 12345, {}, nil, true");
    // Pushed with an explicit length, since a C string would end at the NUL and count 1 instead of
    // 3. It becomes index 7, above the six values returned by the chunk.
    lua_pushlstring(L, "a\0b", 3);
    const std::pair<int, size_t> cases[] = {
        {1, 3},  // string
        {2, 3},  // array part of a table
        {3, 5},  // number, through its text
        {4, 0},  // empty table
        {5, 0},  // nil
        {6, 0},  // boolean
        {7, 3},  // string with an embedded NUL
    };
    for (const auto& [index, length] : cases) {
        EXPECT_EQ(zp->strlen(L, index), length) << "index " << index;
    }
}

TEST_F(BridgeTest, RawequalIgnoresMetamethodsAndCoercion) {
    run("local mt = { __eq = function() return true end }\n"
        "local a, b = setmetatable({}, mt), setmetatable({}, mt)\n"
        "return a, b, a, 'x', 'x', 1, '1'");
    // Shows that __eq really takes effect for this pair. Without it, the 0 expected for indexes 1
    // and 2 below could merely mean that the metamethod was never usable.
    ASSERT_EQ(lua_equal(L, 1, 2), 1) << "the fixture's tables are equal by __eq";
    const struct {
        int a, b, expected;
    } cases[] = {
        {1, 3, 1},  // the same table
        {1, 2, 0},  // equal only by __eq
        {4, 5, 1},  // equal strings
        {6, 7, 0},  // number and numeric string
        {1, 8, 0},  // above the top
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zp->rawequal(L, c.a, c.b), c.expected) << c.a << " and " << c.b;
    }
}

// ---- Pushing ----

TEST_F(BridgeTest, PushesGiveTheirValueOnTop) {
    // Nothing is popped between the pushes, so the order of the calls fixes the indexes read
    // below: this nil is 1 and the last, empty string is 9.
    zp->pushnil(L);
    zp->pushboolean(L, 0);
    // Any nonzero int must become plain true, read back below as 1 and not as 7.
    zp->pushboolean(L, 7);
    zp->pushnumber(L, -0.5);
    zp->pushnumber(L, 1e300);
    zp->pushstring(L, "hello");
    zp->pushstring(L, nullptr);
    // The length of 4 covers a, NUL, b, NUL, so both the embedded and the final NUL must survive.
    // With length 0, the next call must push an empty string, not nil.
    zp->pushlstring(L, "a\0b\0", 4);
    zp->pushlstring(L, "abc", 0);
    ASSERT_EQ(lua_gettop(L), 9);

    EXPECT_EQ(lua_type(L, 1), LUA_TNIL);
    EXPECT_EQ(lua_type(L, 2), LUA_TBOOLEAN);
    EXPECT_EQ(lua_toboolean(L, 2), 0);
    EXPECT_EQ(lua_type(L, 3), LUA_TBOOLEAN);
    EXPECT_EQ(lua_toboolean(L, 3), 1);
    EXPECT_EQ(lua_type(L, 4), LUA_TNUMBER);
    EXPECT_EQ(lua_tonumber(L, 4), -0.5);
    EXPECT_EQ(lua_tonumber(L, 5), 1e300);

    size_t length = 0;
    const char* text = lua_tolstring(L, 6, &length);
    EXPECT_EQ(std::string(text, length), "hello");
    EXPECT_EQ(lua_type(L, 7), LUA_TNIL) << "a null text pushes nil";
    text = lua_tolstring(L, 8, &length);
    EXPECT_EQ(std::string(text, length), std::string("a\0b\0", 4));
    text = lua_tolstring(L, 9, &length);
    EXPECT_EQ(std::string(text, length), "");
}

TEST_F(BridgeTest, PushedStringsAreCopies) {
    char buffer[] = "first";
    zp->pushstring(L, buffer);
    zp->pushlstring(L, buffer, 3);
    // Overwrites the source after both pushes; the new text has the same five characters and so
    // fits the buffer. If Lua kept the pointer, the checks below would see "other" and "oth".
    std::strcpy(buffer, "other");
    EXPECT_STREQ(lua_tostring(L, 1), "first");
    EXPECT_STREQ(lua_tostring(L, 2), "fir");
}

// ---- Errors ----

const Bridge* g_raise_bridge = nullptr;

// Raises its first argument through the export.
int raise_argument(lua_State* s) {
    lua_settop(s, 1);
    return g_raise_bridge->error(s);
}

TEST_F(BridgeTest, ErrorRaisesTheValueOnTop) {
    g_raise_bridge = zp;

    lua_pushcfunction(L, raise_argument);
    lua_pushstring(L, "boom");
    // The protected call removes the function and its argument and leaves the raised value in
    // their place.
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "boom") << "raised as it is, with no position added";
    lua_settop(L, 0);

    // This table stays at index 1 as the reference. A second reference to it is passed as the
    // argument, and after the call the raised value is at index 2, so the raw comparison tests
    // identity.
    lua_newtable(L);
    lua_pushcfunction(L, raise_argument);
    lua_pushvalue(L, 1);
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(lua_rawequal(L, 1, -1), 1) << "a table is raised as the same table";
    lua_settop(L, 0);

    // Also from Lua, through pcall.
    lua_pushcfunction(L, raise_argument);
    lua_setglobal(L, "raise");
    // Lua's pcall returns false and the raised value, which land at indexes 1 and 2 because the
    // stack was emptied before.
    run("return pcall(raise, 'from Lua')");
    EXPECT_EQ(lua_toboolean(L, 1), 0);
    EXPECT_STREQ(lua_tostring(L, 2), "from Lua");
}

// ---- Loading ----

DWORD run_load_probe(const std::wstring& dll) {
    // Both paths are quoted, so that folders with spaces stay single arguments.
    std::wstring command = L"\"" + folder_of_this_program() + L"load_probe.exe\" \"" + dll + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it; a
    // string literal or c_str() would not do.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start load_probe.exe: error " << GetLastError();
        return static_cast<DWORD>(-1);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    // CreateProcessW returns two handles, and the caller has to close both; closing them does not
    // affect the process.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// The check runs in a process of its own: this one already holds
// VoKernel.dll, which the loader would reuse by name.
TEST(Loading, TheLibraryLoadsOnlyWithAKernel) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps test programs running at the same time out of each other's folder. One
    // left over with the same id is accepted, and the copies below overwrite its files.
    std::wstring folder = std::wstring(temp) + L"zephyn-bridge-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        << GetLastError();
    std::wstring dll = folder + L"ZephynSDK.dll";
    std::wstring kernel = folder + L"VoKernel.dll";
    std::wstring here = folder_of_this_program();

    ASSERT_TRUE(CopyFileW((here + L"ZephynSDK.dll").c_str(), dll.c_str(), FALSE)) << GetLastError();
    // This run must come before the kernel is copied. The DLL file itself exists, so "module not
    // found" here speaks of an import of it that could not be resolved.
    EXPECT_EQ(run_load_probe(dll), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << "alone in a folder";

    ASSERT_TRUE(CopyFileW((here + L"VoKernel.dll").c_str(), kernel.c_str(), FALSE)) << GetLastError();
    EXPECT_EQ(run_load_probe(dll), 0u) << "with the kernel beside it";

    // The files go first, since RemoveDirectoryW removes only an empty folder. The DLL is no
    // longer in use, as run_load_probe waits for the probe to end.
    DeleteFileW(kernel.c_str());
    DeleteFileW(dll.c_str());
    RemoveDirectoryW(folder.c_str());
}

// ---- Resources ----

std::string resource_bytes(const char* name, const char* type) {
    HMODULE module = library();
    HRSRC found = FindResourceA(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

// Width and height from a PNG's header chunk, or 0, 0.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
    // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 for "IHDR" and
    // 4 each for width and height. The size test comes first so that the reads below stay in
    // range.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    // PNG stores integers with the high byte first: 00 00 00 1A is 26. Each char goes through
    // uint8_t, as a negative char would otherwise spread its sign over the higher bits.
    auto be32 = [&](size_t at) {
        return (unsigned(uint8_t(png[at])) << 24) | (unsigned(uint8_t(png[at + 1])) << 16) |
               (unsigned(uint8_t(png[at + 2])) << 8) | unsigned(uint8_t(png[at + 3]));
    };
    return {be32(16), be32(20)};
}

struct ResourceCase {
    const char* name;  // as the library stores it
    const char* type;
    std::vector<std::pair<const char*, const char*>> spellings;  // name, type
    unsigned png_side;  // 0: not an image
};

TEST(Resources, FoundWhateverTheCaseOfNameAndType) {
    ASSERT_NE(library(), nullptr);
    const ResourceCase cases[] = {
        {"INFO.LUA", "LUA", {{"info.lua", "lua"}, {"Info.lua", "LUA"}, {"INFO.LUA", "Lua"}}, 0},
        {"PIM_GREENLIGHT.PNG", "PNG", {{"pim_greenlight.png", "PNG"}, {"Pim_GreenLight.png", "png"}}, 26},
        {"PIM_REDLIGHT.PNG", "PNG", {{"pim_redlight.png", "png"}}, 26},
        {"PIM_GREENLIGHT~2X.PNG", "PNG", {{"pim_greenlight~2x.png", "PNG"}}, 52},
        {"PIM_REDLIGHT~2X.PNG", "PNG", {{"pim_redlight~2x.png", "png"}, {"PIM_REDLIGHT~2x.png", "PNG"}}, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = resource_bytes(c.name, c.type);
        // Without this, a resource that cannot be found would pass the loop below, as every
        // spelling would give the same empty string.
        ASSERT_FALSE(bytes.empty());
        for (const auto& [name, type] : c.spellings) {
            EXPECT_EQ(resource_bytes(name, type), bytes) << name << " under " << type;
        }
        if (c.png_side) {
            EXPECT_EQ(png_size(bytes), std::make_pair(c.png_side, c.png_side));
        }
    }
    // Guards against a lookup that succeeds for anything: an unknown name must fail, and so must a
    // known name under the wrong type.
    EXPECT_EQ(FindResourceA(library(), "PIM_BLUELIGHT.PNG", "PNG"), nullptr);
    EXPECT_EQ(FindResourceA(library(), "INFO.LUA", "PNG"), nullptr);
}

TEST_F(BridgeTest, ManifestChunkRunsInTheKernel) {
    std::string chunk = resource_bytes("INFO.LUA", "LUA");
    ASSERT_FALSE(chunk.empty());
    // The leading "=" makes Lua use the rest as the chunk's name in messages, instead of quoting
    // the source text.
    ASSERT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=INFO.LUA"), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_type(L, 1), LUA_TTABLE);
    // stack: manifest

    int keys = 0;
    // Counts the manifest's keys, so one added beyond the three read below fails the test.
    for (lua_pushnil(L); lua_next(L, 1); lua_pop(L, 1)) ++keys;
    EXPECT_EQ(keys, 3);

    lua_getfield(L, 1, "VoToolkitIdentifier");
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
    EXPECT_STREQ(lua_tostring(L, -1), "com.tavix.vo.sdk");
    lua_pop(L, 1);

    lua_getfield(L, 1, "VERSION");
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    // stack: manifest, VERSION
    const std::pair<const char*, lua_Number> version[] = {
        {"major", 7}, {"minor", 0}, {"revision", 1}, {"build", 1142117}};
    for (const auto& [field, value] : version) {
        lua_getfield(L, 2, field);
        EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER) << field;
        EXPECT_EQ(lua_tonumber(L, -1), value) << field;
        // Brings the stack back to manifest and VERSION, so that index 2 still means VERSION in
        // the next round.
        lua_pop(L, 1);
    }
    // Removes VERSION so that VoExports takes index 2, the index given to string_pairs below.
    lua_pop(L, 1);

    lua_getfield(L, 1, "VoExports");
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    // stack: manifest, VoExports
    std::string error;
    const std::map<std::string, std::string> expected = source_exports(error);
    // Checked before the comparison, so that a source that cannot be read is reported by its own
    // message and not as a difference between the maps.
    ASSERT_EQ(error, "");
    // Both sides pass through string_pairs, so the embedded manifest must have exactly the
    // source's pairs: a missing, extra or changed entry fails.
    EXPECT_EQ(string_pairs(L, 2), expected);
}

}  // namespace
