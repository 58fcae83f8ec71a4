// The key and self-signed certificate of the plug-ins' HTTPS servers
// (Plugins.httpTLS): made once per profile, kept there as two files that
// only the user may read, so that a client that pinned the key once finds
// it again at every start.
#pragma once

#include <string>

namespace zephyn {

struct ServerCertificate {
    std::string cert_pem, key_pem;
    // SHA-256 of the certificate (DER), "AB:CD:..."; the form browsers show.
    std::string fingerprint;
    // SHA-256 of the public key (SubjectPublicKeyInfo, DER) in base64 after
    // "sha256//": the form curl's --pinnedpubkey takes.
    std::string pin;
};

// The profile's certificate, made (ECDSA P-256, valid for 20 years) when
// either file is missing or unreadable. Throws std::runtime_error naming
// the file or the step that failed; the key is never in a message.
ServerCertificate profile_server_certificate(const std::string& profile_dir);

}  // namespace zephyn
