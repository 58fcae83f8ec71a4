// Checks of the built ZephynSDK.dll as a file: its exports, imports and
// bridge code, its resources, version block, application manifest, icons
// and script chunks, and the toolkit manifest that its INFO.LUA returns.
//
// The library is named by the first argument that is not a GoogleTest flag,
// or by the environment variable ZEPHYN_DLL.

#include "pe/pe_image.h"
#include "pe/pe_version.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zephyn::pe::ByteView;
using zephyn::pe::Image;
using zephyn::pe::Resource;
using zephyn::pe::ResourceId;
using Bytes = std::vector<std::uint8_t>;

// Set in main before the tests run. If it stays empty, SetUpTestSuite records an error and the
// Package tests fail with it rather than being skipped.
std::string g_dll_path;

std::string upper(std::string s) {
    // toupper and tolower take values of unsigned char; a plain char above 127 may be negative,
    // which is undefined for them.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// ---- what the library holds

// The bridge's exports with their ordinals.
const std::vector<std::string> kExports = {
    "ZpLua_LUA_RELEASE", "ZpLua_LUA_VERSION_NUM", "ZpLua_checkstack", "ZpLua_error",       "ZpLua_gettop",
    "ZpLua_isboolean",   "ZpLua_isnil",           "ZpLua_isnone",     "ZpLua_isnoneornil", "ZpLua_isnumber",
    "ZpLua_isstring",    "ZpLua_pop",             "ZpLua_pushboolean", "ZpLua_pushlstring", "ZpLua_pushnil",
    "ZpLua_pushnumber",  "ZpLua_pushstring",      "ZpLua_rawequal",   "ZpLua_settop",      "ZpLua_strlen",
    "ZpLua_toboolean",   "ZpLua_tolstring",       "ZpLua_tonumber",   "ZpLua_tostring",
};

// The complete import list from VoKernel.dll: the functions that kForwarders jump to, lua_settop
// and lua_tolstring being used twice, and lua_type for the type tests of kOwnCode. Its order is
// free, since the import test sorts both sides.
const std::vector<std::string> kKernelFunctions = {
    "lua_gettop",    "lua_settop",     "lua_checkstack",  "lua_isnumber",   "lua_isstring",   "lua_type",
    "lua_rawequal",  "lua_tonumber",   "lua_toboolean",   "lua_tolstring",  "lua_objlen",     "lua_pushnil",
    "lua_pushnumber", "lua_pushlstring", "lua_pushstring", "lua_pushboolean", "lua_error",
};

// Exports that go straight on to a kernel function: the kernel function
// and the instructions that may set up its arguments before the jump.
struct Forwarder {
    std::string export_name;
    std::string kernel_function;
    // Alternatives, not a sequence: the code must begin with one of them, and the jump must follow
    // directly.
    std::vector<Bytes> setups;  // empty: the jump comes first
};

// Where no setup is listed, the arguments already lie in the registers the kernel function
// expects, so a plain jump hands them on. ZpLua_pop turns its count n in edx into the index for
// lua_settop; since -n-1 equals the bitwise complement of n, n = 1 becomes -2 and removes one
// value. ZpLua_tostring has no length argument, so it must clear r8, the third argument, before it
// jumps to lua_tolstring.
const std::vector<Forwarder> kForwarders = {
    {"ZpLua_checkstack", "lua_checkstack", {}},
    {"ZpLua_error", "lua_error", {}},
    {"ZpLua_gettop", "lua_gettop", {}},
    {"ZpLua_isnumber", "lua_isnumber", {}},
    {"ZpLua_isstring", "lua_isstring", {}},
    // not edx, or xor edx, -1: the index -n-1
    {"ZpLua_pop", "lua_settop", {{0xF7, 0xD2}, {0x83, 0xF2, 0xFF}}},
    {"ZpLua_pushboolean", "lua_pushboolean", {}},
    {"ZpLua_pushlstring", "lua_pushlstring", {}},
    {"ZpLua_pushnil", "lua_pushnil", {}},
    {"ZpLua_pushnumber", "lua_pushnumber", {}},
    {"ZpLua_pushstring", "lua_pushstring", {}},
    {"ZpLua_rawequal", "lua_rawequal", {}},
    {"ZpLua_settop", "lua_settop", {}},
    {"ZpLua_strlen", "lua_objlen", {}},
    {"ZpLua_toboolean", "lua_toboolean", {}},
    {"ZpLua_tolstring", "lua_tolstring", {}},
    {"ZpLua_tonumber", "lua_tonumber", {}},
    // a null length pointer in r8: xor r8d, r8d / xor r8, r8 / mov r8d, 0
    {"ZpLua_tostring", "lua_tolstring", {{0x45, 0x31, 0xC0}, {0x4D, 0x31, 0xC0}, {0x41, 0xB8, 0, 0, 0, 0}}},
};

// Exports with code of their own, and the only kernel function each may
// reach ("" for none).
const std::vector<std::pair<std::string, std::string>> kOwnCode = {
    {"ZpLua_LUA_RELEASE", ""}, {"ZpLua_LUA_VERSION_NUM", ""}, {"ZpLua_isboolean", "lua_type"},
    {"ZpLua_isnil", "lua_type"}, {"ZpLua_isnone", "lua_type"}, {"ZpLua_isnoneornil", "lua_type"},
};

// The modules the toolkit uses but does not export.
const std::vector<std::string> kInternalModules = {
    "PluginListView", "PluginManagerStatusSection", "PluginManagerDiagnosticsSection", "JSON20100507"};

// Module name -> chunk file of every exported module, as VoExports of the
// manifest's source (toolkit/Info.lua) names them. Throws
// std::runtime_error when the source does not run or has no such table.
const std::map<std::string, std::string>& exported_modules() {
    // The lambda runs on the first call and its map is kept for later ones. When it throws, the
    // map stays unset, and the next call runs the source again.
    static const std::map<std::string, std::string> modules = [] {
        std::map<std::string, std::string> found;
        lua_State* L = luaL_newstate();
        if (!L) throw std::runtime_error("cannot make a Lua state");
        // Faults are collected here and thrown after lua_close, so that the state is freed on
        // those paths too.
        std::string error;
        // No libraries are opened, so the source has to build its table without library functions.
        if (luaL_loadfile(L, ZEPHYN_INFO_LUA) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            error = lua_tostring(L, -1);
        } else if (!lua_istable(L, -1) || (lua_getfield(L, -1, "VoExports"), !lua_istable(L, -1))) {
            error = std::string(ZEPHYN_INFO_LUA) + ": no VoExports table";
        } else {
            // lua_next needs the key left on the stack, so the step pops the value alone. The
            // types are tested before lua_tostring because it would turn a number key into a
            // string in place and upset the traversal.
            for (lua_pushnil(L); lua_next(L, -2) != 0; lua_pop(L, 1)) {
                if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING)
                    found[lua_tostring(L, -2)] = lua_tostring(L, -1);
                else
                    error = std::string(ZEPHYN_INFO_LUA) + ": VoExports holds a non-string entry";
            }
        }
        lua_close(L);
        if (!error.empty()) throw std::runtime_error(error);
        return found;
    }();
    return modules;
}

