// ZpAnswerSignatures: Ed25519 signatures (libsodium, sodium_library.h) of
// the kill switch's answers, and the secret key files of whoever publishes
// them. The Lua half (killswitch_signatures.lua) holds the signature file's
// format; this half holds the cryptography and the one place that reads or
// writes a secret key, which never reaches Lua, a log or an error message.
//
// Natives handed to the Lua half:
//   verifyDetached (message, signature, publicKey)  true when `signature`
//       (base64 of 64 bytes) is publicKey's (base64 of 32 bytes) over the
//       message; false for anything else, malformed text included
//   isPublicKey (text)            whether text is base64 of 32 bytes
//   generateKeyFile (path)        writes a new secret key file (mode 0600;
//       an existing file is never replaced) and returns its public key
//   signWithKeyFile (path, message)  the base64 signature of the message
//       with the key of that file; refuses a file that others may read
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/sodium_library.h"

namespace zephyn {

namespace {

constexpr char kKeyFileHeader[] = "zephyn-answer-signing-key 1\n";
constexpr std::size_t kSeedBytes = crypto_sign_SEEDBYTES;
constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSecretKeyBytes = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

// Decodes base64 text of exactly `size` bytes into `out`; false for
// anything else (other lengths, other characters, blanks).
bool decode_exact(const SodiumLibrary& na, const char* text, std::size_t len, unsigned char* out,
                  std::size_t size) {
    std::size_t got = 0;
    const char* end = nullptr;
    if (na.base642bin(out, size, text, len, nullptr, &got, &end, kBase64) != 0) return false;
    return got == size && end == text + len;
}

std::string encode(const SodiumLibrary& na, const unsigned char* bytes, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, kBase64), '\0');
    na.bin2base64(text.data(), text.size(), bytes, size, kBase64);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Wipes what it guards however the function ends.
struct Wiped {
    void* bytes;
    std::size_t size;
    ~Wiped() { sodium_library().memzero(bytes, size); }
};

int sig_verify_detached(lua_State* L) {
    size_t message_len = 0, signature_len = 0, key_len = 0;
    const char* message = check_string(L, 1, "verifyDetached", &message_len);
    const char* signature = check_string(L, 2, "verifyDetached", &signature_len);
    const char* key = check_string(L, 3, "verifyDetached", &key_len);
    return with_cpp_errors(L, [&] {
        const SodiumLibrary& na = sodium_library();
        unsigned char sig[kSignatureBytes], pk[kPublicKeyBytes];
        bool ok = decode_exact(na, signature, signature_len, sig, sizeof sig) &&
                  decode_exact(na, key, key_len, pk, sizeof pk) &&
                  na.sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message),
                                          message_len, pk) == 0;
        lua_pushboolean(L, ok);
        return 1;
    });
}

int sig_is_public_key(lua_State* L) {
    size_t len = 0;
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    return with_cpp_errors(L, [&] {
        unsigned char pk[kPublicKeyBytes];
        lua_pushboolean(L, text && decode_exact(sodium_library(), text, len, pk, sizeof pk));
        return 1;
    });
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        data += n;
        size -= std::size_t(n);
    }
}

int sig_generate_key_file(lua_State* L) {
    const char* path_arg = check_string(L, 1, "generateKeyFile");
    return with_cpp_errors(L, [&] {
        const SodiumLibrary& na = sodium_library();
        std::string path = path_arg;
        unsigned char seed[kSeedBytes], pk[kPublicKeyBytes], sk[kSecretKeyBytes];
        char text[sizeof kKeyFileHeader + sodium_base64_ENCODED_LEN(kSeedBytes, kBase64) + 1];
        Wiped wipe_seed{seed, sizeof seed}, wipe_sk{sk, sizeof sk}, wipe_text{text, sizeof text};
        na.random_bytes(seed, sizeof seed);
        na.sign_seed_keypair(pk, sk, seed);
        std::strcpy(text, kKeyFileHeader);
        std::size_t head = std::strlen(text);
        na.bin2base64(text + head, sizeof text - head - 1, seed, sizeof seed, kBase64);
        std::strcat(text, "\n");

        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                throw std::runtime_error(path +
                                         " exists already; a secret key file is never replaced");
            throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
        }
        try {
            if (fchmod(fd, 0600) != 0) throw std::runtime_error("cannot set the mode of " + path);
            write_all(fd, text, std::strlen(text), path);
            if (fsync(fd) != 0)
                throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        } catch (...) {
            close(fd);
            unlink(path.c_str());
            throw;
        }
        if (close(fd) != 0)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        std::string public_key = encode(na, pk, sizeof pk);
        lua_pushlstring(L, public_key.data(), public_key.size());
        return 1;
    });
}

// Reads the seed of a secret key file into `seed`.
void read_key_file(const std::string& path, unsigned char* seed) {
    const SodiumLibrary& na = sodium_library();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the secret key file " + path + ": " +
                                 std::strerror(errno));
    struct stat st {};
    char text[256];
    Wiped wipe_text{text, sizeof text};
    ssize_t got = -1;
    std::string refusal;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = "the secret key file " + path + " is not a regular file";
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        refusal = "the secret key file " + path + " may be read by others (mode " + mode +
                  "); make it 0600 (chmod 600)";
    } else {
        got = read(fd, text, sizeof text - 1);
    }
    close(fd);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    if (got < 0) throw std::runtime_error("cannot read the secret key file " + path);
    text[got] = '\0';
    std::size_t head = std::strlen(kKeyFileHeader);
    bool ok = std::strncmp(text, kKeyFileHeader, head) == 0;
    std::size_t len = ok ? std::strlen(text + head) : 0;
    if (ok && len > 0 && text[head + len - 1] == '\n') --len;
    if (!ok || !decode_exact(na, text + head, len, seed, kSeedBytes))
        throw std::runtime_error(path + " is not a secret key file of zephyn killswitch keygen");
}

int sig_sign_with_key_file(lua_State* L) {
    const char* path_arg = check_string(L, 1, "signWithKeyFile");
    size_t message_len = 0;
    const char* message = check_string(L, 2, "signWithKeyFile", &message_len);
    return with_cpp_errors(L, [&] {
        const SodiumLibrary& na = sodium_library();
        unsigned char seed[kSeedBytes], pk[kPublicKeyBytes], sk[kSecretKeyBytes],
            sig[kSignatureBytes];
        Wiped wipe_seed{seed, sizeof seed}, wipe_sk{sk, sizeof sk};
        read_key_file(path_arg, seed);
        na.sign_seed_keypair(pk, sk, seed);
        na.sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message), message_len,
                         sk);
        std::string signature = encode(na, sig, sizeof sig);
        lua_pushlstring(L, signature.data(), signature.size());
        return 1;
    });
}

const luaL_Reg kNatives[] = {
    {"verifyDetached", sig_verify_detached},
    {"isPublicKey", sig_is_public_key},
    {"generateKeyFile", sig_generate_key_file},
    {"signWithKeyFile", sig_sign_with_key_file},
    {nullptr, nullptr},
};

int open_killswitch_signatures_module(lua_State* L) {
    load_host_lua(L, "services/killswitch_signatures.lua");
    lua_newtable(L);
    luaL_register(L, nullptr, kNatives);
    lua_call(L, 1, 1);
    publish(L, "ZpAnswerSignatures");
    return 0;
}

}  // namespace

int open_killswitch_signatures(lua_State* L) {
    static const char* const kModules[] = {"ZpAnswerSignatures", nullptr};
    publish_on_first_use(L, kModules, open_killswitch_signatures_module);
    return 0;
}

}  // namespace zephyn
