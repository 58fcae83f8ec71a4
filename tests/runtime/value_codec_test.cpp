// The value text: exact round trips, canonical output, malformed texts and
// values that cannot be kept.
#include "runtime/value_codec.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Deep equality that tells -0 from 0 and takes nan as equal to itself.
const char kSamePath[] = ZEPHYN_FIXTURES "/value_codec/same.lua";

// Runs as a Lua C function so that call() can invoke it through lua_pcall and receive a refusal as
// an error message instead of a result. The inner block ends the life of the std::string before
// the function returns to Lua, which by then holds its own copy of the text.
int encode_top(lua_State* L) {
    {
        std::string text = zephyn::encode_value(L, 1, "op");
        lua_pushlstring(L, text.data(), text.size());
    }
    return 1;
}

// No C++ object may be alive here when the decoder raises (longjmp).
int decode_top(lua_State* L) {
    // The pointer from lua_tolstring stays valid during decoding because the string remains at
    // index 1, where Lua cannot collect it.
    size_t len;
    const char* text = lua_tolstring(L, 1, &len);
    zephyn::push_decoded_value(L, text, len, "op");
    return 1;
}

// Gives each test its own Lua state with the comparison function in the global `same`. The helpers
// share one stack rule: a successful call() or decode() leaves exactly one value on top, which the
// caller must pop or hand to top_equals(), while a failed one leaves nothing.
class ValueCodec : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        // The script must return the comparison function, which stays on top for lua_setglobal to
        // take. A fatal failure here makes GoogleTest skip the test body, so no test runs without
        // `same`.
        ASSERT_EQ(luaL_dofile(L, kSamePath), 0) << lua_tostring(L, -1);
        lua_setglobal(L, "same");
    }
    void TearDown() override { lua_close(L); }

    // Pushes the value of a Lua expression.
    void push_expression(const std::string& expression) {
        ASSERT_EQ(luaL_dostring(L, ("return " + expression).c_str()), 0) << lua_tostring(L, -1);
    }

    // Runs f with the value on top; returns its text result or error message
    // and whether it succeeded. The stack is left as it was before the value.
    bool call(lua_CFunction f, std::string& result) {
        // Discounts the value itself: with only the value on the stack, the top is 1 and `before`
        // is 0, so the height must end at 1 after success and 0 after an error.
        int before = lua_gettop(L) - 1;
        lua_pushcfunction(L, f);
        // lua_pcall expects the function below its argument, but the value was pushed first.
        lua_insert(L, -2);
        bool ok = lua_pcall(L, 1, 1, 0) == 0;
        // Reading up to the first zero byte loses nothing of an encoded text, since the encoder
        // writes a zero byte as \x00. An error that is not a string becomes "".
        result = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        if (!ok) lua_pop(L, 1);
        EXPECT_EQ(lua_gettop(L), before + (ok ? 1 : 0));
        return ok;
    }

    // Returns the canonical text on success and the error message on failure, so the tests of
    // refusals use it too, with expect_ok set to false.
    std::string encode_expression(const std::string& expression, bool expect_ok = true) {
        push_expression(expression);
        std::string result;
        bool ok = call(encode_top, result);
        EXPECT_EQ(ok, expect_ok) << expression << " -> " << result;
        if (ok) lua_pop(L, 1);
        return result;
    }

    // Decodes `text` and leaves the value on the stack.
    bool decode(const std::string& text, std::string& error) {
        lua_pushlstring(L, text.data(), text.size());
        lua_pushcfunction(L, decode_top);
        lua_insert(L, -2);
        if (lua_pcall(L, 1, 1, 0) == 0) return true;
        // Copied before the pop, because Lua may free the message once it is off the stack.
        error = lua_tostring(L, -1);
        lua_pop(L, 1);
        return false;
    }

    // Whether the value on top equals the value of `expression`; pops it.
    bool top_equals(const std::string& expression) {
        // The stack goes from value to same, value, then to same, value, expected; the call
        // replaces all three with one boolean.
        lua_getglobal(L, "same");
        lua_insert(L, -2);
        push_expression(expression);
        lua_call(L, 2, 1);
        bool same = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return same;
    }

    lua_State* L = nullptr;
};

struct RoundTrip {
    const char* expression;  // Lua
    const char* text;        // its canonical text
};