struct Icon {
    std::string name;
    std::uint32_t size;
};

const std::vector<Icon> kIcons = {
    {"PIM_GREENLIGHT.PNG", 26},    {"PIM_GREYLIGHT.PNG", 26},    {"PIM_YELLOWLIGHT.PNG", 26},
    {"PIM_REDLIGHT.PNG", 26},      {"PIM_GREENLIGHT~2X.PNG", 52}, {"PIM_GREYLIGHT~2X.PNG", 52},
    {"PIM_YELLOWLIGHT~2X.PNG", 52}, {"PIM_REDLIGHT~2X.PNG", 52},
};

const std::string kInfoChunk = "INFO.LUA";

// Resource names of the module chunks.
std::vector<std::string> module_chunks() {
    // Exported modules take the name of their chunk file, internal ones their module name plus
    // .LUA, both in capitals: PluginListView gives PLUGINLISTVIEW.LUA. An unusable
    // toolkit/Info.lua throws from here through exported_modules.
    std::vector<std::string> names;
    for (const auto& [module, file] : exported_modules()) names.push_back(upper(file));
    for (const std::string& module : kInternalModules) names.push_back(upper(module) + ".LUA");
    return names;
}

// ---- the library under test

class Package : public testing::Test {
protected:
    // GoogleTest calls this once for each suite name, and the aliases below make several suites of
    // this class. The first call loads the file; later ones find the image or the recorded error
    // and return, so a broken library is not read again and again.
    static void SetUpTestSuite() {
        if (image_ || !error_.empty()) return;
        if (g_dll_path.empty()) {
            error_ = "no library given: set ZEPHYN_DLL or pass the path of ZephynSDK.dll";
            return;
        }
        try {
            image_ = std::make_unique<Image>(Image::load(g_dll_path));
        } catch (const zephyn::pe::Error& e) {
            error_ = e.what();
        }
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies may
        // use image() without a check.
        if (!image_) GTEST_FAIL() << error_;
    }

    static const Image& image() { return *image_; }

    static const Resource* chunk(const std::string& name) { return image_->find("LUA", name); }

    // The module chunks that the library does not hold yet.
    static std::vector<std::string> missing_module_chunks() {
        std::vector<std::string> missing;
        for (const std::string& name : module_chunks())
            if (!chunk(name)) missing.push_back(name);
        return missing;
    }

    // Fails a test that counts the module chunks when the library lacks one
    // of the exports of toolkit/Info.lua or of the internal modules.
    static void require_module_chunks(const std::vector<std::string>& missing) {
        // Not fatal, so the other checks in the calling test still count. Several tests call it so
        // that a library with missing chunks cannot pass on the chunks it has.
        if (!missing.empty()) ADD_FAILURE() << "module chunks missing from the library: " << join(missing);
    }

private:
    // Shared by the suites and kept until the process ends. After SetUpTestSuite either image_ or
    // error_ is set.
    static inline std::unique_ptr<Image> image_;
    static inline std::string error_;
};

// ---- image and exports

using PackageImage = Package;

TEST_F(PackageImage, IsA64BitDll) {
    EXPECT_EQ(image().headers().machine, zephyn::pe::kMachineAmd64);
    EXPECT_TRUE(image().headers().characteristics & zephyn::pe::kCharacteristicDll);
}

using PackageExports = Package;

TEST_F(PackageExports, NamesTheLibraryWithOrdinalBaseOne) {
    const auto& ex = image().exports();
    ASSERT_TRUE(ex.present);
    EXPECT_EQ(ex.dll_name, "ZephynSDK.dll");
    EXPECT_EQ(ex.ordinal_base, 1u);
    // Both counts match the 24 names of kExports; a function exported by ordinal alone would raise
    // the first without the second.
    EXPECT_EQ(ex.function_count, 24u);
    EXPECT_EQ(ex.name_count, 24u);
}

TEST_F(PackageExports, ExportsTheBridgeByNameInByteOrder) {
    // The ordinals are the byte order of the names, capitals first.
    std::vector<std::string> sorted = kExports;
    // strcmp compares bytes, so capitals sort before small letters: ZpLua_LUA_RELEASE comes ahead
    // of ZpLua_checkstack.
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    // Checks the table itself first, because the loop below takes a name's place in it as its
    // ordinal.
    ASSERT_EQ(sorted, kExports);

    const auto& functions = image().exports().functions;
    ASSERT_EQ(functions.size(), kExports.size());
    for (std::size_t i = 0; i < kExports.size(); ++i) {
        SCOPED_TRACE(kExports[i]);
        EXPECT_EQ(functions[i].name, kExports[i]);
        EXPECT_EQ(functions[i].ordinal, i + 1);
        EXPECT_FALSE(functions[i].forwarded) << functions[i].forward_target;
        const auto* section = image().section_at(functions[i].rva);
        ASSERT_NE(section, nullptr);
        EXPECT_TRUE(section->characteristics & 0x20000000) << "not in executable code: " << section->name;
    }
}

