// Tests of pngcheck's check (tools/pngcheck/pngcheck.h) on PNG files built
// in memory.

#include "pngcheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// PNG stores its integers most significant byte first whatever the host's order, so the value is
// taken apart by shifts: 26 becomes 00 00 00 1A.
void putBe32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// Appends length, type, data and CRC, which makes a chunk 12 bytes longer than its data. `type`
// must point to at least four characters. The length field counts the data alone, while the CRC
// covers type and data.
void putChunk(Bytes& out, const char* type, const Bytes& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, so that the CRC below starts at the type.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC is computed before putBe32 runs, so growing `out` there cannot invalidate the
    // pointer passed here.
    putBe32(out, pngcheck::crc32(out.data() + start, out.size() - start));
}

// A PNG file as far as pngcheck looks: signature, IHDR, an IDAT (whose
// content is not decoded) and IEND.
Bytes makePng(std::uint32_t width, std::uint32_t height, unsigned char bitDepth,
              unsigned char colourType) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBe32(ihdr, width);
    putBe32(ihdr, height);
    // With width and height these five bytes make the 13 data bytes that IHDR must have. The three
    // zeros are the compression, filter and interlace methods.
    ihdr.insert(ihdr.end(), {bitDepth, colourType, 0, 0, 0});
    putChunk(out, "IHDR", ihdr);
    // Five data bytes make a chunk of 17. Another length would move IEND and break the offsets and
    // sizes in the table below; other content would change the CRC that corruptIdat expects to
    // find stored.
    putChunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
    // A chunk without data still takes 12 bytes, so the whole file is 8 + 25 + 17 + 12 = 62 bytes.
    putChunk(out, "IEND", {});
    return out;
}

// The valid file that most cases damage in one place. Each call builds a new one, so cases share
// no bytes.
Bytes good() { return makePng(26, 26, 8, 6); }

