/*
 * Walks a PNG held in memory from front to back and stops at the first deviation, which it returns
 * as text; an empty string means success all the way up. The file entry point only loads the bytes
 * and hands them to the in-memory check, which compares the signature, then the IHDR fields, then
 * steps through the later chunks by their lengths. Bounds are tested before each read, because the
 * byte-reading and CRC helpers take bare pointers and test nothing themselves. Pixel data is never
 * decompressed; it only passes through the CRC.
 */
#include "pngcheck.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pngcheck {

namespace {

constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Two 4-byte dimensions plus five single-byte fields: 4 + 4 + 5 = 13.
constexpr std::size_t kIhdrLength = 13;
constexpr std::uint32_t kBitDepth = 8;
constexpr std::uint32_t kColourType = 6;

// Widens each byte before shifting, since a byte of 0x80 or more promoted to int and shifted by 24
// would not fit a signed 32-bit int. Bytes 00 00 01 00 give 256.
std::uint32_t readBe32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

std::string hexBytes(const unsigned char* p, std::size_t n) {
    std::string out;
    // Exactly fits a space, two hex digits and the terminator.
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(p[i]));
        out += buf;
    }
    return out;
}

// A chunk type as text, with bytes outside printable ASCII escaped.
std::string chunkType(const unsigned char* p) {
    std::string out = "\"";
    for (int i = 0; i < 4; ++i) {
        // Quotes and backslashes are escaped as well, so the quoted result cannot be misread.
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
            out += static_cast<char>(p[i]);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(p[i]));
            out += buf;
        }
    }
    return out + "\"";
}

const char* colourTypeName(std::uint32_t t) {
    switch (t) {
        case 0: return "greyscale";
        case 2: return "RGB";
        case 3: return "palette";
        case 4: return "greyscale with alpha";
        case 6: return "RGBA";
        default: return "invalid";
    }
}

std::string truncated(std::size_t found, std::size_t needed, const std::string& what) {
    return "file is truncated: " + std::to_string(found) + " bytes, expected at least " +
           std::to_string(needed) + " for " + what;
}

// `chunk` points at the length field: 4 bytes of length, 4 of type, `length` of data, then the
// stored CRC. The caller must already have made sure that all 12 + `length` bytes are in the
// buffer.
std::string checkCrc(const unsigned char* chunk, std::uint32_t length, const std::string& type,
                     std::size_t offset) {
    const std::uint32_t stored = readBe32(chunk + 8 + length);
    // The CRC covers type and data but not the length field, hence the start at 4 and the 4 extra
    // bytes.
    const std::uint32_t computed = crc32(chunk + 4, 4 + std::size_t{length});
    if (stored == computed) {
        return {};
    }
    return type + " CRC at offset " + std::to_string(offset) + " is " + hex(stored) +
           ", expected " + hex(computed);
}

}  // namespace