// ---- imports

using PackageImports = Package;

TEST_F(PackageImports, ImportsTheSeventeenKernelFunctionsByName) {
    const auto* kernel = image().find_import("VoKernel.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->name, "VoKernel.dll");
    std::vector<std::string> names;
    for (const auto& f : kernel->functions) {
        EXPECT_FALSE(f.by_ordinal) << "by ordinal " << f.ordinal;
        if (!f.by_ordinal) names.push_back(f.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kKernelFunctions;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(PackageImports, ImportsOtherwiseOnlyFromTheSystemAndTheCRuntime) {
    const std::set<std::string> allowed = {"vokernel.dll", "kernel32.dll", "msvcrt.dll"};
    std::map<std::string, int> seen;
    for (const auto& dll : image().imports()) {
        const std::string name = lower(dll.name);
        // Counts under the lower-case name, so one DLL listed twice in different spellings shows
        // up as 2.
        ++seen[name];
        // rfind with start 0 can match at the beginning alone, which makes it a prefix test.
        EXPECT_TRUE(allowed.count(name) || name.rfind("api-ms-win-crt-", 0) == 0) << "imports from " << dll.name;
    }
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << " imported " << count << " times";
    const auto* kernel32 = image().find_import("KERNEL32.dll");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_NE(kernel32->find("DisableThreadLibraryCalls"), nullptr);
}

// ---- bridge code

// A rip-relative indirect call or jump (optionally REX.W-prefixed, as
// compilers write tail jumps for the Windows unwinder) at `at`.
struct Indirect {
    std::size_t length = 0;
    bool is_jump = false;
    std::uint32_t target = 0;  // RVA of the pointer it goes through
};

// Recognises FF 15 (call) and FF 25 (jump), with or without a leading 48, followed by a 32-bit
// displacement. Gives nullopt for other bytes and when fewer than six bytes are left after the
// prefix.
std::optional<Indirect> indirect_at(const ByteView& code, std::uint32_t rva, std::size_t at) {
    std::size_t i = at;
    if (i < code.size && code[i] == 0x48) ++i;
    if (i + 6 > code.size || code[i] != 0xFF || (code[i + 1] != 0x15 && code[i + 1] != 0x25)) return std::nullopt;
    Indirect ins;
    ins.is_jump = code[i + 1] == 0x25;
    ins.length = i + 6 - at;
    const std::int32_t displacement = std::int32_t(std::uint32_t(code[i + 2]) | std::uint32_t(code[i + 3]) << 8 |
                                                   std::uint32_t(code[i + 4]) << 16 | std::uint32_t(code[i + 5]) << 24);
    // The displacement is signed and counts from the end of the instruction. A six-byte jump at
    // RVA 0x1000 with displacement 0x2000 goes through the pointer at 0x3006.
    ins.target = std::uint32_t(rva + at + ins.length + std::int64_t(displacement));
    return ins;
}

// The code of an export: up to the next export, and at most 128 bytes.
ByteView export_code(const Image& image, std::uint32_t rva) {
    ByteView code = image.view_to_end(rva);
    // The exports are ordered by name, not by address, so the loop looks through them all for the
    // nearest start above rva. With rva 0x1000 and the next export at 0x1010 the view shrinks to
    // 16 bytes; code of other functions between the exports may still be inside it.
    std::uint64_t end = std::uint64_t(rva) + std::min<std::size_t>(code.size, 128);
    for (const auto& e : image.exports().functions)
        if (e.rva > rva) end = std::min<std::uint64_t>(end, e.rva);
    code.size = std::size_t(end - rva);
    return code;
}

std::uint32_t slot_of(const Image& image, const std::string& kernel_function) {
    const auto* kernel = image.find_import("VoKernel.dll");
    const auto* f = kernel ? kernel->find(kernel_function) : nullptr;
    return f ? f->iat_rva : 0;
}

using PackageBridgeCode = Package;

// What is wrong with a forwarder's code, or "".
std::string forwarder_fault(const Image& image, const Forwarder& fw) {
    // The checks run from the export to the slot and stop at the first fault, so a later one can
    // rely on the earlier: without an import entry there would be no slot to compare with.
    const auto* e = image.exports().find(fw.export_name);
    if (!e) return "not exported";
    const std::uint32_t slot = slot_of(image, fw.kernel_function);
    if (!slot) return fw.kernel_function + " not imported";
    const ByteView code = export_code(image, e->rva);
    std::size_t at = 0;
    if (!fw.setups.empty()) {
        // Takes the first alternative that the code begins with; the size test keeps std::equal
        // inside the view. For ZpLua_pop, F7 D2 puts the jump at offset 2 and 83 F2 FF at offset
        // 3.
        const auto setup = std::find_if(fw.setups.begin(), fw.setups.end(), [&](const Bytes& s) {
            return s.size() <= code.size && std::equal(s.begin(), s.end(), code.begin());
        });
        if (setup == fw.setups.end()) return "unexpected argument setup before the jump";
        at = setup->size();
    }
    const auto jump = indirect_at(code, e->rva, at);
    if (!jump) return "no jmp *rel32(%rip) at offset " + std::to_string(at);
    if (!jump->is_jump) return "calls " + fw.kernel_function + " instead of jumping";
    // The target is the address of the import slot, so equality ties the jump to the named
    // function, whatever address the loader puts there.
    if (jump->target != slot) return "jumps through the wrong import slot";
    return "";
}

TEST_F(PackageBridgeCode, ForwardersJumpThroughTheirKernelFunctionsSlot) {
    for (const Forwarder& fw : kForwarders) EXPECT_EQ(forwarder_fault(image(), fw), "") << fw.export_name;
}

// The type tests and the constants: every indirect call or jump in their
// code goes through the one kernel function they may use, and they return.
TEST_F(PackageBridgeCode, OwnCodeReachesOnlyItsKernelFunction) {
    for (const auto& [export_name, kernel_function] : kOwnCode) {
        SCOPED_TRACE(export_name);
        const auto* e = image().exports().find(export_name);
        ASSERT_NE(e, nullptr);
        // The constants may reach no kernel function: slot_of uses 0 for no slot, so an indirect
        // call found in their code fails here as well as in the count below.
        const std::uint32_t allowed = kernel_function.empty() ? 0 : slot_of(image(), kernel_function);
        const ByteView code = export_code(image(), e->rva);
        int calls = 0;
        bool returns = false;
        // Moves on byte by byte, as there is no instruction decoder, but steps over a recognised
        // call or jump whole, so that its displacement is not searched.
        for (std::size_t i = 0; i < code.size;) {
            if (const auto ins = indirect_at(code, e->rva, i)) {
                EXPECT_EQ(ins->target, allowed) << "indirect " << (ins->is_jump ? "jump" : "call") << " at offset " << i;
                ++calls;
                // A tail jump to the kernel function returns for the export.
                returns = returns || ins->is_jump;
                i += ins->length;
                continue;
            }
            // 0xC3 is ret. In a type test it counts after the call to lua_type alone, since the
            // answer depends on that call; the constants make no call and may return straight
            // away.
            if (code[i] == 0xC3 && (calls > 0 || kernel_function.empty())) returns = true;
            ++i;
        }
        EXPECT_EQ(calls, kernel_function.empty() ? 0 : 1);
        EXPECT_TRUE(returns) << "no ret";
    }
}

// ---- resources

using PackageResources = Package;

TEST_F(PackageResources, EveryResourceIsEnglishUnitedStatesWithCodePageZero) {
    for (const Resource& r : image().resources()) {
        SCOPED_TRACE(r.type.to_string() + "/" + r.name.to_string());
        EXPECT_EQ(r.language, 1033);
        EXPECT_EQ(r.code_page, 0u);
    }
}

TEST_F(PackageResources, HoldsExactlyTheToolkitsResources) {
    std::vector<std::pair<ResourceId, ResourceId>> expected = {{"LUA", kInfoChunk}};
    for (const std::string& name : module_chunks()) expected.emplace_back("LUA", name);
    for (const Icon& icon : kIcons) expected.emplace_back("PNG", icon.name);
    expected.emplace_back(zephyn::pe::kResourceTypeVersion, std::uint16_t(1));
    expected.emplace_back(zephyn::pe::kResourceTypeManifest, std::uint16_t(2));

    const std::vector<std::string> missing_modules = missing_module_chunks();
    auto key = [](const ResourceId& t, const ResourceId& n) { return t.to_string() + "/" + n.to_string(); };
    // Counts by type and name without the language, so a resource stored in two languages appears
    // as 2.
    std::map<std::string, int> actual;
    for (const Resource& r : image().resources()) ++actual[key(r.type, r.name)];
    for (const auto& [k, count] : actual) EXPECT_EQ(count, 1) << k << " appears " << count << " times";

    std::set<std::string> wanted;
    for (const auto& [type, name] : expected) {
        wanted.insert(key(type, name));
        // Missing module chunks are left out here because require_module_chunks reports them
        // together at the end.
        const bool is_module = type == ResourceId("LUA") && name != ResourceId(kInfoChunk);
        bool found = false;
        for (const Resource& r : image().resources()) found = found || (r.type == type && r.name == name);
        if (!found && !is_module) ADD_FAILURE() << "missing " << key(type, name);
    }
    for (const auto& [k, count] : actual) EXPECT_TRUE(wanted.count(k)) << "unexpected resource " << k;
    require_module_chunks(missing_modules);
}

TEST_F(PackageResources, FindsAnIconByTheScriptsFileNameInAnyCase) {
    const Resource* stored = image().find("PNG", "PIM_GREENLIGHT.PNG");
    ASSERT_NE(stored, nullptr);
    // The pointers are compared, so a lookup must find the same entry, whatever the case of type
    // and name; the ~2x name must lead elsewhere.
    EXPECT_EQ(image().find("PNG", "pim_greenlight.png"), stored);
    EXPECT_EQ(image().find("png", "Pim_GreenLight.PNG"), stored);
    EXPECT_NE(image().find("PNG", "pim_greenlight~2x.png"), stored);
}

// ---- version block

using PackageVersion = Package;

std::optional<zephyn::pe::VersionInfo> version_info(const Image& image) {
    const Resource* r = image.find(zephyn::pe::kResourceTypeVersion, std::uint16_t(1));
    if (!r) return std::nullopt;
    return zephyn::pe::parse_version_info(r->data, image.label());
}

TEST_F(PackageVersion, FixedPartIsVersion7_0_1_10OfADll) {
    const auto info = version_info(image());
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->fixed.has_value());
    const auto& f = *info->fixed;
    const std::vector<int> v7_0_1_10 = {7, 0, 1, 10};
    EXPECT_EQ(std::vector<int>(f.file_version, f.file_version + 4), v7_0_1_10);
    EXPECT_EQ(std::vector<int>(f.product_version, f.product_version + 4), v7_0_1_10);
    struct Field {
        const char* name;
        std::uint64_t actual, expected;
    };
    for (const Field& field : std::vector<Field>{{"flags mask", f.flags_mask, 0x17},
                                                 {"flags", f.flags, 0},
                                                 {"OS", f.os, 0x40000},
                                                 {"file type", f.type, 2},
                                                 {"subtype", f.subtype, 0},
                                                 {"date", f.date, 0}})
        EXPECT_EQ(field.actual, field.expected) << field.name;
}

TEST_F(PackageVersion, HoldsOneEnglishUnicodeStringTable) {
    const auto info = version_info(image());
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->string_tables.size(), 1u);
    // The table's key is the language 0409 followed by the code page 04B0 in hexadecimal, the same
    // pair the translation list must name at the end. begin() in the message is valid because the
    // size was just asserted.
    ASSERT_EQ(info->string_tables.count("040904B0"), 1u) << info->string_tables.begin()->first;
    const auto& table = info->string_tables.at("040904B0");
    const std::map<std::string, std::string> fixed = {
        {"FileDescription", "com.tavix.vo.sdk"}, {"FileVersion", "7.0.1 (Build 1142117)"},
        {"InternalName", "com.tavix.vo.sdk"},    {"ProductName", "Zephyn"},
        {"ProductVersion", "7.0.1"},
    };
    std::set<std::string> keys;
    for (const auto& [k, v] : table) keys.insert(k);
    // The key set is compared exactly, so an added or dropped key fails even where no value is
    // fixed for it.
    EXPECT_EQ(keys, (std::set<std::string>{"CompanyName", "FileDescription", "FileVersion", "InternalName",
                                           "LegalCopyright", "ProductName", "ProductVersion"}));
    for (const auto& [k, v] : fixed) {
        const auto it = table.find(k);
        EXPECT_TRUE(it != table.end() && it->second == v) << k;
    }
    // For these two any text will do, as long as the key is there and not empty.
    for (const char* k : {"CompanyName", "LegalCopyright"}) {
        const auto it = table.find(k);
        EXPECT_TRUE(it != table.end() && !it->second.empty()) << k << " is empty";
    }
    using Pair = std::pair<std::uint16_t, std::uint16_t>;
    EXPECT_EQ(info->translations, (std::vector<Pair>{{0x0409, 0x04B0}}));
}

// ---- application manifest

// One start tag of an XML text: its local name (without a namespace
// prefix), its attributes and the text up to the next tag.
struct Tag {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};

// A small scanner for the manifest, not a full XML parser: it reports no errors and decodes no
// entities. At a malformed attribute it returns the tags gathered so far, without the one it was
// in, and the test then misses the element.
std::vector<Tag> start_tags(std::string xml) {
    // Comments could hide tags; drop them first.
    for (std::size_t at; (at = xml.find("<!--")) != std::string::npos;) {
        const std::size_t end = xml.find("-->", at + 4);
        // An unclosed comment takes the rest of the text with it; otherwise the three characters
        // of the end mark go too.
        xml.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
    }
    std::vector<Tag> tags;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i)) {
        ++i;
        // Skips end tags, declarations and the like. i already stands past the bracket, so the
        // next search moves on.
        if (i >= xml.size() || xml[i] == '/' || xml[i] == '?' || xml[i] == '!') continue;
        Tag tag;
        std::size_t j = i;
        while (j < xml.size() && !is_space(xml[j]) && xml[j] != '>' && xml[j] != '/') ++j;
        tag.name = xml.substr(i, j - i);
        // With this, asmv3:dpiAware is found as dpiAware, whatever prefix the manifest chooses.
        if (const std::size_t colon = tag.name.find(':'); colon != std::string::npos) tag.name.erase(0, colon + 1);
        while (j < xml.size() && xml[j] != '>') {
            if (is_space(xml[j]) || xml[j] == '/') {
                ++j;
                continue;
            }
            const std::size_t eq = xml.find('=', j);
            if (eq == std::string::npos) return tags;
            std::string name = xml.substr(j, eq - j);
            while (!name.empty() && is_space(name.back())) name.pop_back();
            std::size_t q = eq + 1;
            while (q < xml.size() && is_space(xml[q])) ++q;
            if (q >= xml.size() || (xml[q] != '"' && xml[q] != '\'')) return tags;
            // The value runs to the same kind of quote, so a closing bracket or an equals sign
            // inside it does not end the tag.
            const std::size_t close = xml.find(xml[q], q + 1);
            if (close == std::string::npos) return tags;
            tag.attributes[name] = xml.substr(q + 1, close - q - 1);
            j = close + 1;
        }
        // A self-closed tag has no text. For others the text ends at the next tag and loses its
        // outer white space: a dpiAware element holding true between line breaks gives just true.
        if (j < xml.size() && xml[j - 1] != '/') {
            const std::size_t next = xml.find('<', j);
            tag.text = xml.substr(j + 1, next == std::string::npos ? std::string::npos : next - j - 1);
            while (!tag.text.empty() && is_space(tag.text.back())) tag.text.pop_back();
            while (!tag.text.empty() && is_space(tag.text.front())) tag.text.erase(0, 1);
        }
        tags.push_back(std::move(tag));
        i = j;
    }
    return tags;
}

