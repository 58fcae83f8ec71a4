/*
 * Turns the bytes of a version resource into a VersionInfo by walking a tree of nested,
 * length-prefixed blocks. Parser decodes one block at a time and hands back offsets rather than
 * copies of values; parse_version_info starts at the root and asks for children level by level.
 * Each block is checked against the end of its parent before its contents are read, so later reads
 * rely on those offsets. A malformed block throws Error and no partial result is returned.
 */
#include "pe/pe_version.h"

namespace zephyn::pe {

namespace {

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::size_t kFixedSize = 52;
constexpr std::size_t kBlockHeaderSize = 6;

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t(3); }

// One block of the version tree: length, value length, type, key, value,
// children. Offsets are into the whole resource, aligned from its start.
struct Block {
    // After a successful parse, begin < value_begin <= value_end <= children_begin <= end.
    std::size_t begin = 0, end = 0;
    std::uint16_t type = 0;
    std::string key;
    std::size_t value_begin = 0, value_end = 0;
    std::size_t children_begin = 0;
};

class Parser {
public:
    // Keeps a pointer and a reference, so both the bytes and the label must outlive the parser.
    Parser(const std::uint8_t* data, const std::string& label) : data_(data), label_(label) {}

    [[noreturn]] void fail(const std::string& message) const {
        throw Error(label_ + ": version block: " + message);
    }

    Block block(std::size_t at, std::size_t limit) const {
        // Needs at <= limit, or the unsigned subtraction wraps. An empty resource fails here
        // before any byte is read.
        if (limit - at < kBlockHeaderSize) fail("truncated block at offset " + std::to_string(at));
        Block b;
        b.begin = at;
        const std::size_t length = u16(data_ + at);
        const std::size_t value_length = u16(data_ + at + 2);
        b.type = u16(data_ + at + 4);
        // The minimum length also guarantees that children() moves forward with each block.
        if (length < kBlockHeaderSize)
            fail("block at offset " + std::to_string(at) + " has length " + std::to_string(length));
        if (length > limit - at)
            fail("block at offset " + std::to_string(at) + " runs past its parent");
        b.end = at + length;

        std::size_t p = at + kBlockHeaderSize;
        std::size_t units = 0;
        while (true) {
            if (b.end - p < 2) fail("key of the block at offset " + std::to_string(at) + " runs past its end");
            if (u16(data_ + p) == 0) break;
            p += 2;
            ++units;
        }
        b.key = utf16le_to_utf8(data_ + at + kBlockHeaderSize, units);
        // Skips the key's NUL, then pads. For the root, the 15-unit key ends at 6 + 30 = 36, the
        // NUL at 38, and the value starts at 40.
        b.value_begin = std::min(align4(p + 2), b.end);
        // Text values count UTF-16 units, binary ones bytes.
        const std::size_t value_bytes = b.type == 1 ? 2 * value_length : value_length;
        if (value_bytes > b.end - b.value_begin) {
            // Only a binary value that is too long is an error; a text value is cut at the end of
            // the block.
            if (b.type != 1) fail("value of " + b.key + " runs past its block");
            b.value_end = b.end;
        } else {
            b.value_end = b.value_begin + value_bytes;
        }
        b.children_begin = std::min(align4(b.value_end), b.end);
        return b;
    }

    std::vector<Block> children(const Block& parent) const {
        std::vector<Block> out;
        std::size_t at = parent.children_begin;
        while (at < parent.end) {
            out.push_back(block(at, parent.end));
            // A child's length need not include the padding after it: one ending at 102 is
            // followed by one at 104. Padding after the last child may step past parent.end, which
            // ends the loop.
            at = align4(out.back().end);
        }
        return out;
    }

    // A text value up to its first NUL.
    std::string text(const Block& b) const {
        // A value without a NUL ends at value_end, and an odd last byte is ignored.
        std::size_t units = 0;
        while (b.value_begin + 2 * units + 2 <= b.value_end && u16(data_ + b.value_begin + 2 * units) != 0) ++units;
        return utf16le_to_utf8(data_ + b.value_begin, units);
    }

private:
    const std::uint8_t* data_;
    const std::string& label_;
};

}  // namespace

VersionInfo parse_version_info(const std::uint8_t* data, std::size_t size, const std::string& label) {
    const Parser parser(data, label);
    const Block root = parser.block(0, size);
    if (root.key != "VS_VERSION_INFO") parser.fail("root key is \"" + root.key + "\", not \"VS_VERSION_INFO\"");

    VersionInfo info;
    // A root without a value is accepted and leaves info.fixed unset.
    if (root.value_end > root.value_begin) {
        if (root.value_end - root.value_begin < kFixedSize) parser.fail("fixed file information too short");
        const std::uint8_t* f = data + root.value_begin;
        if (u32(f) != kFixedSignature) parser.fail("bad fixed file information signature");
        FixedFileInfo fixed;
        fixed.struct_version = u32(f + 4);
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t file = u32(f + 8 + 4 * i);
            const std::uint32_t product = u32(f + 16 + 4 * i);
            // The high half comes first: 0x00010002 then 0x00030004 gives 1, 2, 3, 4.
            fixed.file_version[2 * i] = std::uint16_t(file >> 16);
            fixed.file_version[2 * i + 1] = std::uint16_t(file);
            fixed.product_version[2 * i] = std::uint16_t(product >> 16);
            fixed.product_version[2 * i + 1] = std::uint16_t(product);
        }
        fixed.flags_mask = u32(f + 24);
        fixed.flags = u32(f + 28);
        fixed.os = u32(f + 32);
        fixed.type = u32(f + 36);
        fixed.subtype = u32(f + 40);
        fixed.date = std::uint64_t(u32(f + 44)) << 32 | u32(f + 48);
        info.fixed = fixed;
    }

    for (const Block& child : parser.children(root)) {
        if (child.key == "StringFileInfo") {
            for (const Block& table : parser.children(child)) {
                // Creates the table even if it has no entries; tables with the same key share one
                // map.
                std::map<std::string, std::string>& entries = info.string_tables[table.key];
                for (const Block& entry : parser.children(table)) entries.emplace(entry.key, parser.text(entry));
            }
        } else if (child.key == "VarFileInfo") {
            for (const Block& var : parser.children(child)) {
                if (var.key != "Translation") continue;
                // Each pair takes 4 bytes; a shorter remainder is dropped.
                for (std::size_t p = var.value_begin; p + 4 <= var.value_end; p += 4)
                    info.translations.emplace_back(u16(data + p), u16(data + p + 2));
            }
        }
    }
    return info;
}

}  // namespace zephyn::pe