std::uint32_t crc32(const unsigned char* data, std::size_t length) {
    // Built once, on the first call. Entry n is the CRC register after the eight bits of n have
    // been shifted through, which lets the loop below take a byte at a time.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    // The register starts as all ones and is inverted at the end, so empty input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::string checkPng(const std::vector<unsigned char>& bytes, std::uint32_t width,
                     std::uint32_t height) {
    const std::size_t size = bytes.size();
    const unsigned char* b = bytes.data();

    // Signature.
    const std::size_t sigLength = kSignature.size();
    // The size test comes first so that memcmp never reads past a short or empty buffer.
    if (size < sigLength || std::memcmp(b, kSignature.data(), sigLength) != 0) {
        const std::size_t n = size < sigLength ? size : sigLength;
        return "not a PNG file: signature is " + (n == 0 ? std::string("empty") : hexBytes(b, n)) +
               ", expected " + hexBytes(kSignature.data(), sigLength);
    }

    // First chunk: IHDR.
    const std::size_t ihdrEnd = sigLength + 8 + kIhdrLength + 4;
    // Sixteen bytes are enough to read the first chunk's length and type, so a wrong first chunk
    // is named as such even in a short file. The message still quotes the full 8 + 8 + 13 + 4 = 33
    // bytes.
    if (size < sigLength + 8) {
        return truncated(size, ihdrEnd, "the signature and IHDR");
    }
    const unsigned char* ihdr = b + sigLength;
    if (std::memcmp(ihdr + 4, "IHDR", 4) != 0) {
        return "first chunk is " + chunkType(ihdr + 4) + ", expected \"IHDR\"";
    }
    const std::uint32_t ihdrLength = readBe32(ihdr);
    // Must precede the CRC check: `ihdrEnd` assumes a length of 13, and only then does the size
    // test below cover the bytes checkCrc reads.
    if (ihdrLength != kIhdrLength) {
        return "IHDR length is " + std::to_string(ihdrLength) + ", expected " +
               std::to_string(kIhdrLength);
    }
    if (size < ihdrEnd) {
        return truncated(size, ihdrEnd, "the signature and IHDR");
    }
    if (std::string e = checkCrc(ihdr, ihdrLength, "IHDR", sigLength); !e.empty()) {
        return e;
    }
    const unsigned char* fields = ihdr + 8;
    const std::uint32_t foundWidth = readBe32(fields);
    const std::uint32_t foundHeight = readBe32(fields + 4);
    const std::uint32_t bitDepth = fields[8];
    const std::uint32_t colourType = fields[9];
    if (foundWidth != width || foundHeight != height) {
        return "size is " + std::to_string(foundWidth) + "x" + std::to_string(foundHeight) +
               ", expected " + std::to_string(width) + "x" + std::to_string(height);
    }
    if (bitDepth != kBitDepth) {
        return "bit depth is " + std::to_string(bitDepth) + ", expected " +
               std::to_string(kBitDepth);
    }
    if (colourType != kColourType) {
        return "colour type is " + std::to_string(colourType) + " (" + colourTypeName(colourType) +
               "), expected " + std::to_string(kColourType) + " (" + colourTypeName(kColourType) +
               ")";
    }

    // The remaining chunks: each fits the file and has a correct CRC; at
    // least one IDAT; IEND last, at the very end of the file.
    bool sawIdat = false;
    // `pos` is the offset of the next chunk and never exceeds `size`, so `size - pos` cannot wrap.
    std::size_t pos = ihdrEnd;
    while (true) {
        if (size - pos < 8) {
            return truncated(size, pos + 12, "a chunk at offset " + std::to_string(pos) +
                                                 " (the file ends without IEND)");
        }
        const unsigned char* chunk = b + pos;
        const std::uint32_t length = readBe32(chunk);
        const std::string type = chunkType(chunk + 4);
        // The first test keeps `size - pos - 12` from wrapping, and subtracting avoids a sum that
        // a huge length could overflow. With 20 bytes left, the longest length accepted is 8.
        if (size - pos < 12 || length > size - pos - 12) {
            return truncated(size, pos + 12 + std::size_t{length},
                             "chunk " + type + " at offset " + std::to_string(pos));
        }
        if (std::string e = checkCrc(chunk, length, "chunk " + type, pos); !e.empty()) {
            return e;
        }
        // Moves on by at least 12 bytes, so the loop ends even with empty chunks. It happens
        // before the IEND test so that `pos` is then just past IEND, as the trailing-bytes check
        // needs.
        pos += 12 + std::size_t{length};
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            sawIdat = true;
        } else if (std::memcmp(chunk + 4, "IEND", 4) == 0) {
            break;
        }
    }
    if (!sawIdat) {
        return "no IDAT chunk, expected image data before IEND";
    }
    if (pos != size) {
        return std::to_string(size - pos) + " bytes after IEND, expected none";
    }
    return {};
}

std::string checkPngFile(const std::string& path, std::uint32_t width, std::uint32_t height) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    std::size_t n;
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart
    // afterwards.
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    const bool readFailed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int readError = errno;
    std::fclose(file);
    if (readFailed) {
        return std::string("cannot read: ") + std::strerror(readError);
    }
    return checkPng(bytes, width, height);
}

}  // namespace pngcheck
