// libsodium through dlopen: see sodium_library.h.
#include "services/sodium_library.h"

#include <stdexcept>
#include <string>

#include "runtime/shared_library.h"

namespace zephyn {
namespace {

SodiumLibrary load_sodium_library() {
    const SharedLibrary library(ZEPHYN_SODIUM_LIBRARY, "signature library");
    SodiumLibrary m{};
    library.find(m.sign_seed_keypair, "crypto_sign_seed_keypair");
    library.find(m.sign_detached, "crypto_sign_detached");
    library.find(m.sign_verify_detached, "crypto_sign_verify_detached");
    library.find(m.random_bytes, "randombytes_buf");
    library.find(m.memzero, "sodium_memzero");
    library.find(m.bin2base64, "sodium_bin2base64");
    library.find(m.base642bin, "sodium_base642bin");
    decltype(&sodium_init) init = nullptr;
    library.find(init, "sodium_init");
    // 1: initialised before (by another user in this process).
    if (init() < 0)
        throw std::runtime_error(std::string("cannot initialise the signature library ") +
                                 ZEPHYN_SODIUM_LIBRARY);
    return m;
}

}  // namespace

const SodiumLibrary& sodium_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const SodiumLibrary loaded = load_sodium_library();
    return loaded;
}

}  // namespace zephyn
