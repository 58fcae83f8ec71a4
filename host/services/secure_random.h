// The host's one door to the operating system's secure random source
// (getrandom(2), the kernel's cryptographically secure generator), for
// secrets such as session tokens and pairing pass phrases, and the
// comparison that checks such a secret without telling by its timing how
// much of it matched.
//
// For Lua, open_secure_random() publishes VoSecureRandom (see
// secure_random.cpp). Nothing here keeps, logs or caches what it draws, and
// there is no weaker fallback when the source fails.
#pragma once

#include <cstddef>
#include <string>

namespace zephyn {

// Fills `buffer` with `size` bytes from getrandom, going on after
// interruptions and short reads. Returns 0, or the errno of the failure.
// Raises nothing, so that Lua-facing code may call it with the error
// still to be reported.
int random_bytes(unsigned char* buffer, std::size_t size) noexcept;

// `bytes` random bytes as lower-case hex (2 * bytes characters); 32 bytes
// by default, a 256-bit token. Throws std::runtime_error
// "getrandom: <reason>" when the source fails.
std::string random_hex_token(std::size_t bytes = 32);

// Whether `a` and `b` hold the same bytes, in a number of steps that
// depends only on their lengths (the longer of the two), not on where they
// first differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace zephyn