using PackageManifest = Package;

TEST_F(PackageManifest, RequestsAsInvokerAndIsDpiAware) {
    const Resource* r = image().find(zephyn::pe::kResourceTypeManifest, std::uint16_t(2));
    ASSERT_NE(r, nullptr);
    const std::vector<Tag> tags = start_tags(std::string(r->data.begin(), r->data.end()));
    // Records a failure unless exactly one element has the name, and returns null then, so the
    // callers below skip its attributes.
    auto only = [&](const std::string& name) -> const Tag* {
        const Tag* found = nullptr;
        int count = 0;
        for (const Tag& t : tags)
            if (t.name == name) found = &t, ++count;
        EXPECT_EQ(count, 1) << "<" << name << "> elements";
        return count == 1 ? found : nullptr;
    };
    auto attribute = [](const Tag* t, const std::string& name) {
        const auto it = t->attributes.find(name);
        return it == t->attributes.end() ? std::string("(absent)") : it->second;
    };
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.front().name, "assembly");
    EXPECT_EQ(attribute(&tags.front(), "manifestVersion"), "1.0");
    if (const Tag* level = only("requestedExecutionLevel")) {
        EXPECT_EQ(attribute(level, "level"), "asInvoker");
        EXPECT_EQ(attribute(level, "uiAccess"), "false");
    }
    if (const Tag* dpi = only("dpiAware")) {
        EXPECT_EQ(dpi->text, "true");
    }
}

