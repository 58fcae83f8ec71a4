// pngcheck FILE WIDTH HEIGHT: exits 0 if FILE is a PNG of WIDTH x HEIGHT
// pixels with 8 bits per channel and colour type 6 (RGBA); otherwise prints
// "pngcheck: FILE: <what is wrong>" to stderr and exits 1. Wrong usage
// exits 2.

#include <cstdint>
#include <cstdio>
#include <string>

#include "pngcheck.h"

namespace {

// A decimal number from 1 to 2^31 - 1 (PNG's limit), or 0 if `s` is not one.
std::uint32_t parseDimension(const char* s) {
    std::uint64_t v = 0;
    if (*s == '\0') {
        return 0;
    }
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return 0;
        }
        v = v * 10 + static_cast<std::uint64_t>(*s - '0');
        if (v > 0x7FFFFFFFu) {
            return 0;
        }
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "pngcheck: usage: pngcheck FILE WIDTH HEIGHT\n");
        return 2;
    }
    const std::uint32_t width = parseDimension(argv[2]);
    const std::uint32_t height = parseDimension(argv[3]);
    if (width == 0 || height == 0) {
        std::fprintf(stderr,
                     "pngcheck: WIDTH and HEIGHT must be whole numbers from 1 to 2147483647\n");
        return 2;
    }
    const std::string problem = pngcheck::checkPngFile(argv[1], width, height);
    if (!problem.empty()) {
        std::fprintf(stderr, "pngcheck: %s: %s\n", argv[1], problem.c_str());
        return 1;
    }
    return 0;
}
