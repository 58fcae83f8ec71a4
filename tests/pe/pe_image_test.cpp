// Tests of the PE reader (host/pe_image.h, host/pe_version.h) on images
// built in memory by a small builder.

#include "pe/pe_image.h"
#include "pe/pe_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zephyn::pe::Error;
using zephyn::pe::Image;
using zephyn::pe::ResourceId;
using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as PE files store numbers: 0x8664 becomes 64 86. at() throws on an
// offset past the end, so a mistake in the fixture shows up instead of overwriting memory.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = std::uint8_t(v);
    b.at(at + 1) = std::uint8_t(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, std::uint16_t(v));
    put16(b, at + 2, std::uint16_t(v >> 16));
}

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, std::uint32_t(v));
    put32(b, at + 4, std::uint32_t(v >> 32));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    // The top byte is widened before its shift, because a value such as 0x80 shifted by 24 does
    // not fit in a signed int. The lower three always fit.
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t(b.at(at + 3)) << 24;
}

// Grows the vector first and then writes into the two new bytes.
void add16(Bytes& b, std::uint16_t v) {
    b.resize(b.size() + 2);
    put16(b, b.size() - 2, v);
}

void add32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

// Adds the terminating zero that C strings in an image need.
void add_text(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// Writes the code units alone. The caller adds what the format wants: a zero after the text in
// version blocks, a count before it in resource names.
void add_utf16(Bytes& b, const std::u16string& s) {
    for (char16_t c : s) add16(b, c);
}

// Rounds the size up to a multiple of n and fills with zeros: 13 bytes with n = 8 give (13 + 7) /
// 8 * 8 = 16. A size that is already a multiple stays as it is.
void align(Bytes& b, std::size_t n) { b.resize((b.size() + n - 1) / n * n); }

// Bytes of a section being written, addressed by RVA.
struct Writer {
    // The RVA of data[0]; it must equal the RVA that the section later gets in its header.
    std::uint32_t base;
    Bytes data;

    // The RVA the next appended byte will have. Taking it before appending gives the address of
    // the new part.
    std::uint32_t here() const { return base + std::uint32_t(data.size()); }
    // Returns the RVA of the string's first character, ready to be patched into a table.
    std::uint32_t text(const std::string& s) {
        const std::uint32_t at = here();
        add_text(data, s);
        return at;
    }
    // The bytes must already be reserved, since the write goes to an index (rva - base) and does
    // not grow the data. Tables are therefore sized first and patched once the addresses they
    // point to are known.
    void patch32(std::uint32_t rva, std::uint32_t v) { put32(data, rva - base, v); }
    void patch64(std::uint32_t rva, std::uint64_t v) { put64(data, rva - base, v); }
};

// ---- resources

struct Leaf {
    ResourceId type, name;
    std::uint16_t language;
    std::uint32_t code_page;
    Bytes data;
};

// Where the parts of a resource tree are, relative to its root.
struct ResourceLayout {
    std::uint32_t first_type_directory = 0;  // the directory of the first type
    std::uint32_t first_name_directory = 0;  // the first name under it
    std::uint32_t first_string = 0;          // the first named id's string
    // Each data entry takes 16 bytes and its data follows directly, so later entries can be found
    // from this one when the sizes are known.
    std::uint32_t first_data_entry = 0;
};

// A three-level tree (type, name, language) in the order of `leaves`:
// directories first, then strings, data entries and data as they come.
Bytes build_resources(std::uint32_t base_rva, const std::vector<Leaf>& leaves, ResourceLayout* layout) {
    struct NameNode {
        ResourceId id;
        // Points into `leaves`, which outlives the tree built from it.
        std::vector<const Leaf*> languages;
    };
    struct TypeNode {
        ResourceId id;
        std::vector<NameNode> names;
    };
    std::vector<TypeNode> types;
    for (const Leaf& leaf : leaves) {
        // A linear search keeps the types in order of first appearance, and leaves of the same
        // type share one directory even when they are not adjacent.
        auto t = std::find_if(types.begin(), types.end(), [&](const TypeNode& n) { return n.id == leaf.type; });
        // Adding a node may move the vector's storage, so the iterator is taken from the return
        // value of insert.
        if (t == types.end()) t = types.insert(types.end(), TypeNode{leaf.type, {}});
        auto n = std::find_if(t->names.begin(), t->names.end(), [&](const NameNode& x) { return x.id == leaf.name; });
        if (n == t->names.end()) n = t->names.insert(t->names.end(), NameNode{leaf.name, {}});
        n->languages.push_back(&leaf);
    }

    // A directory is a 16-byte header and 8 bytes per entry. The total for all three levels is
    // needed first, because strings and data start right behind it. The main fixture has 4 types,
    // 5 names and 5 leaves: 48 + 104 + 120 = 272 bytes.
    std::size_t directories = 16 + 8 * types.size();
    for (const TypeNode& t : types) {
        directories += 16 + 8 * t.names.size();
        for (const NameNode& n : t.names) directories += 16 + 8 * n.languages.size();
    }
    Bytes out(directories);
    std::size_t next_directory = 0;
    bool first_string = true, first_entry = true;

    // Hands out the next free part of the reserved directory area and writes the entry count at
    // +14. Directories come out depth first: in the main fixture the root is at 0, the first type
    // at 48, its name at 72 and the second type at 96.
    auto directory = [&](std::size_t count) {
        const std::size_t at = next_directory;
        put16(out, at + 14, std::uint16_t(count));  // all counted as ids; the reader does not care
        next_directory += 16 + 8 * count;
        return at;
    };
    // Returns the first field of a directory entry. A number is stored as it is. A name is
    // appended to the tail of `out` as a count of UTF-16 units and the units, and the field gets
    // its offset from the root.
    auto id_field = [&](const ResourceId& id) -> std::uint32_t {
        if (!id.is_name) return id.id;
        align(out, 2);
        const std::uint32_t at = std::uint32_t(out.size());
        if (first_string) layout->first_string = at, first_string = false;
        std::u16string units;
        for (char c : id.name) units += char16_t(std::uint8_t(c));  // fixture names are ASCII
        add16(out, std::uint16_t(units.size()));
        add_utf16(out, units);
        // The high bit tells a reader that the rest is the offset of a string and not an id.
        return 0x80000000u | at;
    };

    const std::size_t root = directory(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        const std::size_t type_dir = directory(types[i].names.size());
        if (i == 0) layout->first_type_directory = std::uint32_t(type_dir);
        // id_field may enlarge `out` and so move its storage. That does no harm, because put32
        // takes the vector by reference and an offset, not a pointer into it.
        put32(out, root + 16 + 8 * i, id_field(types[i].id));
        // Here the high bit says that the offset leads to another directory and not to a data
        // entry.
        put32(out, root + 16 + 8 * i + 4, 0x80000000u | std::uint32_t(type_dir));
        for (std::size_t j = 0; j < types[i].names.size(); ++j) {
            const NameNode& n = types[i].names[j];
            const std::size_t name_dir = directory(n.languages.size());
            if (i == 0 && j == 0) layout->first_name_directory = std::uint32_t(name_dir);
            put32(out, type_dir + 16 + 8 * j, id_field(n.id));
            put32(out, type_dir + 16 + 8 * j + 4, 0x80000000u | std::uint32_t(name_dir));
            for (std::size_t k = 0; k < n.languages.size(); ++k) {
                const Leaf& leaf = *n.languages[k];
                align(out, 4);
                const std::uint32_t entry = std::uint32_t(out.size());
                if (first_entry) layout->first_data_entry = entry, first_entry = false;
                put32(out, name_dir + 16 + 8 * k, leaf.language);
                // Without the high bit the offset means a data entry, which ends the descent at
                // the language level.
                put32(out, name_dir + 16 + 8 * k + 4, entry);
                out.resize(out.size() + 16);
                const std::uint32_t data = std::uint32_t(out.size());
                out.insert(out.end(), leaf.data.begin(), leaf.data.end());
                // The one address in the tree that is an RVA; the other offsets count from the
                // root. A tree therefore only works in a section placed at base_rva. The last 4
                // bytes of the entry stay zero.
                put32(out, entry, base_rva + data);
                put32(out, entry + 4, std::uint32_t(leaf.data.size()));
                put32(out, entry + 8, leaf.code_page);
            }
        }
    }
    return out;
}

// ---- version blocks

Bytes version_block(const std::string& key, std::uint16_t type, const Bytes& value, std::uint16_t value_length,
                    const std::vector<Bytes>& children) {
    // Six bytes are held back for the length, value length and type, since the block's length is
    // known only at the end.
    Bytes b(6);
    std::u16string units(key.begin(), key.end());
    add_utf16(b, units);
    add16(b, 0);
    // The value starts on a 4-byte boundary. For "VS_VERSION_INFO" the header, 15 characters and
    // the terminator take 6 + 30 + 2 = 38 bytes, so the value begins at 40.
    align(b, 4);
    b.insert(b.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        // Padding goes before each child and not after the last one, so the block's length ends
        // with its content.
        align(b, 4);
        b.insert(b.end(), child.begin(), child.end());
    }
    put16(b, 0, std::uint16_t(b.size()));
    // The unit is up to the caller: text passes a count of UTF-16 units, binary data a count of
    // bytes.
    put16(b, 2, value_length);
    put16(b, 4, type);
    return b;
}

Bytes version_string(const std::string& key, const std::u16string& value) {
    Bytes text;
    add_utf16(text, value);
    add16(text, 0);
    // The length includes the terminator: "Tavix" counts 6 units in 12 bytes, and an empty value
    // counts 1.
    return version_block(key, 1, text, std::uint16_t(value.size() + 1), {});
}

// The 13 numbers of the fixed part make the 52 bytes given as its value length. Version numbers
// are packed two to a word, so 0x00010002 and 0x00030004 read as 1.2.3.4. The block has two string
// tables, so that keeping them apart is tested too.
Bytes fixture_version_block() {
    Bytes fixed;
    for (std::uint32_t v : {0xFEEF04BDu, 0x00010000u, 0x00010002u, 0x00030004u, 0x00050006u, 0x00070008u, 0x3Fu,
                            0x1u, 0x40004u, 0x2u, 0x0u, 0x11223344u, 0x55667788u})
        add32(fixed, v);
    Bytes translation;
    // Pairs of language and code page. They match the keys of the two string tables: 0x0409 and
    // 0x04B0 give "040904B0".
    for (std::uint16_t v : {0x0409, 0x04B0, 0x0407, 0x04E4}) add16(translation, v);
    return version_block(
        "VS_VERSION_INFO", 0, fixed, 52,
        {version_block("StringFileInfo", 1, {}, 0,
                       {version_block("040904B0", 1, {}, 0,
                                      {version_string("CompanyName", u"Tavix"),
                                       version_string("FileDescription", u"\u00dcn\u00efcode \u20ac\U0001F600"),
                                       version_string("Empty", u"")}),
                        version_block("040704E4", 1, {}, 0, {version_string("ProductName", u"Zephyn")})}),
         version_block("VarFileInfo", 1, {}, 0, {version_block("Translation", 0, translation, 8, {})})});
}

// ---- images

struct SectionSpec {
    // Up to eight characters, or "/" and a decimal offset into the string table for a longer name.
    std::string name;
    std::uint32_t rva;
    std::uint32_t characteristics;
    Bytes data;
    std::uint32_t virtual_size = 0;  // 0: the data's size
};

// Where a built image's parts are in the file.
struct Layout {
    // The offsets build on each other: 4 bytes of signature lead to 0x84, 20 bytes of COFF header
    // to 0x98, and 240 bytes of optional header to the section table at 0x188. Changing one means
    // changing those after it.
    std::size_t pe = 0x80;
    std::size_t coff = 0x84;
    std::size_t optional = 0x98;
    std::size_t section_table = 0x98 + 240;
    std::vector<SectionSpec> sections;
    // One entry per section, in the same order, with 0 for a section without data. build_image
    // appends to it, so every build needs a fresh Layout.
    std::vector<std::uint32_t> raw_offsets;

    // Translates an RVA to the place where a test can damage it: in the main fixture .rdata starts
    // at file offset 0x600, so 0x2028 is found at 0x628. The search uses the size of the data, so
    // addresses in padding or in .bss are rejected.
    std::size_t file_offset(std::uint32_t rva) const {
        for (std::size_t i = 0; i < sections.size(); ++i)
            if (rva >= sections[i].rva && rva < sections[i].rva + sections[i].data.size())
                return raw_offsets[i] + (rva - sections[i].rva);
        throw std::logic_error("fixture RVA not in a section");
    }
    // The data directories start 112 bytes into a PE32+ optional header and take 8 bytes each.
    // Index 2 is at 0x98 + 112 + 16 = 0x118.
    std::size_t directory(std::size_t index) const { return optional + 112 + 8 * index; }
    std::size_t section_header(std::size_t index) const { return section_table + 40 * index; }
};

constexpr std::uint32_t kHeadersSize = 0x400;
constexpr std::uint32_t kFileAlignment = 0x200;
// Must lie behind the section table and inside the headers. From 0x188 there are 376 bytes up to
// here, room for 9 section headers of 40 bytes.
constexpr std::size_t kStringTable = 0x300;

// Headers in the first 0x400 bytes, then each section's raw data aligned to
// 0x200; the last section's data ends the file.
Bytes build_image(const std::vector<SectionSpec>& sections, const std::vector<std::pair<int, zephyn::pe::DataDirectory>>& dirs,
                  Layout* layout) {
    layout->sections = sections;
    Bytes b(kHeadersSize);
    b[0] = 'M', b[1] = 'Z';
    // The DOS header holds the offset of the PE signature at 0x3C.
    put32(b, 0x3C, std::uint32_t(layout->pe));
    b[layout->pe] = 'P', b[layout->pe + 1] = 'E';

    const std::size_t c = layout->coff;
    put16(b, c, 0x8664);
    put16(b, c + 2, std::uint16_t(sections.size()));
    put32(b, c + 4, 0x5F5E1000);
    put32(b, c + 8, kStringTable);  // no symbols, only the string table
    // 240 is 112 bytes of fixed fields and 16 directories of 8 bytes, and has to agree with the
    // directory count written at o + 108.
    put16(b, c + 16, 240);
    put16(b, c + 18, 0x2022);

    const std::size_t o = layout->optional;
    // 0x20b marks the 64-bit PE32+ layout, which decides where the fields below lie.
    put16(b, o, 0x20b);
    b[o + 2] = 2, b[o + 3] = 40;
    put32(b, o + 16, 0x1000);
    put64(b, o + 24, 0x180000000ull);
    put32(b, o + 32, 0x1000);
    put32(b, o + 36, kFileAlignment);
    // The size of the mapped image. It covers the fixture's highest section, which starts at
    // 0x5000.
    put32(b, o + 56, 0x6000);
    put32(b, o + 60, kHeadersSize);
    put16(b, o + 68, 3);
    put16(b, o + 70, 0x160);
    put32(b, o + 108, 16);
    for (const auto& [index, d] : dirs) {
        // Directories that the caller does not list keep RVA 0 and size 0, which means absent.
        put32(b, layout->directory(index), d.rva);
        put32(b, layout->directory(index) + 4, d.size);
    }

    // A section name longer than eight characters lives in the string table.
    put32(b, kStringTable, 4 + 12);
    // Copies the 11 characters and their zero. The table's first 4 bytes hold its own size, 4 + 12
    // = 16, so the first name is at offset 4 and a section calls it "/4".
    std::copy_n(".debug_info", 12, b.begin() + kStringTable + 4);

    for (std::size_t i = 0; i < sections.size(); ++i) {
        const SectionSpec& s = sections[i];
        const std::size_t h = layout->section_header(i);
        // The name field is 8 bytes; a shorter name leaves the rest zero.
        std::copy_n(s.name.begin(), std::min<std::size_t>(8, s.name.size()), b.begin() + h);
        put32(b, h + 8, s.virtual_size ? s.virtual_size : std::uint32_t(s.data.size()));
        put32(b, h + 12, s.rva);
        // The data goes to the current end of the file, which the header size or the padding of
        // the section before has already aligned.
        const std::uint32_t raw = s.data.empty() ? 0 : std::uint32_t(b.size());
        layout->raw_offsets.push_back(raw);
        if (!s.data.empty()) {
            b.insert(b.end(), s.data.begin(), s.data.end());
            if (i + 1 < sections.size()) align(b, kFileAlignment);
        }
        // The 17 bytes of .text are recorded as a raw size of 0x200, while the virtual size keeps
        // 17. This lets the tests tell a section's data from its padding.
        put32(b, h + 16, std::uint32_t(s.data.empty() ? 0 : (s.data.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment));
        put32(b, h + 20, raw);
        put32(b, h + 36, s.characteristics);
    }
    // The last section's raw size is rounded up, its data is not: the file
    // ends with the data, so cutting any byte off is noticed.
    const std::size_t last = layout->section_header(sections.size() - 1);
    // Replaces the rounded size with the exact one, from the raw offset to the end of the file.
    // The last section must have data, because this subtracts its raw offset.
    put32(b, last + 16, std::uint32_t(b.size() - get32(b, last + 20)));
    return b;
}

// The image together with the places the tests need. The export, import and slot members are RVAs,
// while those in `resources` are offsets from the root of the tree.
struct Fixture {
    Bytes file;
    Layout layout;
    ResourceLayout resources;
    std::uint32_t export_directory = 0;
    std::uint32_t export_name_table = 0;
    std::uint32_t export_ordinal_table = 0;
    std::uint32_t forwarder_text = 0;
    std::uint32_t import_directory = 0;
    std::uint32_t first_hint_name = 0;
    std::uint32_t sleep_slot = 0, ordinal_slot = 0, lua_type_slot = 0;
};

// Eight UTF-16 units: two single ones, a surrogate pair and four ASCII characters. It tests names
// of two and three bytes per character in UTF-8 as well as the pair.
const std::u16string kWideName = u"\u00c4\u20ac\U0001F600.LUA";

Fixture build_fixture() {
    Fixture f;
    Writer text{0x1000, {}};
    Writer rdata{0x2000, {}};

    // Exports: slot 0 "Alias" and "Alpha", slot 1 empty, slot 2 "Beta"
    // forwarded, slot 3 by ordinal only; ordinal base 5.
    f.export_directory = rdata.here();
    // Room for the export directory itself, filled in by the patches below when the tables behind
    // it have addresses.
    rdata.data.resize(40);
    const std::uint32_t functions = rdata.here();
    // Four function slots of 4 bytes. Slot 1 is never patched, and its zero is what marks it as
    // empty.
    rdata.data.resize(rdata.data.size() + 16);
    f.export_name_table = rdata.here();
    rdata.data.resize(rdata.data.size() + 12);
    f.export_ordinal_table = rdata.here();
    // One slot index per name, in the order of the name table: Alias and Alpha both lead to slot 0
    // and Beta to slot 2. The ordinal base is not included in these numbers.
    for (std::uint16_t v : {0, 0, 2}) add16(rdata.data, v);
    const std::uint32_t dll_name = rdata.text("fixture.dll");
    const std::uint32_t alias = rdata.text("Alias");
    const std::uint32_t alpha = rdata.text("Alpha");
    const std::uint32_t beta = rdata.text("Beta");
    const std::uint32_t forward = rdata.text("OTHER.Beta");
    f.forwarder_text = forward;
    // Taken after the forwarder text on purpose of the format: a function RVA inside the export
    // directory's range is a forwarder string, one outside it is code. The text must therefore lie
    // within this size.
    const std::uint32_t export_size = rdata.here() - f.export_directory;
    const std::uint32_t e = f.export_directory;
    rdata.patch32(e + 12, dll_name);
    // Ordinals count from this base, so slot 0 is ordinal 5, slot 2 is 7 and slot 3 is 8.
    rdata.patch32(e + 16, 5);
    rdata.patch32(e + 20, 4);
    rdata.patch32(e + 24, 3);
    rdata.patch32(e + 28, functions);
    rdata.patch32(e + 32, f.export_name_table);
    rdata.patch32(e + 36, f.export_ordinal_table);
    rdata.patch32(functions, 0x1000);
    // This RVA lies within the directory's range and so reads as the text "OTHER.Beta". 0x1010 in
    // the next slot lies in .text and is code.
    rdata.patch32(functions + 8, forward);
    rdata.patch32(functions + 12, 0x1010);
    rdata.patch32(f.export_name_table, alias);
    rdata.patch32(f.export_name_table + 4, alpha);
    rdata.patch32(f.export_name_table + 8, beta);

    // Imports: KERNEL32.dll Sleep by name and ordinal 17; VoKernel.dll
    // lua_type, with no lookup table (names read from the address table).
    align(rdata.data, 8);
    f.import_directory = rdata.here();
    // Two descriptors of 20 bytes and a third of zeros that ends the list.
    rdata.data.resize(rdata.data.size() + 3 * 20);
    const std::uint32_t lookup = rdata.here();
    // Two entries and a zero one as the end. The table of the second DLL needs only one entry and
    // its terminator.
    rdata.data.resize(rdata.data.size() + 3 * 8);
    const std::uint32_t iat1 = rdata.here();
    rdata.data.resize(rdata.data.size() + 3 * 8);
    const std::uint32_t iat2 = rdata.here();
    rdata.data.resize(rdata.data.size() + 2 * 8);
    f.first_hint_name = rdata.here();
    // A name entry is a 2-byte hint followed by the text, here hint 5 and "Sleep".
    add16(rdata.data, 5);
    rdata.text("Sleep");
    // Name entries start on even addresses.
    align(rdata.data, 2);
    const std::uint32_t lua_type = rdata.here();
    add16(rdata.data, 16);
    rdata.text("lua_type");
    const std::uint32_t kernel32 = rdata.text("KERNEL32.dll");
    const std::uint32_t vokernel = rdata.text("VoKernel.dll");
    const std::uint32_t d = f.import_directory;
    rdata.patch32(d, lookup);
    rdata.patch32(d + 12, kernel32);
    rdata.patch32(d + 16, iat1);
    // The second descriptor starts 20 bytes after the first. Its first field is left at zero,
    // which is how it says that it has no lookup table.
    rdata.patch32(d + 20 + 12, vokernel);
    rdata.patch32(d + 20 + 16, iat2);
    // In a file that has not been loaded, the lookup table and the address table hold the same
    // entries.
    for (std::uint32_t table : {lookup, iat1}) {
        rdata.patch64(table, f.first_hint_name);
        // The high bit marks an import by ordinal, and the low 16 bits are the number: 0x11 is 17.
        rdata.patch64(table + 8, 0x8000000000000011ull);
    }
    rdata.patch64(iat2, lua_type);
    f.sleep_slot = iat1;
    f.ordinal_slot = iat1 + 8;
    f.lua_type_slot = iat2;

    // Code: at 0x1000 a jump through the lua_type slot, at 0x1010 a return.
    text.data = {0x48, 0xFF, 0x25};
    // The jump's displacement counts from the next instruction. Three opcode bytes and four of
    // displacement put that at 0x1007, so the slot at 0x20E4 needs 0x10DD.
    add32(text.data, f.lua_type_slot - (0x1000 + 7));
    // Fills up to 0x1010, the address that the export without a name points to. With the return
    // instruction the section has 0x11 bytes, a number other tests rely on.
    text.data.resize(0x10, 0xCC);
    text.data.push_back(0xC3);

    const Bytes manifest_xml = {'<', 'a', 's', 's', 'e', 'm', 'b', 'l', 'y', '/', '>'};
    // The order is part of the tests: they address resources by index, and the damage cases expect
    // PNG to be the first type and LUA the second.
    std::vector<Leaf> leaves = {
        {"PNG", "PIM_GREENLIGHT.PNG", 1033, 0, {0x89, 'P', 'N', 'G'}},
        {"LUA", "INFO.LUA", 1033, 0, {0x1B, 'L', 'u', 'a'}},
        {"LUA", "WIDE", 1031, 1252, {'w'}},
        {std::uint16_t(16), std::uint16_t(1), 1033, 0, fixture_version_block()},
        {std::uint16_t(24), std::uint16_t(2), 1033, 0, manifest_xml},
    };
    // 0x3000 must be the RVA given to .rsrc below, since the data entries hold RVAs.
    Bytes rsrc = build_resources(0x3000, leaves, &f.resources);
    // The builder writes ASCII names; give "WIDE" its non-ASCII name.
    {
        Bytes wide;
        add16(wide, std::uint16_t(kWideName.size()));
        add_utf16(wide, kWideName);
        align(rsrc, 2);
        const std::uint32_t at = std::uint32_t(rsrc.size());
        rsrc.insert(rsrc.end(), wide.begin(), wide.end());
        // LUA is the second type, WIDE its second name.
        const std::uint32_t lua_dir = get32(rsrc, 16 + 8 + 4) & 0x7FFFFFFF;
        // Redirects the name field of the second entry to the new string. In the root, 16 bytes of
        // header, 8 of the first entry and 4 to the second field gave the LUA directory; here 16 +
        // 8 reach WIDE. The old string stays in the section, but nothing refers to it.
        put32(rsrc, lua_dir + 16 + 8, 0x80000000u | at);
    }

    // .rsrc comes last although its RVA is below those of .bss and "/4", so a lookup by RVA cannot
    // count on a sorted table. Being last and having data, it also ends the file, which the
    // truncation test needs.
    std::vector<SectionSpec> sections = {
        {".text", 0x1000, 0x60000020, text.data},
        {".rdata", 0x2000, 0x40000040, rdata.data},
        {".bss", 0x4000, 0xC0000080, {}, 0x100},
        {"/4", 0x5000, 0x42000040, Bytes(16, 0)},
        {".rsrc", 0x3000, 0x40000040, rsrc},
    };
    f.file = build_image(sections,
                         {{0, {f.export_directory, export_size}},
                          {1, {f.import_directory, 60}},
                          {2, {0x3000, std::uint32_t(rsrc.size())}}},
                         &f.layout);
    return f;
}

// Built on first use and then shared by the tests. It is const, so a test that damages the image
// has to work on a copy.
const Fixture& fixture() {
    static const Fixture f = build_fixture();
    return f;
}

// Lower-case digits without "0x", to match the addresses in the reader's messages.
std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Everything the reader found, as text, so that two parses can be compared.
std::string describe(const Image& image) {
    // The image's label is left out, so an image loaded from a path compares equal to one parsed
    // from memory. Resources are described by their RVA and size, not by their bytes.
    std::ostringstream s;
    const auto& h = image.headers();
    s << "machine " << h.machine << " chars " << h.characteristics << " ts " << h.timestamp << " base "
      << h.image_base << " entry " << h.entry_point << " subsystem " << h.subsystem << " dllchars "
      << h.dll_characteristics << "\n";
    for (const auto& d : h.directories) s << "dir " << d.rva << " " << d.size << "\n";
    for (const auto& sec : image.sections())
        s << "section " << sec.name << " " << sec.virtual_address << " " << sec.virtual_size << " " << sec.raw_offset
          << " " << sec.raw_size << " " << sec.characteristics << "\n";
    const auto& ex = image.exports();
    s << "exports " << ex.present << " " << ex.dll_name << " " << ex.ordinal_base << "\n";
    for (const auto& f : ex.functions)
        s << " " << f.ordinal << " " << f.name << " " << f.rva << " " << f.forwarded << " " << f.forward_target << "\n";
    for (const auto& dll : image.imports()) {
        s << "import " << dll.name << "\n";
        for (const auto& f : dll.functions)
            s << " " << f.by_ordinal << " " << f.ordinal << " " << f.hint << " " << f.name << " " << f.iat_rva << "\n";
    }
    for (const auto& r : image.resources())
        s << "resource " << r.type.to_string() << " " << r.name.to_string() << " " << r.language << " "
          << r.code_page << " " << r.data_rva << " " << r.data.size() << "\n";
    return s.str();
}

// The label given here is the prefix of every error message the tests compare.
Image parse(const Bytes& bytes) { return Image::parse(bytes, "fixture.dll"); }

// The message of the Error that parsing `bytes` throws, or "" if none.
std::string parse_error(const Bytes& bytes) {
    try {
        parse(bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// ---- a good image

TEST(PeImageGood, ReadsHeadersAndSections) {
    const Image image = parse(fixture().file);
    const auto& h = image.headers();
    EXPECT_EQ(h.machine, zephyn::pe::kMachineAmd64);
    EXPECT_EQ(h.characteristics, 0x2022);
    EXPECT_EQ(h.timestamp, 0x5F5E1000u);
    EXPECT_EQ(h.image_base, 0x180000000ull);
    EXPECT_EQ(h.entry_point, 0x1000u);
    EXPECT_EQ(h.subsystem, 3);
    EXPECT_EQ(h.dll_characteristics, 0x160);
    EXPECT_EQ(h.linker_major, 2);
    EXPECT_EQ(h.linker_minor, 40);
    // All 16 directories are kept, including those that are zero, so the constants can index the
    // vector directly.
    ASSERT_EQ(h.directories.size(), 16u);
    EXPECT_EQ(h.directories[zephyn::pe::kResourceDirectory].rva, 0x3000u);
    EXPECT_EQ(h.directories[zephyn::pe::kDebugDirectory].rva, 0u);

    std::vector<std::string> names;
    for (const auto& s : image.sections()) names.push_back(s.name);
    // The fourth name shows that "/4" was looked up in the string table, and the order is that of
    // the section table, not that of the RVAs.
    EXPECT_EQ(names, (std::vector<std::string>{".text", ".rdata", ".bss", ".debug_info", ".rsrc"}));
    EXPECT_EQ(image.sections()[2].raw_size, 0u);
    EXPECT_EQ(image.sections()[2].virtual_size, 0x100u);
    // 0x4080 lies in .bss, which has no raw data; the section is found through its virtual size of
    // 0x100.
    EXPECT_EQ(image.section_at(0x4080), &image.sections()[2]);
    EXPECT_EQ(image.section_at(0x9000), nullptr);
}

TEST(PeImageGood, ReadsExportsByOrdinalWithAliasesForwardersAndUnnamedSlots) {
    const Image image = parse(fixture().file);
    const auto& ex = image.exports();
    EXPECT_TRUE(ex.present);
    EXPECT_EQ(ex.dll_name, "fixture.dll");
    EXPECT_EQ(ex.ordinal_base, 5u);
    // Counts the slots, with the empty one. That the list below also has four records is a
    // coincidence: slot 0 gives two, slot 1 none, and slots 2 and 3 one each.
    EXPECT_EQ(ex.function_count, 4u);
    EXPECT_EQ(ex.name_count, 3u);
    struct Expected {
        std::uint32_t ordinal;
        std::string name;
        std::uint32_t rva;
        bool forwarded;
        std::string target;
    };
    // One record per name, ordered by ordinal. An export without a name has "", and a forwarder
    // keeps the RVA of its text besides the text itself.
    const std::vector<Expected> expected = {
        {5, "Alias", 0x1000, false, ""},
        {5, "Alpha", 0x1000, false, ""},
        {7, "Beta", fixture().forwarder_text, true, "OTHER.Beta"},
        {8, "", 0x1010, false, ""},
    };
    ASSERT_EQ(ex.functions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ex.functions[i].ordinal, expected[i].ordinal);
        EXPECT_EQ(ex.functions[i].name, expected[i].name);
        EXPECT_EQ(ex.functions[i].rva, expected[i].rva);
        EXPECT_EQ(ex.functions[i].forwarded, expected[i].forwarded);
        EXPECT_EQ(ex.functions[i].forward_target, expected[i].target);
    }
    // Names are matched exactly, with case. The empty name finds nothing, although the export with
    // ordinal 8 has no name.
    EXPECT_EQ(ex.find("Beta"), &ex.functions[2]);
    EXPECT_EQ(ex.find("beta"), nullptr);
    EXPECT_EQ(ex.find(""), nullptr);
}

TEST(PeImageGood, ReadsImportsByNameAndOrdinalWithTheirSlots) {
    const Fixture& f = fixture();
    const Image image = parse(f.file);
    ASSERT_EQ(image.imports().size(), 2u);
    const auto& k32 = image.imports()[0];
    EXPECT_EQ(k32.name, "KERNEL32.dll");
    ASSERT_EQ(k32.functions.size(), 2u);
    EXPECT_FALSE(k32.functions[0].by_ordinal);
    EXPECT_EQ(k32.functions[0].name, "Sleep");
    EXPECT_EQ(k32.functions[0].hint, 5);
    EXPECT_EQ(k32.functions[0].iat_rva, f.sleep_slot);
    EXPECT_TRUE(k32.functions[1].by_ordinal);
    EXPECT_EQ(k32.functions[1].ordinal, 17);
    // An import by ordinal has no name. Its slot is the second in the table, 8 bytes after that of
    // Sleep.
    EXPECT_EQ(k32.functions[1].name, "");
    EXPECT_EQ(k32.functions[1].iat_rva, f.ordinal_slot);

    // DLL names are found regardless of ASCII case. This DLL has no lookup table, so the name and
    // hint below can only have come from its address table.
    const auto* vokernel = image.find_import("vokernel.DLL");
    ASSERT_NE(vokernel, nullptr);
    ASSERT_EQ(vokernel->functions.size(), 1u);
    EXPECT_EQ(vokernel->functions[0].name, "lua_type");
    EXPECT_EQ(vokernel->functions[0].hint, 16);
    EXPECT_EQ(vokernel->find("lua_type"), &vokernel->functions[0]);
    EXPECT_EQ(vokernel->functions[0].iat_rva, f.lua_type_slot);
    EXPECT_EQ(image.find_import("msvcrt.dll"), nullptr);
}

TEST(PeImageGood, ReadsEveryResourceLeaf) {
    const Image image = parse(fixture().file);
    struct Expected {
        ResourceId type, name;
        std::uint16_t language;
        std::uint32_t code_page;
        std::size_t size;
    };
    // In the order of the tree. The third name is the one patched in after the build and is
    // expected in UTF-8, including the surrogate pair as a single character.
    const std::vector<Expected> expected = {
        {"PNG", "PIM_GREENLIGHT.PNG", 1033, 0, 4},
        {"LUA", "INFO.LUA", 1033, 0, 4},
        {"LUA", "\u00c4\u20ac\U0001F600.LUA", 1031, 1252, 1},
        {std::uint16_t(16), std::uint16_t(1), 1033, 0, fixture_version_block().size()},
        {std::uint16_t(24), std::uint16_t(2), 1033, 0, 11},
    };
    const auto& resources = image.resources();
    ASSERT_EQ(resources.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(resources[i].type, expected[i].type);
        EXPECT_EQ(resources[i].name, expected[i].name);
        EXPECT_EQ(resources[i].language, expected[i].language);
        EXPECT_EQ(resources[i].code_page, expected[i].code_page);
        EXPECT_EQ(resources[i].data.size(), expected[i].size);
    }
    EXPECT_EQ(resources[0].data, (Bytes{0x89, 'P', 'N', 'G'}));
    // A numeric id is written with "#", the form in which resource errors name it.
    EXPECT_EQ(resources[4].type.to_string(), "#24");
}

TEST(PeImageGood, FindsNamedResourcesIgnoringAsciiCase) {
    const Image image = parse(fixture().file);
    const auto* upper = image.find("PNG", "PIM_GREENLIGHT.PNG");
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(image.find("png", "pim_greenlight.png"), upper);
    // With a language given, the leaf must match it as well: 1033 finds the picture, and 1031 on
    // the next line does not.
    EXPECT_EQ(image.find("Png", "Pim_GreenLight.png", 1033), upper);
    EXPECT_EQ(image.find("PNG", "PIM_GREENLIGHT.PNG", 1031), nullptr);
    EXPECT_EQ(image.find("PNG", "PIM_GREENLIGHT"), nullptr);
    EXPECT_EQ(image.find("LUA", "\u00e4\u20ac\U0001F600.lua"), nullptr);  // only ASCII folds
    EXPECT_NE(image.find("lua", "\u00c4\u20ac\U0001F600.lua"), nullptr);
    EXPECT_EQ(image.find(std::uint16_t(16), std::uint16_t(1)), &image.resources()[3]);
    EXPECT_EQ(image.find("#16", std::uint16_t(1)), nullptr);  // a name never matches an id
    EXPECT_EQ(image.find(std::uint16_t(16), std::uint16_t(2)), nullptr);
}

TEST(PeImageGood, ReadsBytesAtAnRva) {
    const Fixture& f = fixture();
    const Image image = parse(f.file);
    const auto code = image.view(0x1000, 7, "code");
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 3), (Bytes{0x48, 0xFF, 0x25}));
    // 0x11 is the virtual size. The raw size in the header is 0x200, but the bytes after the data
    // are only padding.
    EXPECT_EQ(image.view_to_end(0x1000).size, 0x11u);  // the section's data, not its padding
    EXPECT_EQ(image.view_to_end(0x1010).to_vector(), Bytes{0xC3});
    EXPECT_EQ(image.view(0, 2).to_vector(), (Bytes{'M', 'Z'}));  // the headers are mapped too
    // Offset 0x600: the headers take 0x400 bytes and the padded .text another 0x200.
    EXPECT_EQ(image.offset_of(0x2000, 4), f.layout.raw_offsets[1]);
    // Only one byte is left at 0x1010, so a range of two does not fit and has no offset.
    EXPECT_EQ(image.offset_of(0x1010, 2), std::nullopt);
    EXPECT_EQ(image.view_to_end(0x4000).size, 0u);  // uninitialised data has no bytes in the file
    EXPECT_EQ(image.view_to_end(0x9000).size, 0u);

    // Ranges that cross the end of the data, lie in a section without data, or start at the very
    // top of the address space. With SIZE_MAX the sum of start and size would wrap around, so a
    // check that simply adds them would accept it.
    struct Case {
        std::uint32_t rva;
        std::size_t size;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {0x1010, 2, "fixture.dll: code at RVA 0x1010 (2 bytes) lies outside the file"},
             {0x4000, 1, "fixture.dll: code at RVA 0x4000 (1 bytes) lies outside the file"},
             {0x1000, SIZE_MAX, "fixture.dll: code at RVA 0x1000 (" + std::to_string(SIZE_MAX) +
                                    " bytes) lies outside the file"},
             {0xFFFFFFFF, 1, "fixture.dll: code at RVA 0xffffffff (1 bytes) lies outside the file"},
         }) {
        SCOPED_TRACE(c.message);
        try {
            image.view(c.rva, c.size, "code");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(PeImageGood, LoadsFromAFileAndNamesAMissingOne) {
    // The path becomes the label of the loaded image and so the prefix of its errors.
    const std::string path = testing::TempDir() + "pe_image_test_fixture.dll";
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(fixture().file.data(), 1, fixture().file.size(), out);
        std::fclose(out);
    }
    const Image image = Image::load(path);
    EXPECT_EQ(image.label(), path);
    EXPECT_EQ(describe(image), describe(parse(fixture().file)));
    // The file is removed only now, so that the second load with the same path meets a missing
    // file.
    std::remove(path.c_str());

    try {
        Image::load(path);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": cannot open: No such file or directory");
    }
}

// The directories are all zero here, which has to read as absent and not as an error.
TEST(PeImageGood, ImageWithoutDirectoriesHasNoExportsImportsOrResources) {
    Layout layout;
    const Image image = parse(build_image({{".text", 0x1000, 0x60000020, {0xC3}}}, {}, &layout));
    EXPECT_FALSE(image.exports().present);
    EXPECT_TRUE(image.exports().functions.empty());
    EXPECT_TRUE(image.imports().empty());
    EXPECT_TRUE(image.resources().empty());
}

// ---- damaged images

TEST(PeImageDamaged, EveryTruncationFailsCleanlyOrParsesTheSame) {
    const Bytes& good = fixture().file;
    const std::string full = describe(parse(good));
    // Covers each length from the empty file to one byte short of the whole.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const Bytes prefix(good.begin(), good.begin() + n);
        try {
            // A prefix may parse only if nothing is lost; an image that is silently missing a
            // section, import or resource fails here.
            EXPECT_EQ(describe(parse(prefix)), full) << "prefix of " << n << " bytes";
        } catch (const Error& e) {
            // The message must begin with the label. An exception of another type is not caught,
            // so it fails the test.
            EXPECT_EQ(std::string(e.what()).rfind("fixture.dll: ", 0), 0u) << e.what();
        }
    }
}

// Parsing must not crash whatever a single byte holds; run under the
// sanitizers this proves every read is bounded.
TEST(PeImageDamaged, EverySingleByteCorruptionFailsCleanlyOrParses) {
    const Bytes& good = fixture().file;
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Two values per byte: all bits set, and the top bit flipped. The first makes sizes and
        // offsets large, the second turns marker bits on or off, such as those in resource
        // entries.
        for (std::uint8_t value : {std::uint8_t(0xFF), std::uint8_t(good[at] ^ 0x80)}) {
            Bytes bad = good;
            bad[at] = value;
            try {
                // The result does not matter, as the damaged byte may be one the reader has no
                // reason to reject. Error is the only exception allowed.
                parse(bad);
            } catch (const Error&) {
            }
        }
    }
}

