// libsodium, loaded on the first signature made or checked (signed
// kill-switch answers, the publisher's keys) rather than at every start of
// the host: most runs check no signature. The host does not link it;
// killswitch_signatures.cpp calls it through this table of its functions.
#pragma once

#include <sodium.h>

namespace zephyn {

struct SodiumLibrary {
    decltype(&crypto_sign_seed_keypair) sign_seed_keypair;
    decltype(&crypto_sign_detached) sign_detached;
    decltype(&crypto_sign_verify_detached) sign_verify_detached;
    decltype(&randombytes_buf) random_bytes;
    decltype(&sodium_memzero) memzero;
    decltype(&sodium_bin2base64) bin2base64;
    decltype(&sodium_base642bin) base642bin;
};

// The library's functions, loaded and initialised (sodium_init, once per
// process, thread-safe) on the first call; it stays loaded for the rest of
// the run. Throws std::runtime_error naming the library when it cannot be
// loaded, lacks a function or fails to initialise (and tries again on the
// next call).
const SodiumLibrary& sodium_library();

}  // namespace zephyn
