#pragma once
// The certificates an https hop trusts. A statically linked OpenSSL looks only in the folder it was
// built for (/usr/lib/ssl on Debian), which other Linux families lack; so the station's own bundle is
// found among the places the common distributions keep it, and SSL_CERT_FILE and SSL_CERT_DIR name
// others, as they do for OpenSSL's own tools.

#include <openssl/ssl.h>

#include <compare>
#include <functional>
#include <optional>
#include <string>

namespace vantrel {

// What the search looks at: the environment and the file system, replaceable in tests.
struct TrustStoreProbe {
    std::function<std::optional<std::string>(const char* name)> environment;
    std::function<bool(const std::string& path)> exists;
    std::function<bool(const std::string& path)> is_directory;
};

// The process's environment (ignored in a set-user-ID run, as OpenSSL does) and stat().
[[nodiscard]] TrustStoreProbe SystemTrustStoreProbe();

struct TrustLocations {
    std::string file;       // a bundle of PEM certificates; empty: none
    std::string directory;  // a folder of certificates by subject hash, or several separated by ':'; empty: none
    // Why a location that SSL_CERT_FILE or SSL_CERT_DIR names gives nothing, such as
    // `SSL_CERT_FILE names "/opt/ca.pem", which does not exist`; several joined by "; "; empty: nothing
    // to say. Without it, a mistyped variable fails a handshake just as an untrusted server does.
    std::string unreadable = {};
    auto operator<=>(const TrustLocations&) const = default;
};

// The bundle: SSL_CERT_FILE when set and not empty, else the first that exists of OpenSSL's compiled-in
// bundle, Debian's and Ubuntu's /etc/ssl/certs/ca-certificates.crt, the RHEL family's
// /etc/pki/tls/certs/ca-bundle.crt and SUSE's /etc/ssl/ca-bundle.pem. The folder: SSL_CERT_DIR when set
// and not empty, else OpenSSL's compiled-in folder or /etc/ssl/certs, whichever exists first. A location
// named by a variable is taken as given, existing or not: the station said where to look; the note
// `unreadable` says when it does not exist, or when a folder it names is no folder.
[[nodiscard]] TrustLocations FindTrustLocations(const TrustStoreProbe& probe);

// Makes context trust what FindTrustLocations finds and returns it. A bundle that cannot be read adds
// nothing and is no failure here: the handshake then fails with the certificate it could not verify,
// and when SSL_CERT_FILE named that bundle, the note `unreadable` says that it gave no certificate.
TrustLocations LoadTrustLocations(SSL_CTX* context, const TrustStoreProbe& probe = SystemTrustStoreProbe());

}  // namespace vantrel