// One kind of damage. `apply` changes a fresh copy of the fixture's bytes and uses the fixture to
// find the field; `message` is the expected error without the label.
struct Damage {
    std::string what;
    std::function<void(Bytes&, const Fixture&)> apply;
    std::string message;
};

// Takes an offset from the root of the resource tree, as ResourceLayout holds them.
std::size_t rsrc_offset(const Fixture& f, std::uint32_t relative) { return f.layout.file_offset(0x3000 + relative); }

// Many of the numbers are chosen so that 32-bit arithmetic would wrap to something harmless.
// 0x20000000 directories of 8 bytes and 0x40000000 functions of 4 bytes both come to 2^32, which
// is 0 in 32 bits, and a raw offset of 0xFFFFFF00 plus 0x200 gives 0x100. The expected messages
// hold the full values, so they show that the reader calculated in a wider type.
const std::vector<Damage>& damages() {
    // Some expected numbers follow from the layout. The export name at 0x1010 is the last byte of
    // .text, with no zero behind it. 0xFFFF named entries join the 4 counted as ids: 65539 * 8 =
    // 524312 bytes. A directory offset of 0xFFFFFFF0 loses its high bit and gives 0x7FFFFFF0 +
    // 0x3000 = 0x80002ff0. A name of 0x7FFF units has 65534 bytes and starts 2 bytes after its
    // count.
    static const std::vector<Damage> cases = {
        {"no MZ", [](Bytes& b, const Fixture&) { b[0] = 'X'; }, "not a PE image (no MZ signature)"},
        {"empty file", [](Bytes& b, const Fixture&) { b.clear(); }, "not a PE image (no MZ signature)"},
        {"short DOS header", [](Bytes& b, const Fixture&) { b.resize(40); }, "truncated DOS header"},
        {"PE header offset past end", [](Bytes& b, const Fixture&) { put32(b, 0x3C, 0xFFFFFFFE); },
         "PE header past end of file"},
        {"bad PE signature", [](Bytes& b, const Fixture& f) { b[f.layout.pe + 1] = 'X'; }, "no PE signature"},
        {"PE32 image", [](Bytes& b, const Fixture& f) { put16(b, f.layout.optional, 0x10b); },
         "not a PE32+ image (optional header magic 0x10b)"},
        {"optional header too small", [](Bytes& b, const Fixture& f) { put16(b, f.layout.coff + 16, 100); },
         "optional header too small (100 bytes)"},
        {"optional header past end", [](Bytes& b, const Fixture& f) { put16(b, f.layout.coff + 16, 0xFFFF); },
         "truncated optional header"},
        {"too many data directories", [](Bytes& b, const Fixture& f) { put32(b, f.layout.optional + 108, 0x20000000); },
         "optional header too small for its 536870912 data directories"},
        {"section table past end", [](Bytes& b, const Fixture& f) { put16(b, f.layout.coff + 2, 0xFFFF); },
         "truncated section table"},
        {"section data past end",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.section_header(4) + 16, get32(b, f.layout.section_header(4) + 16) + 1); },
         "section .rsrc: raw data past end of file"},
        {"section offset and size overflow",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.section_header(0) + 20, 0xFFFFFF00); },
         "section .text: raw data past end of file"},
        {"export directory outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.directory(0), 0x9000); },
         "export directory at RVA 0x9000 (40 bytes) lies outside the file"},
        {"export address table too long",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.export_directory + 20), 0x40000000); },
         "export address table at RVA 0x2028 (4294967296 bytes) lies outside the file"},
        {"export ordinal base overflows",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.export_directory + 16), 0xFFFFFFFE); },
         "export ordinal base 4294967294 leaves no room for 4 functions"},
        {"export name ordinal past the table",
         [](Bytes& b, const Fixture& f) { put16(b, f.layout.file_offset(f.export_ordinal_table + 2), 99); },
         "export name ordinal 99 past the address table (4 slots)"},
        {"export name runs past its section",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.export_name_table), 0x1010); },
         "export name at RVA 0x1010 runs past the end of its section"},
        {"export name outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.export_name_table), 0x7FFFFFF0); },
         "export name at RVA 0x7ffffff0 lies outside the file"},
        {"import directory outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.directory(1), 0x1008); },
         "import descriptor at RVA 0x1008 (20 bytes) lies outside the file"},
        {"import DLL name outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.import_directory + 12), 0xDEAD0000); },
         "import DLL name at RVA 0xdead0000 lies outside the file"},
        {"import without address table",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.import_directory + 16), 0); },
         "import of KERNEL32.dll has no address table"},
        {"import lookup table outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(f.import_directory), 0xFFFFFFF8); },
         "import lookup table of KERNEL32.dll at RVA 0xfffffff8 (8 bytes) lies outside the file"},
        {"import name outside",
         [](Bytes& b, const Fixture& f) { put32(b, f.layout.file_offset(get32(b, f.layout.file_offset(f.import_directory))), 0x7FFFFFFF); },
         "import name of KERNEL32.dll at RVA 0x7fffffff (2 bytes) lies outside the file"},
        {"resource directory loop",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, f.resources.first_type_directory + 16 + 4), 0x80000000); },
         "resource directory loop at offset 0x0"},
        {"resource directory shared by two types",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, 16 + 8 + 4), get32(b, rsrc_offset(f, 16 + 4))); },
         "resource directory loop at offset " + std::string("0x") + hex(fixture().resources.first_type_directory)},
        {"resource directory nested too deep",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, f.resources.first_name_directory + 16 + 4), 0x80000100); },
         "resource directory nested deeper than type, name and language"},
        {"resource data above the language level",
         [](Bytes& b, const Fixture& f) {
             // The offset of a data entry has no high bit, so the entry in the type's directory
             // now claims to be data one level too early.
             put32(b, rsrc_offset(f, f.resources.first_type_directory + 16 + 4), f.resources.first_data_entry);
         },
         "resource PNG/PIM_GREENLIGHT.PNG: data entry above the language level"},
        {"resource language is a name",
         [](Bytes& b, const Fixture& f) {
             // The first string written is the name of the first type, so the message shows "PNG"
             // as the language.
             put32(b, rsrc_offset(f, f.resources.first_name_directory + 16), 0x80000000u | f.resources.first_string);
         },
         "resource language PNG is a name, not a number"},
        {"resource entries past end",
         [](Bytes& b, const Fixture& f) { put16(b, rsrc_offset(f, 12), 0xFFFF); },
         "resource directory entries at RVA 0x3010 (524312 bytes) lies outside the file"},
        {"resource directory offset outside",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, 16 + 4), 0xFFFFFFF0); },
         "resource directory at RVA 0x80002ff0 (16 bytes) lies outside the file"},
        {"resource name past end",
         [](Bytes& b, const Fixture& f) { put16(b, rsrc_offset(f, f.resources.first_string), 0x7FFF); },
         "resource name at RVA 0x" + hex(0x3000 + fixture().resources.first_string + 2) +
             " (65534 bytes) lies outside the file"},
        {"resource data outside",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, f.resources.first_data_entry), 0xFFFFFF00); },
         "resource PNG/PIM_GREENLIGHT.PNG data at RVA 0xffffff00 (4 bytes) lies outside the file"},
        {"resource data size overflows",
         [](Bytes& b, const Fixture& f) { put32(b, rsrc_offset(f, f.resources.first_data_entry + 4), 0xFFFFFFFF); },
         "resource PNG/PIM_GREENLIGHT.PNG data at RVA 0x" +
             hex(get32(fixture().file, rsrc_offset(fixture(), fixture().resources.first_data_entry))) +
             " (4294967295 bytes) lies outside the file"},
    };
    return cases;
}

