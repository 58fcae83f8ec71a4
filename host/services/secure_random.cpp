// VoSecureRandom: random numbers from the operating system's secure random
// source (getrandom(2), the kernel's cryptographically secure generator),
// for secrets such as pairing pass phrases; and the host's C++ helpers on
// the same source (see secure_random.h).
//
//   uniform ()   a number u with 0 <= u < 1, uniform over the multiples of
//                2^-53 in that range (53 fresh random bits per call)
//
// Nothing here keeps, logs or caches what it draws. When the source fails
// (a kernel without getrandom, or an error other than an interruption) the
// call raises "VoSecureRandom.uniform: the system's random source failed:
// <reason>"; there is no weaker fallback.
#include "services/secure_random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

int random_bytes(unsigned char* buffer, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += std::size_t(n);
    }
    return 0;
}

std::string random_hex_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    int failure = random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    if (failure != 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(failure));
    static const char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * bytes);
    for (char c : raw) {
        unsigned char b = static_cast<unsigned char>(c);
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // Runs over the longer of the two whatever they hold; only the lengths
    // decide the number of steps.
    std::size_t n = std::max(a.size(), b.size());
    volatile unsigned char diff = a.size() != b.size() ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | (x ^ y);
    }
    return diff == 0;
}

namespace {

int rand_uniform(lua_State* L) {
    unsigned char bytes[8];
    int failure = random_bytes(bytes, sizeof bytes);
    if (failure != 0)
        return luaL_error(L, "VoSecureRandom.uniform: the system's random source failed: %s",
                          std::strerror(failure));
    std::uint64_t bits = 0;
    for (unsigned char b : bytes) bits = (bits << 8) | b;
    std::memset(bytes, 0, sizeof bytes);
    // The top 53 bits, scaled by 2^-53: every double of that grid in [0, 1).
    lua_pushnumber(L, double(bits >> 11) * (1.0 / 9007199254740992.0));
    return 1;
}

}  // namespace

int open_secure_random(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, rand_uniform);
    lua_setfield(L, -2, "uniform");
    publish(L, "VoSecureRandom");
    return 0;
}

}  // namespace zephyn
