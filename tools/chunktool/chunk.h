// Checks and normalises precompiled Lua 5.1 chunks before they are packed
// into the toolkit library, and checks any chunk before the host loads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zephyn::chunk {

// A chunk that breaks the stored form; the message names the function.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The header every stored chunk carries: Lua 5.1, official format,
// little-endian, 4-byte int, 8-byte size_t, 4-byte instruction, 8-byte double.
extern const unsigned char kHeader[12];

// The value written into the line-defined fields of every function of the
// chunk stored under `name`: derived from the name alone, at most 31 bits.
std::uint32_t line_value_for(const std::string& name);

// Checks that `bytes` is a stripped chunk of the stored form and returns it
// with every function's line-defined and last-line-defined set to
// `line_value`. Throws Error on any deviation.
std::string normalise(const std::string& bytes, std::uint32_t line_value);

// Checks that `bytes` is a whole Lua 5.1 chunk with the header above
// (stripped or not) whose every count fits the bytes that follow it, so
// that Lua's loader never allocates by a count the chunk cannot hold.
// Throws Error naming the function and the count.
void check(const std::string& bytes);

// True for precompiled bytes (Lua's loader takes them for a chunk), false
// for source text.
bool is_precompiled(const char* bytes, std::size_t size);

}  // namespace zephyn::chunk