// ---- icons

using PackageIcons = Package;

// Reads a big-endian number, the byte order of PNG: 00 00 00 1A gives 26. The caller has to make
// sure that four bytes lie at the offset.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST_F(PackageIcons, AreRgbaPngsOfTheirNamedSize) {
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Icon& icon : kIcons) {
        SCOPED_TRACE(icon.name);
        const Resource* r = image().find("PNG", icon.name);
        ASSERT_NE(r, nullptr);
        const Bytes& png = r->data;
        // Signature, then IHDR: length 13, type, width, height, depth, colour type.
        ASSERT_GE(png.size(), 8u + 8 + 13 + 4);
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin())) << "no PNG signature";
        // Offsets in the file: 8 length of the first chunk, 12 its type, 16 width, 20 height, 24
        // bit depth, 25 colour type, where 6 is RGB with alpha. The 33 bytes asserted above cover
        // them.
        EXPECT_EQ(be32(png, 8), 13u);
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        EXPECT_EQ(be32(png, 16), icon.size) << "width";
        EXPECT_EQ(be32(png, 20), icon.size) << "height";
        EXPECT_EQ(png[24], 8) << "bit depth";
        EXPECT_EQ(png[25], 6) << "colour type";
    }
}

// ---- script chunks

// Walks a Lua 5.1 precompiled chunk for a 64-bit little-endian host and
// checks its stored form; throws std::runtime_error naming the fault.
class ChunkWalker {
public:
    // Keeps a reference to the bytes, so they must outlive the walker.
    ChunkWalker(const Bytes& bytes, std::string name) : b_(bytes), name_(std::move(name)) {}

