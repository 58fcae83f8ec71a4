// Files built into the program: the host's Lua halves, the page, the
// templates of new-plugin. The build (embed_files in host/CMakeLists.txt)
// writes each table.
#pragma once

#include <cstddef>

namespace zephyn {

// One file of a table that ends with a null entry.
struct EmbeddedFile {
    const char* path;   // under the folder that was embedded
    const char* bytes;  // `size` bytes, then a NUL
    std::size_t size;
};

}  // namespace zephyn