TEST(PeImageDamaged, FieldDamageGivesANamedError) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.what);
        // A new copy for each case, so that one damage does not affect the next.
        Bytes bad = fixture().file;
        d.apply(bad, fixture());
        // The whole message is compared, so a case cannot pass because some other check happened
        // to fail first.
        EXPECT_EQ(parse_error(bad), "fixture.dll: " + d.message);
    }
}

// Many resource leaves whose data entries all name the whole .rsrc
// section: each reads as the full block, so the copies would add up to far
// more than the file. The reader refuses once the total passes the file's
// size, naming the leaf.
TEST(PeImageDamaged, ResourceDataSharedByManyEntriesIsRefusedOnceItExceedsTheFile) {
    constexpr int kLeaves = 200;
    std::vector<Leaf> leaves;
    // One type, 10, with the names 1 to 200 and 4 bytes of data each.
    for (int i = 0; i < kLeaves; ++i) leaves.push_back({ResourceId(10), ResourceId(std::uint16_t(i + 1)), 0, 0, Bytes(4)});
    ResourceLayout resources;
    const Bytes tree = build_resources(0x1000, leaves, &resources);
    Layout layout;
    Bytes file = build_image({{".rsrc", 0x1000, 0x40000040, tree}},
                             {{2, {0x1000, std::uint32_t(tree.size())}}}, &layout);
    for (int i = 0; i < kLeaves; ++i) {
        // The step of 20 is a 16-byte data entry and its 4 bytes of data. It holds only because
        // that needs no padding; another data size would call for another step.
        const std::size_t entry = layout.file_offset(0x1000 + resources.first_data_entry + 20 * i);
        // Points the entry at the start of the section, with the size of the whole tree on the
        // next line.
        put32(file, entry, 0x1000);
        put32(file, entry + 4, std::uint32_t(tree.size()));
    }
    // The tree has 24 + 1616 + 4800 bytes of directories and 200 * 20 of entries and data, 10440
    // in all, and the file has 1024 more, 11464. One leaf fits, so the second is refused and named
    // "#10/#2".
    const std::size_t fits = file.size() / tree.size();  // leaves read before the total passes the file
    EXPECT_EQ(parse_error(file), "fixture.dll: resource #10/#" + std::to_string(fits + 1) +
                                     " data: the resource data read in total would exceed the file's " +
                                     std::to_string(file.size()) + " bytes");
    // The same tree with its own data per leaf reads.
    Layout plain;
    // Here the leaves add up to only 200 * 4 = 800 bytes, so the limit does not get in the way of
    // a normal image with many resources.
    EXPECT_EQ(std::size_t(kLeaves),
              parse(build_image({{".rsrc", 0x1000, 0x40000040, tree}}, {{2, {0x1000, std::uint32_t(tree.size())}}}, &plain))
                  .resources()
                  .size());
}