// Works on its own copy. `n` has to be below the file's size, since resize would otherwise pad
// with zeros instead of cutting.
Bytes truncatedTo(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Leaves the stored CRC as it was, so a changed type or data byte also makes the CRC wrong. The
// firstChunkNotIhdr case therefore also requires the type to be reported ahead of the CRC. An
// offset past the end throws.
Bytes withByte(Bytes b, std::size_t at, unsigned char v) {
    b.at(at) = v;
    return b;
}

// `width` and `height` are the size asked of checkPng, which may differ from the one in `bytes`.
// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t width, height;
    std::string expected;  // empty: the file passes
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PngCheckCases : public ::testing::TestWithParam<Case> {};

// Compares the whole message, so wording, numbers and the choice of which problem is reported
// first are all fixed by the table.
TEST_P(PngCheckCases, Check) {
    const Case& c = GetParam();
    EXPECT_EQ(pngcheck::checkPng(c.bytes, c.width, c.height), c.expected);
}

// Offsets in a file made by makePng: signature 0..7, IHDR length 8..11,
// type 12..15, width 16..19, height 20..23, bit depth 24, colour type 25,
// IHDR CRC 29..32, IDAT chunk 33..49, IEND chunk 50..61.
INSTANTIATE_TEST_SUITE_P(
    Table, PngCheckCases,
    ::testing::Values(
        Case{"good26", good(), 26, 26, ""},
        Case{"good52", makePng(52, 52, 8, 6), 52, 52, ""},
        Case{"wrongSize", makePng(52, 52, 8, 6), 26, 26, "size is 52x52, expected 26x26"},
        Case{"wrongWidth", makePng(26, 27, 8, 6), 26, 26, "size is 26x27, expected 26x26"},
        Case{"colourTypeRgb", makePng(26, 26, 8, 2), 26, 26,
             "colour type is 2 (RGB), expected 6 (RGBA)"},
        Case{"colourTypePalette", makePng(26, 26, 8, 3), 26, 26,
             "colour type is 3 (palette), expected 6 (RGBA)"},
        Case{"bitDepth16", makePng(26, 26, 16, 6), 26, 26, "bit depth is 16, expected 8"},
        Case{"empty", Bytes{}, 26, 26,
             "not a PNG file: signature is empty, expected 89 50 4E 47 0D 0A 1A 0A"},
        Case{"notPng", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, 26, 26,
             "not a PNG file: signature is 47 49 46 38 39 61 00 00, expected 89 50 4E 47 0D 0A "
             "1A 0A"},
        Case{"shortSignature", truncatedTo(good(), 4), 26, 26,
             "not a PNG file: signature is 89 50 4E 47, expected 89 50 4E 47 0D 0A 1A 0A"},
        Case{"truncatedInIhdr", truncatedTo(good(), 20), 26, 26,
             "file is truncated: 20 bytes, expected at least 33 for the signature and IHDR"},
        Case{"truncatedAfterSignature", truncatedTo(good(), 8), 26, 26,
             "file is truncated: 8 bytes, expected at least 33 for the signature and IHDR"},
        Case{"truncatedInIdat", truncatedTo(good(), 44), 26, 26,
             "file is truncated: 44 bytes, expected at least 50 for chunk \"IDAT\" at offset 33"},
        Case{"truncatedInChunkHeader", truncatedTo(good(), 38), 26, 26,
             "file is truncated: 38 bytes, expected at least 45 for a chunk at offset 33 (the "
             "file ends without IEND)"},
        Case{"truncatedWithoutIend", truncatedTo(good(), 50), 26, 26,
             "file is truncated: 50 bytes, expected at least 62 for a chunk at offset 50 (the "
             "file ends without IEND)"},
        Case{"firstChunkNotIhdr", withByte(good(), 12, 'X'), 26, 26,
             "first chunk is \"XHDR\", expected \"IHDR\""},
        Case{"ihdrLength", withByte(good(), 11, 14), 26, 26, "IHDR length is 14, expected 13"},
        Case{"ihdrCrc", withByte(good(), 32, 0), 26, 26,
             "IHDR CRC at offset 8 is 0xA94A4C00, expected 0xA94A4CCE"},
        Case{"corruptIdat", withByte(good(), 41, 0xFF), 26, 26,
             "chunk \"IDAT\" CRC at offset 33 is 0x3829D9A2, expected 0x3BEFB520"},
        Case{"trailingBytes",
             [] {
                 // IEND ends at offset 61, so the added byte is number 63 and belongs to no chunk.
                 Bytes b = good();
                 b.push_back(0);
                 return b;
             }(),
             26, 26, "1 bytes after IEND, expected none"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// putChunk takes its CRCs from the function under test, so a file built here would agree with a
// wrong crc32. These constants do not depend on it.
TEST(PngCheck, Crc32KnownValues) {
    const unsigned char iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(pngcheck::crc32(iend, 4), 0xAE426082u);  // the CRC of every IEND chunk
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(pngcheck::crc32(digits, 9), 0xCBF43926u);  // the standard check value
}

TEST(PngCheck, MissingIdat) {
    Bytes b = good();
    // Removes offsets 33 to 49, the whole IDAT chunk, as the end of the range is excluded. The 45
    // bytes left are two intact chunks after the signature, so nothing but the absence of IDAT can
    // be reported.
    b.erase(b.begin() + 33, b.begin() + 50);
    EXPECT_EQ(pngcheck::checkPng(b, 26, 26), "no IDAT chunk, expected image data before IEND");
}

TEST(PngCheckFile, ReadsFileAndReportsMissingFile) {
    const std::string path = ::testing::TempDir() + "pngcheck_test_good.png";
    const Bytes b = good();
    // Binary mode matters: the signature holds CR and LF bytes that a text mode may translate.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    // Closing flushes the buffered bytes, so it must succeed before checkPngFile reads the file.
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(pngcheck::checkPngFile(path, 26, 26), "");
    // The same file now fails, which shows that the expected size comes from the arguments.
    EXPECT_EQ(pngcheck::checkPngFile(path, 52, 52), "size is 26x26, expected 52x52");
    std::remove(path.c_str());
    EXPECT_EQ(pngcheck::checkPngFile(path, 26, 26), "cannot open: No such file or directory");
}

}  // namespace