// A table's text starts with its unbroken run from index 1, written without keys, so {1, 2, [4] =
// 4} keeps only the 4 as a key. The other numeric keys follow in ascending order, then the strings
// in byte order: a, "a b", b. String keys that are not plain names, or that spell a value such as
// inf or nil, are quoted. Bytes that are not well-formed UTF-8 become \x escapes one by one,
// including the three of an encoded surrogate. 2^53 + 1 shows a double's rounding, not a loss in
// the codec.
const RoundTrip kRoundTrips[] = {
    {"nil", "nil"},
    {"true", "true"},
    {"false", "false"},
    {"0", "0"},
    {"-0", "-0"},
    {"0.1", "0.1"},
    {"1/3", "0.3333333333333333"},
    {"-1.5", "-1.5"},
    {"2^53 + 1", "9007199254740992"},
    {"2^63", "9223372036854775808"},
    {"1e300 * 10", "1e+301"},
    {"5e-324", "5e-324"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"1/0", "inf"},
    {"-1/0", "-inf"},
    {"0/0", "nan"},
    {"''", "\"\""},
    {"'say \"hi\"\\\\'", "\"say \\\"hi\\\"\\\\\""},
    {"'a\\nb\\rc\\td'", "\"a\\nb\\rc\\td\""},
    {"'\\0\\1\\31\\127'", "\"\\x00\\x01\\x1f\\x7f\""},
    {"'h\\195\\169llo \\226\\130\\172'", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // UTF-8 stays
    {"'\\255\\192\\128 \\237\\160\\128'", "\"\\xff\\xc0\\x80 \\xed\\xa0\\x80\""},  // not UTF-8
    {"{}", "{}"},
    {"{1, 'two', false}", "{1,\"two\",false}"},
    {"{1, 2, [4] = 4}", "{1,2,[4]=4}"},
    {"{b = 1, a = 2, ['a b'] = 3, [10] = 4, [-1.5] = 5, [0] = 6}",
     "{[-1.5]=5,[0]=6,[10]=4,a=2,[\"a b\"]=3,b=1}"},
    {"{['true'] = 1, ['nil'] = 2, inf = 3, ['1'] = 4, _x9 = 5}",
     "{[\"1\"]=4,_x9=5,[\"inf\"]=3,[\"nil\"]=2,[\"true\"]=1}"},
    {"{[1/0] = 'big'}", "{[inf]=\"big\"}"},
    {"{answer = {status = 'kill', list = {1, {x = 0.5}}}}",
     "{answer={list={1,{x=0.5}},status=\"kill\"}}"},
    {"(function() local s = {1} return {s, s} end)()", "{{1},{1}}"},  // shared, not cyclic
};

TEST_F(ValueCodec, EncodesCanonicallyAndDecodesExactly) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(encode_expression(c.expression), c.text);
        std::string error;
        // Fatal on failure, because top_equals() needs the decoded value on the stack.
        ASSERT_TRUE(decode(c.text, error)) << error;
        EXPECT_TRUE(top_equals(c.expression));
    }
}

// One string holds the bytes 0 to 255, so quotes, backslash, control bytes and stray high bytes
// meet in a single round trip. It begins with a zero byte, hence the explicit lengths on the way
// in and out.
TEST_F(ValueCodec, StringsKeepEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    lua_pushlstring(L, all.data(), all.size());
    std::string text;
    ASSERT_TRUE(call(encode_top, text)) << text;
    lua_pop(L, 1);
    std::string error;
    ASSERT_TRUE(decode(text, error)) << error;
    size_t len;
    const char* back = lua_tolstring(L, -1, &len);
    EXPECT_EQ(std::string(back, len), all);
    lua_pop(L, 1);
}

// The decoder accepts more than the encoder writes. Items without a key count on their own, so in
// {a=1,2,3} the 2 gets index 1 although a named key precedes it, and [2.0] is the same key as [2].
TEST_F(ValueCodec, DecodesOtherSpellings) {
    const RoundTrip cases[] = {
        {"{a = 1, b = {}}", " \t{ a = 1 ,\n [ \"b\" ] = { } }\r\n"},
        {"{2, a = 1, 3}", "{a=1,2,3}"},
        {"{[2] = 'x'}", "{[2.0]=\"x\"}"},
        {"1000", "1E3"},
        {"0.5", ".5"},
        {"-1/0", "-inf"},
        {"'A'", "\"\\x41\""},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        ASSERT_TRUE(decode(c.text, error)) << error;
        EXPECT_TRUE(top_equals(c.expression));
    }
}