    // Checks the header, lets function walk the top-level function and, through it, the nested
    // ones, and then requires that the walk ended on the last byte. at_ is the shared read
    // position; the first fault ends the walk by exception.
    void check() {
        static const Bytes header = {0x1B, 'L', 'u', 'a', 0x51, 0x00, 0x01, 0x04, 0x08, 0x04, 0x08, 0x00};
        if (b_.size() < header.size() || !std::equal(header.begin(), header.end(), b_.begin()))
            fail("header is not that of Lua 5.1 for a 64-bit little-endian host");
        at_ = header.size();
        function(0);
        if (at_ != b_.size())
            fail(std::to_string(b_.size() - at_) + " bytes after the top-level function");
    }

private:
    [[noreturn]] void fail(const std::string& message) const {
        throw std::runtime_error(name_ + ": " + message);
    }

    // The comparison subtracts instead of adding to at_, so a huge n from a damaged length cannot
    // overflow. at_ stays within the size, because it moves only after this check.
    void need(std::uint64_t n) const {
        if (n > b_.size() - at_) fail("truncated at offset " + std::to_string(at_));
    }
    std::uint8_t byte() {
        need(1);
        return b_[at_++];
    }
    std::uint32_t int32() {
        need(4);
        // The top byte is widened to unsigned first: shifted as an int, a value from 0x80 up would
        // reach the sign bit.
        const std::uint32_t v = b_[at_] | b_[at_ + 1] << 8 | b_[at_ + 2] << 16 | std::uint32_t(b_[at_ + 3]) << 24;
        at_ += 4;
        return v;
    }
    std::uint64_t size64() {
        // The low half is read in a statement of its own, as the order of two int32 calls in one
        // expression would not be fixed.
        const std::uint64_t low = int32();
        return low | std::uint64_t(int32()) << 32;
    }
    void skip(std::uint64_t n) {
        need(n);
        at_ += std::size_t(n);
    }
    // Returns the stored length, which counts the final zero byte: "=walker" takes 8. Length 0
    // means no string, the form of a stripped source name.
    std::uint64_t string() {
        const std::uint64_t n = size64();
        skip(n);
        return n;
    }

