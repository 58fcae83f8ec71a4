// GnuTLS, loaded when the first plug-in server with Plugins.httpTLS makes
// or reads its certificate (libmicrohttpd speaks TLS through the same
// library). The host does not link it; server_certificate.cpp calls it
// through this table of its functions.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace zephyn {

struct GnutlsLibrary {
    decltype(&gnutls_x509_privkey_init) privkey_init;
    decltype(&gnutls_x509_privkey_deinit) privkey_deinit;
    decltype(&gnutls_x509_privkey_generate) privkey_generate;
    decltype(&gnutls_x509_privkey_export2) privkey_export2;
    decltype(&gnutls_x509_privkey_import) privkey_import;
    decltype(&gnutls_x509_crt_init) crt_init;
    decltype(&gnutls_x509_crt_deinit) crt_deinit;
    decltype(&gnutls_x509_crt_import) crt_import;
    decltype(&gnutls_x509_crt_export2) crt_export2;
    decltype(&gnutls_x509_crt_set_version) crt_set_version;
    decltype(&gnutls_x509_crt_set_serial) crt_set_serial;
    decltype(&gnutls_x509_crt_set_activation_time) crt_set_activation_time;
    decltype(&gnutls_x509_crt_set_expiration_time) crt_set_expiration_time;
    decltype(&gnutls_x509_crt_set_dn_by_oid) crt_set_dn_by_oid;
    decltype(&gnutls_x509_crt_set_key) crt_set_key;
    decltype(&gnutls_x509_crt_set_basic_constraints) crt_set_basic_constraints;
    decltype(&gnutls_x509_crt_set_key_usage) crt_set_key_usage;
    decltype(&gnutls_x509_crt_set_key_purpose_oid) crt_set_key_purpose_oid;
    decltype(&gnutls_x509_crt_sign2) crt_sign2;
    decltype(&gnutls_x509_crt_get_fingerprint) crt_get_fingerprint;
    decltype(&gnutls_x509_crt_get_key_id) crt_get_key_id;
    decltype(&gnutls_x509_privkey_get_key_id) privkey_get_key_id;
    decltype(&gnutls_base64_encode2) base64_encode2;
    decltype(&gnutls_rnd) rnd;
    decltype(&gnutls_strerror) strerror;
    gnutls_free_function* free;  // the library's gnutls_free, a variable
};

// The library's functions, loaded on the first call; it stays loaded for
// the rest of the run. Throws std::runtime_error naming the library when it
// cannot be loaded or lacks a function (and tries again on the next call).
const GnutlsLibrary& gnutls_library();

}  // namespace zephyn
