// VoSecureRandom: random numbers from the operating system's secure random
// source (getrandom(2), the kernel's cryptographically secure generator),
// for secrets such as pairing pass phrases.
//
//   uniform ()   a number u with 0 <= u < 1, uniform over the multiples of
//                2^-53 in that range (53 fresh random bits per call)
//
// Nothing here keeps, logs or caches what it draws. When the source fails
// (a kernel without getrandom, or an error other than an interruption) the
// call raises "VoSecureRandom.uniform: the system's random source failed:
// <reason>"; there is no weaker fallback.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// Fills `buffer` from getrandom, going on after interruptions and short
// reads. Returns 0, or the errno of the failure.
int fill_random(unsigned char* buffer, std::size_t size) {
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

int lua_uniform(lua_State* L) {
    unsigned char bytes[8];
    int failure = fill_random(bytes, sizeof bytes);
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
    lua_pushcfunction(L, lua_uniform);
    lua_setfield(L, -2, "uniform");
    publish(L, "VoSecureRandom");
    return 0;
}

}  // namespace zephyn