    // Reads the fields in the order in which Lua 5.1 stores them; skipping or swapping one would
    // misread what follows. Calls itself for nested functions, which sit between the constants and
    // the debug data.
    void function(int depth) {
        // Bounds the recursion, so that damaged input cannot exhaust the C++ stack.
        if (depth > 200) fail("functions nested too deep");
        // Functions are numbered in stored order, the top level being 0, so the first nested one
        // is reported as function 1.
        const std::string which = depth == 0 ? "top-level function" : "function " + std::to_string(count_);
        ++count_;
        if (const std::uint64_t source = string()) fail(which + ": source name not stripped (" + std::to_string(source) + " bytes)");
        const std::uint32_t defined = int32();
        const std::uint32_t last_defined = int32();
        if (defined != last_defined)
            fail(which + ": line-defined " + std::to_string(defined) + " but last-line-defined " +
                 std::to_string(last_defined));
        if (defined > 0x7FFFFFFF) fail(which + ": line-defined " + std::to_string(defined) + " needs 32 bits");
        // The first function, the top-level one, sets the value that the others must share. It is
        // an optional because 0 is a possible line value too.
        if (!line_value_) line_value_ = defined;
        if (defined != *line_value_)
            fail(which + ": line-defined " + std::to_string(defined) + ", not the chunk's " +
                 std::to_string(*line_value_));
        byte();  // upvalues
        const std::uint8_t params = byte();
        const std::uint8_t vararg = byte();
        byte();  // stack size
        // Parameters and vararg flag are fixed for the top level alone; nested functions may have
        // others.
        if (depth == 0 && params != 0) fail(which + ": " + std::to_string(params) + " fixed parameters");
        if (depth == 0 && vararg != 2) fail(which + ": is_vararg " + std::to_string(vararg) + ", not 2");
        // An instruction takes 4 bytes. The product is formed in 64 bits: a count of 0x40000000
        // would wrap to 0 in 32 bits and skip nothing.
        skip(4ull * int32());  // code
        for (std::uint32_t n = int32(), i = 0; i < n; ++i) {
            switch (const std::uint8_t type = byte()) {
            case 0: break;            // nil
            case 1: skip(1); break;   // boolean
            case 3: skip(8); break;   // number
            case 4: string(); break;  // string
            default: fail(which + ": constant of unknown type " + std::to_string(type));
            }
        }
        for (std::uint32_t n = int32(), i = 0; i < n; ++i) function(depth + 1);
        // The three debug lists must be empty, so their entries need no reading: a count above 0
        // is a fault.
        if (const std::uint32_t n = int32()) fail(which + ": " + std::to_string(n) + " line numbers");
        if (const std::uint32_t n = int32()) fail(which + ": " + std::to_string(n) + " local names");
        if (const std::uint32_t n = int32()) fail(which + ": " + std::to_string(n) + " upvalue names");
    }

    const Bytes& b_;
    std::string name_;
    std::size_t at_ = 0;
    int count_ = 0;
    std::optional<std::uint32_t> line_value_;
};

// The chunk's fault, or "" if it has the stored form.
std::string chunk_fault(const Bytes& bytes, const std::string& name) {
    try {
        ChunkWalker(bytes, name).check();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Writer for lua_dump, which may hand over the chunk in several pieces; they are appended in
// order. Returning 0 tells it to go on.
int collect_dump(lua_State*, const void* p, std::size_t size, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + size);
    return 0;
}

// Closes the state when it goes out of scope, also when an assertion leaves a test early. It must
// not be copied, as both copies would close the same state.
struct LuaState {
    lua_State* L = luaL_newstate();
    ~LuaState() { lua_close(L); }
};

// A chunk as the Lua library dumps it: with its debug information.
Bytes dump_unstripped(const char* source) {
    LuaState lua;
    Bytes out;
    if (luaL_loadbuffer(lua.L, source, std::strlen(source), "=walker") == 0) lua_dump(lua.L, collect_dump, &out);
    return out;
}

using PackageChunks = Package;

TEST_F(PackageChunks, EveryChunkHasTheStoredForm) {
    int checked = 0;
    for (const Resource& r : image().resources()) {
        if (!r.type.matches("LUA")) continue;
        EXPECT_EQ(chunk_fault(r.data, r.name.to_string()), "");
        ++checked;
    }
    // A library without script chunks would pass the loop unchecked.
    EXPECT_NE(checked, 0);
    require_module_chunks(missing_module_chunks());
}

// The walker is only worth its passes if it notices what it checks.
TEST(PackageChunkWalker, RejectsChunksThatBreakTheStoredForm) {
    const Bytes plain = dump_unstripped("return 1");
    ASSERT_FALSE(plain.empty());
    // The library keeps the source name "=walker" and line numbers.
    EXPECT_EQ(chunk_fault(plain, "c"), "c: top-level function: source name not stripped (8 bytes)");

    // Chunks built by hand: a header, then functions of one RETURN each.
    auto add32 = [](Bytes& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> 8 * i));
    };
    // A function up to its nested functions.
    auto head = [&](std::uint32_t line, std::uint8_t params, std::uint8_t vararg, std::uint32_t protos) {
        // Stops after the count of nested functions: the caller appends that many whole functions
        // and then calls tail, as nested does below.
        Bytes f;
        add32(f, 0), add32(f, 0);  // source name of length 0
        add32(f, line), add32(f, line);
        f.insert(f.end(), {0, params, vararg, 2});
        add32(f, 1), add32(f, 0x0080001E);  // code: RETURN 0 1
        add32(f, 0);                        // constants
        add32(f, protos);
        return f;
    };
    // The debug part that ends a function.
    auto tail = [&](Bytes f, std::uint32_t lines) {
        add32(f, lines);
        for (std::uint32_t i = 0; i < lines; ++i) add32(f, 1);
        add32(f, 0), add32(f, 0);  // local and upvalue names
        return f;
    };
    auto chunk = [](const Bytes& body) {
        static const Bytes header = {0x1B, 'L', 'u', 'a', 0x51, 0x00, 0x01, 0x04, 0x08, 0x04, 0x08, 0x00};
        Bytes c;
        c.reserve(header.size() + body.size());
        c.insert(c.end(), header.begin(), header.end());
        c.insert(c.end(), body.begin(), body.end());
        return c;
    };
    // A passing chunk of 60 bytes: 12 from the header, 36 from head and 12 from tail.
    const Bytes good = chunk(tail(head(7, 0, 2, 0), 0));
    EXPECT_EQ(chunk_fault(good, "c"), "");
    {
        // Lua itself takes the hand-made chunk, so the walker reads the real format.
        LuaState lua;
        EXPECT_EQ(luaL_loadbuffer(lua.L, reinterpret_cast<const char*>(good.data()), good.size(), "=c"), 0)
            << lua_tostring(lua.L, -1);
    }
    Bytes nested = head(7, 0, 2, 1);
    // One parameter and no vararg are allowed here, because the function is nested.
    const Bytes inner = tail(head(7, 1, 0, 0), 0);
    nested.insert(nested.end(), inner.begin(), inner.end());
    EXPECT_EQ(chunk_fault(chunk(tail(nested, 0)), "c"), "");

    Bytes nested_other_line = head(7, 0, 2, 1);
    // Differs from inner in its line value alone, 8 inside a chunk of 7.
    const Bytes inner_other_line = tail(head(8, 1, 0, 0), 0);
    nested_other_line.insert(nested_other_line.end(), inner_other_line.begin(), inner_other_line.end());

    struct Case {
        std::string what;
        Bytes chunk;
        std::string fault;
    };
    // Each case breaks one rule of the good form, and the expected text shows which check caught
    // it. The truncated chunk has 59 of 60 bytes, so the last count, 4 bytes from offset 56, no
    // longer fits.
    const std::vector<Case> cases = {
        {"line info", chunk(tail(head(7, 0, 2, 0), 1)), "c: top-level function: 1 line numbers"},
        {"fixed parameters", chunk(tail(head(7, 1, 2, 0), 0)), "c: top-level function: 1 fixed parameters"},
        {"not vararg", chunk(tail(head(7, 0, 0, 0), 0)), "c: top-level function: is_vararg 0, not 2"},
        {"line value of 32 bits", chunk(tail(head(0x80000000u, 0, 2, 0), 0)),
         "c: top-level function: line-defined 2147483648 needs 32 bits"},
        {"line values differ between functions", chunk(tail(nested_other_line, 0)),
         "c: function 1: line-defined 8, not the chunk's 7"},
        {"trailing bytes", [&] { Bytes c = good; c.push_back(0); return c; }(),
         "c: 1 bytes after the top-level function"},
        {"truncated", Bytes(good.begin(), good.end() - 1), "c: truncated at offset " + std::to_string(good.size() - 4)},
        {"other header", [&] { Bytes c = good; c[8] = 4; return c; }(),
         "c: header is not that of Lua 5.1 for a 64-bit little-endian host"},
    };
    for (const Case& c : cases) EXPECT_EQ(chunk_fault(c.chunk, "c"), c.fault) << c.what;
}

