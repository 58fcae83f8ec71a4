// The chunk tool accepts only stripped chunks of the stored form and sets
// one line value in every function; its check walks any chunk and refuses
// counts that the chunk's bytes cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chunk.h"

namespace {

using zephyn::chunk::Error;
using zephyn::chunk::check;
using zephyn::chunk::normalise;

// Builds Lua 5.1 chunks field by field.
struct Func {
    std::string source;
    // The two defaults differ from each other and from the values the tests pass in, so an
    // overwritten line field shows up in a byte comparison.
    std::uint32_t line = 7, last_line = 9;
    // 2 is the one vararg flag that normalise accepts for the top-level function, so a default
    // Func passes unchanged.
    int numparams = 0, vararg = 2;
    // These are entry counts only; put_function makes up the entries. Zero in all three, with an
    // empty source, gives the stripped form.
    int lineinfo = 0, locals = 0, upvalue_names = 0;
    std::vector<Func> protos;
};

// Emits the low byte first whatever the host's byte order: 0x0080001E becomes 1E 00 80 00.
void put_int(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_size(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The stored size counts the closing NUL, so "k" takes 8 + 2 bytes. An empty string is a bare size
// of 0 with no NUL, which is what a stripped source name looks like.
void put_string(std::string& out, const std::string& s) {
    if (s.empty()) return put_size(out, 0);
    put_size(out, s.size() + 1);
    out += s;
    out += '\0';
}

// Writes the fields in the order a Lua 5.1 loader reads them. The offsets in the ChunkCheck tests
// are worked out from this layout, so adding or resizing a field here shifts them.
void put_function(std::string& out, const Func& f) {
    put_string(out, f.source);
    put_int(out, f.line);
    put_int(out, f.last_line);
    out += '\0';  // upvalues
    out += static_cast<char>(f.numparams);
    out += static_cast<char>(f.vararg);
    out += '\2';  // max stack
    put_int(out, 1);  // code: one RETURN
    // RETURN with A = 0 and B = 1, which returns no values.
    put_int(out, 0x0080001E);
    // The count must match the four constants below: nil, the boolean true, a number and a string,
    // each led by its type tag.
    put_int(out, 4);  // constants of every kind
    out += '\0';
    out += '\1';
    out += '\1';
    out += '\3';
    // The bit pattern of the double 1.0; put_size serves because a double is also 8 bytes wide.
    put_size(out, 0x3FF0000000000000ull);
    out += '\4';
    put_string(out, "k");
    put_int(out, static_cast<std::uint32_t>(f.protos.size()));
    // Nested functions are written whole, debug lists included, before the parent's own debug
    // lists.
    for (const Func& p : f.protos) put_function(out, p);
    put_int(out, f.lineinfo);
    for (int i = 0; i < f.lineinfo; ++i) put_int(out, 1);
    put_int(out, f.locals);
    for (int i = 0; i < f.locals; ++i) {
        put_string(out, "x");
        put_int(out, 0);
        put_int(out, 1);
    }
    put_int(out, f.upvalue_names);
    for (int i = 0; i < f.upvalue_names; ++i) put_string(out, "u");
}

std::string chunk(const Func& main) {
    // The explicit length keeps zero bytes in the header from ending the string early.
    std::string out(reinterpret_cast<const char*>(zephyn::chunk::kHeader), sizeof zephyn::chunk::kHeader);
    put_function(out, main);
    return out;
}

// Returns the refusal message, or "no error" when normalise succeeds. The output is dropped, so
// the line value 5 has no bearing. An exception of another type passes through and fails the test.
std::string error_of(const std::string& bytes) {
    try {
        normalise(bytes, 5);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Gives two children and one grandchild, so a walk has to handle both siblings and depth. In
// messages these are main/1, main/2 and main/2/1, counted from 1.
Func nested() {
    Func main;
    main.protos.resize(2);
    main.protos[1].protos.resize(1);
    return main;
}

TEST(ChunkTool, SetsOneLineValueInEveryFunction) {
    Func main = nested();
    main.protos[0].line = 3;
    main.protos[1].protos[0].last_line = 40;
    std::string out = normalise(chunk(main), 0x1234567);

    Func expected = nested();
    for (Func* f : {&expected, &expected.protos[0], &expected.protos[1], &expected.protos[1].protos[0]})
        f->line = f->last_line = 0x1234567;
    // Comparing whole chunks also proves that nothing but the line fields changed.
    EXPECT_EQ(out, chunk(expected));
}

TEST(ChunkTool, LineValueIsDerivedFromTheNameAndFitsIn31Bits) {
    EXPECT_EQ(zephyn::chunk::line_value_for("INFO.LUA"), zephyn::chunk::line_value_for("INFO.LUA"));
    EXPECT_NE(zephyn::chunk::line_value_for("INFO.LUA"), zephyn::chunk::line_value_for("ZPTASKS.LUA"));
    for (const char* name : {"", "INFO.LUA", "JSON20100507.LUA", "VOPLUGINMANAGER.LUA"})
        EXPECT_LE(zephyn::chunk::line_value_for(name), 0x7FFFFFFFu) << name;
}

TEST(ChunkTool, RefusesDeviationsNamingTheFunction) {
    struct Case {
        const char* what;
        void (*change)(Func&);
        const char* message;
    };
    // Messages are matched in full. "@x.lua" is reported as 7 bytes because its 6 characters are
    // stored with a NUL.
    const Case cases[] = {
        {"source name", [](Func& f) { f.source = "@x.lua"; }, "function main: source name is not empty (7 bytes)"},
        {"nested line info", [](Func& f) { f.protos[1].protos[0].lineinfo = 2; },
         "function main/2/1: has line info (2 entries)"},
        {"local names", [](Func& f) { f.protos[0].locals = 1; }, "function main/1: has local names (1)"},
        {"upvalue names", [](Func& f) { f.protos[1].upvalue_names = 3; }, "function main/2: has upvalue names (3)"},
        {"fixed parameters", [](Func& f) { f.numparams = 1; }, "function main: top-level function takes 1 fixed parameters"},
        {"not variadic", [](Func& f) { f.vararg = 0; }, "function main: top-level function has vararg flag 0, expected 2"},
        {"old vararg flags", [](Func& f) { f.vararg = 7; }, "function main: top-level function has vararg flag 7, expected 2"},
    };
    for (const Case& c : cases) {
        // A fresh tree for each case keeps one change from hiding the next.
        Func main = nested();
        c.change(main);
        EXPECT_EQ(error_of(chunk(main)), c.message) << c.what;
    }
}

TEST(ChunkTool, NestedFunctionsMayTakeParameters) {
    Func main = nested();
    // The same settings on main are refused; the parameter and vararg rules bind the top-level
    // function alone.
    main.protos[0].numparams = 3;
    main.protos[0].vararg = 0;
    EXPECT_EQ(error_of(chunk(main)), "no error");
}

TEST(ChunkTool, RefusesEveryHeaderDeviation) {
    std::string good = chunk(nested());
    for (std::size_t at = 0; at < 12; ++at) {
        std::string bad = good;
        // Flipping one bit guarantees a byte that differs from the good one, whatever its value.
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        EXPECT_EQ(error_of(bad), "header is not that of a 64-bit little-endian Lua 5.1 chunk") << "offset " << at;
    }
}

TEST(ChunkTool, RefusesBytesAfterTheTopLevelFunction) {
    EXPECT_EQ(error_of(chunk(nested()) + "abc"), "3 bytes follow the end of the top-level function");
}

TEST(ChunkTool, EveryTruncationIsAnError) {
    std::string good = chunk(nested());
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(error_of(good.substr(0, n)), "no error") << "length " << n;
}

std::string check_error(const std::string& bytes) {
    try {
        check(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Byte offset of a count in chunk(f): the function's fixed part is
// 8 (source) + 4 + 4 + 4, then the code count.
constexpr std::size_t kCodeCount = 12 + 8 + 12;

TEST(ChunkCheck, AcceptsChunksWithDebugInformation) {
    Func main = nested();
    main.source = "@module.lua";
    main.lineinfo = 3;
    main.protos[1].locals = 2;
    main.protos[1].protos[0].upvalue_names = 1;
    // normalise would refuse fixed parameters on main, as well as the debug data above; check
    // takes them all.
    main.numparams = 2;
    EXPECT_EQ(check_error(chunk(main)), "no error");
    EXPECT_EQ(check_error(chunk(nested())), "no error");
}

TEST(ChunkCheck, RefusesACountThatTheBytesLeftCannotHold) {
    struct Case {
        const char* what;
        std::size_t offset;  // of the count in chunk(Func{})
        const char* message;
    };
    // chunk(Func{}): code count at 32, one instruction, constants count at
    // 40, 4 constants of 1 + 2 + 9 + 11 bytes, function count at 67, line
    // info count at 71, local count at 75, upvalue name count at 79.
    const Case cases[] = {
        {"code", kCodeCount, "function main: code size 268435457 does not fit the 47 bytes left"},
        {"constants", 40, "function main: constant count 268435460 does not fit the 39 bytes left"},
        {"functions", 67, "function main: function count 268435456 does not fit the 12 bytes left"},
        {"line info", 71, "function main: line info size 268435456 does not fit the 8 bytes left"},
        {"locals", 75, "function main: local count 268435456 does not fit the 4 bytes left"},
        {"upvalue names", 79, "function main: upvalue name count 268435456 does not fit the 0 bytes left"},
    };
    const std::string good = chunk(Func{});
    // The offsets in the table hold only for this exact layout, so the test stops here if the size
    // moves.
    ASSERT_EQ(good.size(), 83u);
    for (const Case& c : cases) {
        std::string bad = good;
        // Counts are stored low byte first, so offset + 3 is the top byte, which is 0 in every
        // good count. The code count 1 thus becomes 268435457.
        bad[c.offset + 3] = '\x10';  // adds 0x10000000 to the count
        EXPECT_EQ(check_error(bad), c.message) << c.what;
        // normalise must give the same message, so an impossible line info count is reported as
        // not fitting rather than as line info being present.
        EXPECT_EQ(error_of(bad), c.message) << c.what;
    }
}

TEST(ChunkCheck, EveryTruncationAndTrailingByteIsAnError) {
    Func main = nested();
    main.source = "@module.lua";
    // The source name and the local make some cuts fall inside debug data, which the stripped
    // chunk in the normalise test lacks.
    main.protos[0].locals = 1;
    const std::string good = chunk(main);
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(check_error(good.substr(0, n)), "no error") << "length " << n;
    EXPECT_EQ(check_error(good + "x"), "1 bytes follow the end of the top-level function");
}

TEST(ChunkCheck, TellsPrecompiledBytesFromSource) {
    // Four bytes are enough to decide; the rest of the header is not needed.
    EXPECT_TRUE(zephyn::chunk::is_precompiled("\033Lua", 4));
    EXPECT_FALSE(zephyn::chunk::is_precompiled("return 1", 8));
    EXPECT_FALSE(zephyn::chunk::is_precompiled("", 0));
}

}  // namespace
