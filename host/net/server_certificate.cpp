// The plug-in servers' certificate: see server_certificate.h.
//
//   DIR/plugin-server-key.pem    the private key (PEM, mode 0600)
//   DIR/plugin-server-cert.pem   its self-signed certificate (PEM, 0600)
#include "net/server_certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "net/gnutls_library.h"
#include "runtime/file_io.h"
#include "runtime/private_files.h"

namespace zephyn {

namespace {

// Supplies a TLS key and certificate from two PEM files in the profile directory, making and
// saving a new pair when the stored one cannot be used. Stored and new pairs both go through
// describe(), which checks that they match and derives the fingerprint and pin from them. A stored
// pair that fails to parse gives false and so leads to a replacement, while a failed step in
// making one throws through check(). Small owner structs release the GnuTLS handles and buffers on
// every exit, exceptions included.
constexpr const char* kKeyFile = "/plugin-server-key.pem";
constexpr const char* kCertFile = "/plugin-server-cert.pem";
constexpr const char* kCommonName = "Zephyn plug-in server";
// 630,720,000 seconds; leap days are not counted, so the end falls a few days short of 20 calendar
// years.
constexpr long kValidSeconds = 20L * 365 * 86400;
constexpr std::size_t kMaxFile = 64 * 1024;

// GnuTLS reports errors as negative codes, so zero and positive results pass. `step` completes the
// sentence "cannot ...".
void check(int rc, const char* step) {
    if (rc < 0)
        throw std::runtime_error(std::string("cannot ") + step + ": " + gnutls_library().strerror(rc));
}

// Owns what GnuTLS allocated.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() {
        if (d.data) {
            // The buffer may hold the private key as PEM, so it is overwritten before it is freed.
            std::memset(d.data, 0, d.size);
            (*gnutls_library().free)(d.data);
        }
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

struct PrivateKey {
    gnutls_x509_privkey_t k = nullptr;
    // If this throws, the destructor does not run, so deinit never sees a handle that was not
    // made.
    PrivateKey() { check(gnutls_library().privkey_init(&k), "make a key"); }
    ~PrivateKey() { gnutls_library().privkey_deinit(k); }
};

struct Certificate {
    gnutls_x509_crt_t c = nullptr;
    Certificate() { check(gnutls_library().crt_init(&c), "make a certificate"); }
    ~Certificate() { gnutls_library().crt_deinit(c); }
};

// Borrows the string's bytes without copying: `text` must outlive the datum and stay unchanged, so
// a temporary must not be passed. The cast is there because gnutls_datum_t has no const form.
gnutls_datum_t datum_of(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

// The file's text when it is a regular file of the user's, made private;
// false when it is missing or cannot be read.
bool read_private(const std::string& path, std::string& text) {
    int fd = open_private_file(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file examined is the file read. Any
    // group or other permission bit fails: 0600 passes, 0640 leaves 040 and is refused. An empty
    // file is refused too.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size > 0 &&
              static_cast<std::size_t>(st.st_size) <= kMaxFile;
    if (ok) {
        text.assign(static_cast<std::size_t>(st.st_size), '\0');
        // A short read counts as failure and may leave `text` partly filled; the caller then
        // overwrites it with a new key or certificate.
        ok = read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    close(fd);
    return ok;
}

// A new key and its certificate, as PEM.
void make_certificate(std::string& key_pem, std::string& cert_pem) {
    const GnutlsLibrary& g = gnutls_library();
    PrivateKey key;
    // The macro packs a curve identifier into the bits argument, which selects P-256 by name
    // instead of by key size.
    check(g.privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "make a key");
    Certificate crt;
    unsigned char serial[16];
    check(g.rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "draw a serial number");
    // DER integers are signed, so the top bit is cleared: a first byte of 0xA3 becomes 0x23.
    serial[0] &= 0x7f;  // a positive number
    std::time_t now = std::time(nullptr);
    check(g.crt_set_version(crt.c, 3), "make a certificate");
    check(g.crt_set_serial(crt.c, serial, sizeof serial), "make a certificate");
    // Starts a day early, so that a client whose clock runs somewhat behind does not find the
    // certificate not yet valid.
    check(g.crt_set_activation_time(crt.c, now - 86400), "make a certificate");
    check(g.crt_set_expiration_time(crt.c, now + kValidSeconds), "make a certificate");
    check(g.crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName, std::strlen(kCommonName)),
          "make a certificate");
    check(g.crt_set_key(crt.c, key.k), "make a certificate");
    // 0 marks it as not a certificate authority; -1 leaves out the path length.
    check(g.crt_set_basic_constraints(crt.c, 0, -1), "make a certificate");
    check(g.crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "make a certificate");
    check(g.crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "make a certificate");
    // The certificate is its own issuer. Signing comes last because the signature covers the
    // fields set above.
    check(g.crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0), "sign the certificate");
    Datum key_out, cert_out;
    check(g.privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &key_out.d), "write the key");
    check(g.crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &cert_out.d), "write the certificate");
    key_pem = key_out.text();
    cert_pem = cert_out.text();
}

// Whether the key and certificate go together and can be read.
bool describe(ServerCertificate& out) {
    const GnutlsLibrary& g = gnutls_library();
    PrivateKey key;
    Certificate crt;
    gnutls_datum_t key_in = datum_of(out.key_pem), cert_in = datum_of(out.cert_pem);
    if (g.privkey_import(key.k, &key_in, GNUTLS_X509_FMT_PEM) < 0) return false;
    if (g.crt_import(crt.c, &cert_in, GNUTLS_X509_FMT_PEM) < 0) return false;
    unsigned char key_id[64], crt_id[64];
    std::size_t key_id_size = sizeof key_id, crt_id_size = sizeof crt_id;
    // Both IDs hash the public key, so equal IDs mean the pair belongs together. The sizes go in
    // as buffer capacity and come back as the length written.
    if (g.privkey_get_key_id(key.k, GNUTLS_KEYID_USE_SHA256, key_id, &key_id_size) < 0 ||
        g.crt_get_key_id(crt.c, GNUTLS_KEYID_USE_SHA256, crt_id, &crt_id_size) < 0 ||
        key_id_size != crt_id_size || std::memcmp(key_id, crt_id, key_id_size) != 0)
        return false;  // a certificate of another key
    unsigned char digest[32];
    std::size_t size = sizeof digest;
    if (g.crt_get_fingerprint(crt.c, GNUTLS_DIG_SHA256, digest, &size) < 0 || size != sizeof digest)
        return false;
    static const char kHex[] = "0123456789ABCDEF";
    out.fingerprint.clear();
    for (std::size_t i = 0; i < size; ++i) {
        if (i) out.fingerprint += ':';
        // High four bits first: 0x3F gives "3F". The 32 bytes become 95 characters, colons
        // included.
        out.fingerprint += kHex[digest[i] >> 4];
        out.fingerprint += kHex[digest[i] & 15];
    }
    // The SHA-256 key ID is the hash of the SubjectPublicKeyInfo: the pin.
    const gnutls_datum_t id{crt_id, static_cast<unsigned>(crt_id_size)};
    // The 32-byte ID encodes to 44 base64 characters, so the whole pin has 52.
    Datum pin;
    if (g.base64_encode2(&id, &pin.d) < 0) return false;
    out.pin = "sha256//" + pin.text();
    return true;
}

}  // namespace

ServerCertificate profile_server_certificate(const std::string& profile_dir) {
    ServerCertificate out;
    std::string key_path = profile_dir + kKeyFile, cert_path = profile_dir + kCertFile;
    // Stops at the first failure; whichever file was at fault, both are then replaced, and the pin
    // changes with the key.
    if (read_private(key_path, out.key_pem) && read_private(cert_path, out.cert_pem) && describe(out))
        return out;
    make_certificate(out.key_pem, out.cert_pem);
    // The key first: a certificate never names a key that is not there.
    write_file_atomic(key_path, out.key_pem, 0600);
    // If the run ends between the two writes, an older certificate may sit beside the new key;
    // describe() rejects that pair at the next start and both are made again.
    write_file_atomic(cert_path, out.cert_pem, 0600);
    // Also needed for a new pair, since only describe() fills in the fingerprint and pin.
    if (!describe(out)) throw std::runtime_error("cannot read the certificate just made in " + cert_path);
    return out;
}

}  // namespace zephyn
