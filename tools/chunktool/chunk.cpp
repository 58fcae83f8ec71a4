#include "chunk.h"

#include <cstring>

namespace zephyn::chunk {

const unsigned char kHeader[12] = {0x1B, 'L', 'u', 'a', 0x51, 0x00, 0x01, 0x04, 0x08, 0x04, 0x08, 0x00};

namespace {

constexpr int kTypeNil = 0;
constexpr int kTypeBoolean = 1;
constexpr int kTypeNumber = 3;
constexpr int kTypeString = 4;
constexpr int kVarargIsVararg = 2;

// The fewest bytes one element of each counted list takes in a chunk. Lua's
// loader allocates a list by its count before reading it, so a count whose
// elements cannot fit the bytes left is refused before it reaches Lua.
constexpr std::uint64_t kInstructionBytes = 4;
constexpr std::uint64_t kConstantBytes = 1;       // the type byte of nil
constexpr std::uint64_t kFunctionBytes = 44;      // empty source, no lists
constexpr std::uint64_t kLineInfoBytes = 4;
constexpr std::uint64_t kLocalBytes = 16;         // empty name, two ints
constexpr std::uint64_t kUpvalueNameBytes = 8;    // empty name

// Walks one chunk. With `out`, the chunk must be of the stored form and
// `out` (a copy of it) gets the line value; without, any chunk with this
// header is walked and only its structure is checked.
class Walker {
public:
    Walker(const std::string& in, std::string* out, std::uint32_t line_value)
        : in_(in), out_(out), line_value_(line_value) {}

    void function(const std::string& where, bool top_level) {
        std::uint64_t source = size("source name", where);
        if (out_ && source != 0) fail(where, "source name is not empty (" + std::to_string(source) + " bytes)");
        skip(source, where, "source name");
        patch_int(where);  // line defined
        patch_int(where);  // last line defined
        std::size_t fixed_at = pos_;
        need(4, where, "parameter counts");
        int nups = byte_at(fixed_at), numparams = byte_at(fixed_at + 1), vararg = byte_at(fixed_at + 2);
        (void)nups;
        pos_ += 4;
        if (out_ && top_level && numparams != 0)
            fail(where, "top-level function takes " + std::to_string(numparams) + " fixed parameters");
        if (out_ && top_level && vararg != kVarargIsVararg)
            fail(where, "top-level function has vararg flag " + std::to_string(vararg) + ", expected 2");

        skip(count("code size", where, kInstructionBytes) * kInstructionBytes, where, "code");
        std::uint32_t constants = count("constant count", where, kConstantBytes);
        for (std::uint32_t i = 0; i < constants; ++i) constant(where);
        std::uint32_t protos = count("function count", where, kFunctionBytes);
        for (std::uint32_t i = 0; i < protos; ++i)
            function(where + "/" + std::to_string(i + 1), false);
        std::uint32_t lines = count("line info size", where, kLineInfoBytes);
        if (out_ && lines != 0) fail(where, "has line info (" + std::to_string(lines) + " entries)");
        skip(lines * kLineInfoBytes, where, "line info");
        std::uint32_t locals = count("local count", where, kLocalBytes);
        if (out_ && locals != 0) fail(where, "has local names (" + std::to_string(locals) + ")");
        for (std::uint32_t i = 0; i < locals; ++i) {
            skip(size("local name", where), where, "local name");
            skip(8, where, "local scope");
        }
        std::uint32_t upvalues = count("upvalue name count", where, kUpvalueNameBytes);
        if (out_ && upvalues != 0) fail(where, "has upvalue names (" + std::to_string(upvalues) + ")");
        for (std::uint32_t i = 0; i < upvalues; ++i) skip(size("upvalue name", where), where, "upvalue name");
    }

    std::size_t position() const { return pos_; }

private:
    [[noreturn]] void fail(const std::string& where, const std::string& what) {
        throw Error("function " + where + ": " + what);
    }

    void need(std::uint64_t n, const std::string& where, const char* what) {
        if (n > in_.size() - pos_) fail(where, std::string("truncated in ") + what);
    }

    int byte_at(std::size_t at) const { return static_cast<unsigned char>(in_[at]); }

    std::uint64_t little(std::size_t at, int width) const {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | byte_at(at + i);
        return v;
    }

    // A count of elements of at least `each` bytes, which must all fit in
    // the bytes left.
    std::uint32_t count(const char* what, const std::string& where, std::uint64_t each) {
        need(4, where, what);
        auto v = static_cast<std::uint32_t>(little(pos_, 4));
        pos_ += 4;
        if (v > 0x7FFFFFFFu) fail(where, std::string("negative ") + what);
        const std::uint64_t left = in_.size() - pos_;
        if (v * each > left)
            fail(where, std::string(what) + " " + std::to_string(v) + " does not fit the " + std::to_string(left) +
                            " bytes left");
        return v;
    }

    std::uint64_t size(const char* what, const std::string& where) {
        need(8, where, what);
        std::uint64_t v = little(pos_, 8);
        pos_ += 8;
        return v;
    }

    void skip(std::uint64_t n, const std::string& where, const char* what) {
        need(n, where, what);
        pos_ += static_cast<std::size_t>(n);
    }

    void patch_int(const std::string& where) {
        need(4, where, "line-defined fields");
        if (out_)
            for (int i = 0; i < 4; ++i) (*out_)[pos_ + i] = static_cast<char>((line_value_ >> (8 * i)) & 0xFF);
        pos_ += 4;
    }

    void constant(const std::string& where) {
        need(1, where, "constant type");
        int type = byte_at(pos_++);
        switch (type) {
        case kTypeNil: break;
        case kTypeBoolean: skip(1, where, "boolean constant"); break;
        case kTypeNumber: skip(8, where, "number constant"); break;
        case kTypeString: skip(size("string constant", where), where, "string constant"); break;
        default: fail(where, "unknown constant type " + std::to_string(type));
        }
    }

    const std::string& in_;
    std::string* out_;
    std::uint32_t line_value_;
    std::size_t pos_ = sizeof kHeader;
};

}  // namespace

std::uint32_t line_value_for(const std::string& name) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h & 0x7FFFFFFFu;
}

namespace {

// Walks the whole chunk, which must end where its top-level function does.
void walk(const std::string& bytes, std::string* out, std::uint32_t line_value) {
    if (bytes.size() < sizeof kHeader || std::memcmp(bytes.data(), kHeader, sizeof kHeader) != 0)
        throw Error("header is not that of a 64-bit little-endian Lua 5.1 chunk");
    Walker walker(bytes, out, line_value);
    walker.function("main", true);
    if (walker.position() != bytes.size())
        throw Error(std::to_string(bytes.size() - walker.position()) +
                    " bytes follow the end of the top-level function");
}

}  // namespace

std::string normalise(const std::string& bytes, std::uint32_t line_value) {
    if (line_value > 0x7FFFFFFFu) throw Error("line value does not fit in 31 bits");
    std::string out = bytes;
    walk(bytes, &out, line_value);
    return out;
}

void check(const std::string& bytes) { walk(bytes, nullptr, 0); }

bool is_precompiled(const char* bytes, std::size_t size) { return size > 0 && bytes[0] == '\033'; }

}  // namespace zephyn::chunk
