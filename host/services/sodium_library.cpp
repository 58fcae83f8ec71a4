// libsodium through dlopen: see sodium_library.h.
#include "services/sodium_library.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace zephyn {
namespace {

SodiumLibrary load_sodium_library() {
    void* library = dlopen(ZEPHYN_SODIUM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(std::string("cannot load the signature library ") +
                                 ZEPHYN_SODIUM_LIBRARY + ": " + dlerror());
    SodiumLibrary m{};
    auto find = [library](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
        if (!fn)
            throw std::runtime_error(std::string("cannot find ") + name +
                                     " in the signature library " + ZEPHYN_SODIUM_LIBRARY);
    };
    find(m.sign_seed_keypair, "crypto_sign_seed_keypair");
    find(m.sign_detached, "crypto_sign_detached");
    find(m.sign_verify_detached, "crypto_sign_verify_detached");
    find(m.random_bytes, "randombytes_buf");
    find(m.memzero, "sodium_memzero");
    find(m.bin2base64, "sodium_bin2base64");
    find(m.base642bin, "sodium_base642bin");
    decltype(&sodium_init) init = nullptr;
    find(init, "sodium_init");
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