// ---- the toolkit manifest INFO.LUA

using PackageInfo = Package;

// Keys of the table at the top of the stack, as text.
std::set<std::string> table_keys(lua_State* L) {
    std::set<std::string> keys;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // stack: table, key, value
        lua_pushvalue(L, -2);
        // A copy of the key is converted, so the original stays as lua_next needs it. Keys that
        // are no strings appear by type, such as (number), and make the comparison of sets fail.
        keys.insert(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1)
                                                   : std::string("(") + luaL_typename(L, -1) + ")");
        lua_pop(L, 2);
    }
    return keys;
}

TEST_F(PackageInfo, ReturnsTheIdentifierVersionAndTheExportsOfInfoLua) {
    const Resource* info = chunk(kInfoChunk);
    ASSERT_NE(info, nullptr);
    LuaState lua;
    lua_State* L = lua.L;
    luaL_openlibs(L);
    ASSERT_EQ(luaL_loadbuffer(L, reinterpret_cast<const char*>(info->data.data()), info->data.size(), "=INFO.LUA"), 0)
        << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    // stack: manifest
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    EXPECT_EQ(table_keys(L), (std::set<std::string>{"VoToolkitIdentifier", "VoExports", "VERSION"}));

    lua_getfield(L, -1, "VoToolkitIdentifier");
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
    if (lua_type(L, -1) == LUA_TSTRING) {
        EXPECT_STREQ(lua_tostring(L, -1), "com.tavix.vo.sdk");
    }
    lua_pop(L, 1);

    lua_getfield(L, -1, "VERSION");
    // stack: manifest, VERSION
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    EXPECT_EQ(table_keys(L), (std::set<std::string>{"major", "minor", "revision", "build"}));
    for (const auto& [field, value] : std::vector<std::pair<const char*, double>>{
             {"major", 7}, {"minor", 0}, {"revision", 1}, {"build", 1142117}}) {
        lua_getfield(L, -1, field);
        EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER) << field << " is a " << luaL_typename(L, -1);
        // lua_tonumber would also accept a string of digits, so the type is checked first.
        if (lua_type(L, -1) == LUA_TNUMBER) {
            EXPECT_EQ(lua_tonumber(L, -1), value) << field;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    lua_getfield(L, -1, "VoExports");
    // stack: manifest, VoExports
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    std::map<std::string, std::string> exports;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // stack: manifest, VoExports, key, value
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING)
            exports[lua_tostring(L, -2)] = lua_tostring(L, -1);
        else
            ADD_FAILURE() << "VoExports holds a " << luaL_typename(L, -2) << " key with a " << luaL_typename(L, -1);
        lua_pop(L, 1);
    }
    // Takes off VoExports and the manifest; the height of 0 after it shows that the pushes and
    // pops above balance.
    lua_pop(L, 2);
    EXPECT_EQ(lua_gettop(L), 0);

    // Compares the packaged manifest with what toolkit/Info.lua returns, so a chunk built from
    // another source shows up as a difference in module or file names.
    EXPECT_EQ(exports, exported_modules());
    for (const std::string& module : kInternalModules)
        EXPECT_EQ(exports.count(module), 0u) << module << " is internal but exported";

    require_module_chunks(missing_module_chunks());
}

}  // namespace

int main(int argc, char** argv) {
    // Removes GoogleTest's own flags from argv, so the counts below see just the program's
    // arguments.
    testing::InitGoogleTest(&argc, argv);
    if (argc > 2) {
        std::cerr << "usage: " << argv[0] << " [gtest flags] [ZephynSDK.dll]\n";
        return 2;
    }
    if (argc == 2) {
        // The argument wins over the environment variable. With neither, the tests still run and
        // those of Package fail with the hint.
        g_dll_path = argv[1];
    } else if (const char* env = std::getenv("ZEPHYN_DLL")) {
        g_dll_path = env;
    }
    return RUN_ALL_TESTS();
}