// Positions count from 1. An unclosed table or string is reported where it opens, a repeated key
// where it occurs again: in {a=1,a=2} that is position 6. In {1,[1]=2} the first item already
// holds key 1, so the explicit one is the repeat.
TEST_F(ValueCodec, RejectsMalformedTexts) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "op: malformed value text at position 1 (a value expected)"},
        {"   ", "op: malformed value text at position 4 (a value expected)"},
        {"{", "op: malformed value text at position 1 (unclosed '{')"},
        {"{1,{2}", "op: malformed value text at position 1 (unclosed '{')"},
        {"{1,}", "op: malformed value text at position 4 (unexpected character '}')"},
        {"{1 2}", "op: malformed value text at position 4 (',' or '}' expected)"},
        {"{[1] 2}", "op: malformed value text at position 6 ('=' expected)"},
        {"{[1=2}", "op: malformed value text at position 4 (']' expected)"},
        {"{[true]=1}", "op: malformed value text at position 3 (a key expected)"},
        {"{[-nan]=1}", "op: malformed value text at position 2 (nan key)"},
        {"{a=1,a=2}", "op: malformed value text at position 6 (repeated key)"},
        {"{1,[1]=2}", "op: malformed value text at position 4 (repeated key)"},
        {"{nil}", "op: malformed value text at position 2 (nil inside a table)"},
        {"{a=nil}", "op: malformed value text at position 4 (nil inside a table)"},
        {"{a}", "op: malformed value text at position 2 (unknown word 'a')"},
        {"\"abc", "op: malformed value text at position 1 (unterminated string)"},
        {"\"abc\\", "op: malformed value text at position 1 (unterminated string)"},
        {"\"a\\qb\"", "op: malformed value text at position 3 (unknown escape)"},
        {"\"\\x4\"", "op: malformed value text at position 2 (bad \\x escape)"},
        {"1 2", "op: malformed value text at position 3 (unexpected text after the value)"},
        {"print(1)", "op: malformed value text at position 1 (unknown word 'print')"},
        {"os.exit()", "op: malformed value text at position 1 (unknown word 'os')"},
        {"0x10", "op: malformed value text at position 1 (malformed number)"},
        {"1e", "op: malformed value text at position 1 (malformed number)"},
        {"-", "op: malformed value text at position 1 (malformed number)"},
        {"-infinity", "op: malformed value text at position 1 (malformed number)"},
        {"1e999", "op: malformed value text at position 1 (number out of range)"},
        {"'x'", "op: malformed value text at position 1 (unexpected character ''')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int before = lua_gettop(L);
        std::string error;
        ASSERT_FALSE(decode(c.text, error));
        EXPECT_EQ(error, c.error);
        // A failure deep inside a table must not leave half-built values behind.
        EXPECT_EQ(lua_gettop(L), before);
    }
}

TEST_F(ValueCodec, LimitsNestingTo100Tables) {
    std::string ok = std::string(100, '{') + std::string(100, '}');
    std::string error;
    ASSERT_TRUE(decode(ok, error)) << error;
    lua_pop(L, 1);

    // The 101st brace opens the first table beyond the limit, hence position 101.
    std::string deep = std::string(101, '{') + std::string(101, '}');
    ASSERT_FALSE(decode(deep, error));
    EXPECT_EQ(error, "op: malformed value text at position 101 (tables nested deeper than 100 levels)");

    // A text far deeper than the limit fails the same way, without
    // exhausting the C stack.
    std::string abyss(1000000, '{');
    ASSERT_FALSE(decode(abyss, error));
    EXPECT_EQ(error, "op: malformed value text at position 101 (tables nested deeper than 100 levels)");

    // The function starts with one table and wraps it n - 1 times, so n is the number of levels.
    // With 100 the text equals `ok`; with 101 the innermost table lies 100 index steps below the
    // root, which the path spells out.
    const char* nest = "(function(n) local t = {} for i = 2, n do t = {t} end return t end)";
    EXPECT_EQ(encode_expression(std::string(nest) + "(100)"), ok);
    std::string path = "value";
    for (int i = 0; i < 100; ++i) path += "[1]";
    EXPECT_EQ(encode_expression(std::string(nest) + "(101)", false),
              "op: cannot keep tables nested deeper than 100 levels at " + path);
}

// The path in a message reads like Lua indexing: .a for names, [2] for positions, ["a b"] for
// other strings. A bad key is reported at the table that holds it, a cycle at the place where the
// table turns up again inside itself. A metatable is refused even when it is empty.
TEST_F(ValueCodec, RefusesValuesThatCannotBeKept) {
    const struct {
        const char* expression;
        const char* error;
    } cases[] = {
        {"print", "op: cannot keep a function at value"},
        {"{a = {f = print}}", "op: cannot keep a function at value.a.f"},
        {"{1, {coroutine.create(function() end)}}", "op: cannot keep a thread at value[2][1]"},
        {"{['a b'] = io.stdout}", "op: cannot keep a userdata at value[\"a b\"]"},
        {"{[2.5] = {newproxy()}}", "op: cannot keep a userdata at value[2.5][1]"},
        {"{x = {[true] = 1}}", "op: cannot keep a key of type boolean at value.x"},
        {"{[{}] = 1}", "op: cannot keep a key of type table at value"},
        {"(function() local t = {} t.self = t return t end)()",
         "op: cannot keep a table that contains itself at value.self"},
        {"(function() local t = {a = {}} t.a.b = {t} return t end)()",
         "op: cannot keep a table that contains itself at value.a.b[1]"},
        {"{list = setmetatable({}, {})}", "op: cannot keep a table with a metatable at value.list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(encode_expression(c.expression, false), c.error);
    }
}

}  // namespace
