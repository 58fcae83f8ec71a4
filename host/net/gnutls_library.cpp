// GnuTLS through dlopen: see gnutls_library.h.
#include "net/gnutls_library.h"

#include "runtime/shared_library.h"

namespace zephyn {
namespace {

// Fills a table of GnuTLS entry points by looking up symbols in a dynamically opened library. The
// table is built in a function-local static, so concurrent first callers wait for one load and
// later calls get the same object. Unlike the libcurl loader it makes no global initialisation
// call, as GnuTLS initialises itself when it is loaded.
GnutlsLibrary load_gnutls_library() {
    const SharedLibrary library(ZEPHYN_GNUTLS_LIBRARY, "TLS library");
    GnutlsLibrary m{};
    library.find(m.privkey_init, "gnutls_x509_privkey_init");
    library.find(m.privkey_deinit, "gnutls_x509_privkey_deinit");
    library.find(m.privkey_generate, "gnutls_x509_privkey_generate");
    library.find(m.privkey_export2, "gnutls_x509_privkey_export2");
    library.find(m.privkey_import, "gnutls_x509_privkey_import");
    library.find(m.crt_init, "gnutls_x509_crt_init");
    library.find(m.crt_deinit, "gnutls_x509_crt_deinit");
    library.find(m.crt_import, "gnutls_x509_crt_import");
    library.find(m.crt_export2, "gnutls_x509_crt_export2");
    library.find(m.crt_set_version, "gnutls_x509_crt_set_version");
    library.find(m.crt_set_serial, "gnutls_x509_crt_set_serial");
    library.find(m.crt_set_activation_time, "gnutls_x509_crt_set_activation_time");
    library.find(m.crt_set_expiration_time, "gnutls_x509_crt_set_expiration_time");
    library.find(m.crt_set_dn_by_oid, "gnutls_x509_crt_set_dn_by_oid");
    library.find(m.crt_set_key, "gnutls_x509_crt_set_key");
    library.find(m.crt_set_basic_constraints, "gnutls_x509_crt_set_basic_constraints");
    library.find(m.crt_set_key_usage, "gnutls_x509_crt_set_key_usage");
    library.find(m.crt_set_key_purpose_oid, "gnutls_x509_crt_set_key_purpose_oid");
    library.find(m.crt_sign2, "gnutls_x509_crt_sign2");
    library.find(m.crt_get_fingerprint, "gnutls_x509_crt_get_fingerprint");
    library.find(m.crt_get_key_id, "gnutls_x509_crt_get_key_id");
    library.find(m.privkey_get_key_id, "gnutls_x509_privkey_get_key_id");
    library.find(m.base64_encode2, "gnutls_base64_encode2");
    library.find(m.rnd, "gnutls_rnd");
    library.find(m.strerror, "gnutls_strerror");
    // GnuTLS exports gnutls_free as a variable that holds a function pointer, so the lookup yields
    // the address of that variable. Callers go through one more level than for the other members:
    // (*m.free)(p) releases a buffer that an export2 or encode2 call allocated.
    library.find(m.free, "gnutls_free");
    return m;
}

}  // namespace

const GnutlsLibrary& gnutls_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const GnutlsLibrary loaded = load_gnutls_library();
    return loaded;
}

}  // namespace zephyn
