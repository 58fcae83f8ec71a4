// pngcheck: checks that a file is a PNG of a given size with 8 bits per
// channel and an alpha channel (colour type 6), as the toolkit's icons must
// be. No library dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pngcheck {

// CRC-32 as used by PNG (ISO 3309 / ITU-T V.42, polynomial 0xEDB88320).
std::uint32_t crc32(const unsigned char* data, std::size_t length);

// Checks the bytes of a PNG file: the signature; that the first chunk is
// IHDR with length 13 and a correct CRC; the width and height; bit depth 8
// and colour type 6; and that the chunks that follow fit the file, carry
// correct CRCs, include IDAT and end with IEND at the end of the file.
// Returns an empty string if all holds, otherwise one sentence saying what
// is wrong, with the found and expected values.
std::string checkPng(const std::vector<unsigned char>& bytes, std::uint32_t width,
                     std::uint32_t height);

// Reads the file at `path` and checks it as checkPng does. A file that
// cannot be read is reported like any other deviation.
std::string checkPngFile(const std::string& path, std::uint32_t width, std::uint32_t height);

}  // namespace pngcheck