// ---- version blocks

std::string version_error(const Bytes& b) {
    try {
        // The label "v.dll" goes into the message as it does for an image; "" means that no error
        // was thrown.
        zephyn::pe::parse_version_info(b, "v.dll");
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(PeVersionInfo, ReadsFixedInfoStringTablesAndTranslations) {
    const Image image = parse(fixture().file);
    const auto* r = image.find(zephyn::pe::kResourceTypeVersion, std::uint16_t(1));
    ASSERT_NE(r, nullptr);
    const auto info = zephyn::pe::parse_version_info(r->data, image.label());
    ASSERT_TRUE(info.fixed.has_value());
    const auto& fixed = *info.fixed;
    EXPECT_EQ(fixed.struct_version, 0x10000u);
    // Each 32-bit word splits into its high and low half, high half first.
    EXPECT_EQ(std::vector<int>(fixed.file_version, fixed.file_version + 4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<int>(fixed.product_version, fixed.product_version + 4), (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(fixed.flags_mask, 0x3Fu);
    EXPECT_EQ(fixed.flags, 1u);
    EXPECT_EQ(fixed.os, 0x40004u);
    EXPECT_EQ(fixed.type, 2u);
    EXPECT_EQ(fixed.subtype, 0u);
    // The two words of the date join with the first as the upper half: 0x11223344 and 0x55667788.
    EXPECT_EQ(fixed.date, 0x1122334455667788ull);

    using Table = std::map<std::string, std::string>;
    const std::map<std::string, Table> tables = {
        {"040904B0",
         {{"CompanyName", "Tavix"}, {"FileDescription", "\u00dcn\u00efcode \u20ac\U0001F600"}, {"Empty", ""}}},
        {"040704E4", {{"ProductName", "Zephyn"}}},
    };
    EXPECT_EQ(info.string_tables, tables);
    using Pair = std::pair<std::uint16_t, std::uint16_t>;
    // Language first and code page second, in the order of the file.
    EXPECT_EQ(info.translations, (std::vector<Pair>{{0x0409, 0x04B0}, {0x0407, 0x04E4}}));
}

TEST(PeVersionInfo, BlockWithoutFixedInfo) {
    // A value length of 0 means that there is no fixed part, which is allowed; a length that is
    // merely too small is an error, as the next test shows.
    const auto info = zephyn::pe::parse_version_info(version_block("VS_VERSION_INFO", 0, {}, 0, {}), "v.dll");
    EXPECT_FALSE(info.fixed.has_value());
    EXPECT_TRUE(info.string_tables.empty());
    EXPECT_TRUE(info.translations.empty());
}

TEST(PeVersionInfo, DamagedBlocksGiveANamedError) {
    const Bytes good = fixture_version_block();
    // The offset of the first child, 92. It is already a multiple of 4, so no padding comes before
    // it.
    const std::size_t string_file_info = 40 + 52;  // header, key and padding, fixed info
    struct Case {
        std::string what;
        std::function<void(Bytes&)> apply;
        std::string message;
    };
    // Offsets 0 and 2 are the length and value length of the root block, and 40 is the first byte
    // of its fixed part. 6 + 2 * 10 is the eleventh character of the key, the second underscore. A
    // child of length 0 has to be an error, because a reader stepping by the length would never
    // get past it.
    const std::vector<Case> cases = {
        {"too short", [](Bytes& b) { b.resize(4); }, "truncated block at offset 0"},
        {"length past the data", [](Bytes& b) { put16(b, 0, std::uint16_t(b.size() + 1)); },
         "block at offset 0 runs past its parent"},
        {"wrong root key", [](Bytes& b) { b[6 + 2 * 10] = 'X'; }, "root key is \"VS_VERSIONXINFO\", not \"VS_VERSION_INFO\""},
        {"bad fixed signature", [](Bytes& b) { b[40] ^= 1; }, "bad fixed file information signature"},
        {"fixed info too short", [](Bytes& b) { put16(b, 2, 20); }, "fixed file information too short"},
        {"fixed info past its block", [](Bytes& b) { put16(b, 2, 0xFFF0); }, "value of VS_VERSION_INFO runs past its block"},
        {"child past its parent", [=](Bytes& b) { put16(b, string_file_info, 0xFFF0); },
         "block at offset " + std::to_string(string_file_info) + " runs past its parent"},
        {"zero-length child", [=](Bytes& b) { put16(b, string_file_info, 0); },
         "block at offset " + std::to_string(string_file_info) + " has length 0"},
        {"unterminated key",
         [](Bytes& b) {
             // Twelve bytes, as the length says: the header and three characters, with no room for
             // the key's terminator.
             b = {12, 0, 0, 0, 0, 0, 'V', 0, 'S', 0, '_', 0};
         },
         "key of the block at offset 0 runs past its end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.apply(bad);
        EXPECT_EQ(version_error(bad), "v.dll: version block: " + c.message);
    }
    // The root block states the full length, so no shorter prefix can be valid, not even one that
    // only loses the last byte.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(version_error(Bytes(good.begin(), good.begin() + n)), "") << "prefix of " << n << " bytes";
}

TEST(PeText, ConvertsUtf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    // Each surrogate without its partner becomes one U+FFFD, and the character after it is kept: a
    // lone 0xD800 followed by "x" gives the replacement and then "x".
    for (const Case& c : std::vector<Case>{
             {u"", ""},
             {u"Lua", "Lua"},
             {u"\u00e9\u20ac", "\u00e9\u20ac"},
             {u"\U0001F600", "\U0001F600"},
             {std::u16string(1, char16_t(0xD800)) + u"x", "\uFFFDx"},    // lone high surrogate
             {std::u16string(1, char16_t(0xDC00)), "\uFFFD"},             // lone low surrogate
             {u"a" + std::u16string(1, char16_t(0xD83D)), "a\uFFFD"},     // high surrogate at the end
         }) {
        Bytes b;
        add_utf16(b, c.in);
        // The size counts UTF-16 units, not bytes. For the empty text it is 0 and data() may be
        // null, so nothing may be read from it.
        EXPECT_EQ(zephyn::pe::utf16le_to_utf8(b.data(), c.in.size()), c.out);
    }
    // Only A to Z fold. The two umlauts differ in case but stay different, and texts of different
    // length are never equal, even if one starts with the other.
    EXPECT_TRUE(zephyn::pe::equals_ignore_ascii_case("pim_greenlight.png", "PIM_GREENLIGHT.PNG"));
    EXPECT_FALSE(zephyn::pe::equals_ignore_ascii_case("\u00e4", "\u00c4"));
    EXPECT_FALSE(zephyn::pe::equals_ignore_ascii_case("a", "ab"));
}

}  // namespace
