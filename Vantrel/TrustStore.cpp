#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vantrel {

TrustStoreProbe SystemTrustStoreProbe() {
    return {
        .environment = [](const char* name) -> std::optional<std::string> {
            const char* value = secure_getenv(name);
            if (!value) return std::nullopt;
            return std::string(value);
        },
        .exists =
            [](const std::string& path) {
                struct stat status {};
                return stat(path.c_str(), &status) == 0;
            },
    };
}

namespace {

std::string FirstOf(const TrustStoreProbe& probe, const char* variable, std::initializer_list<const char*> candidates) {
    if (const auto named = probe.environment(variable); named && !named->empty()) return *named;
    for (const char* candidate : candidates)
        if (probe.exists(candidate)) return candidate;
    return {};
}

}  // namespace

TrustLocations FindTrustLocations(const TrustStoreProbe& probe) {
    return {
        .file = FirstOf(probe, "SSL_CERT_FILE",
                        {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
                         "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"}),
        .directory = FirstOf(probe, "SSL_CERT_DIR", {X509_get_default_cert_dir(), "/etc/ssl/certs"}),
    };
}

TrustLocations LoadTrustLocations(SSL_CTX* context, const TrustStoreProbe& probe) {
    TrustLocations locations = FindTrustLocations(probe);
    // Each on its own, so that a bundle that fails to load still leaves the folder in use.
    if (!locations.file.empty()) SSL_CTX_load_verify_file(context, locations.file.c_str());
    if (!locations.directory.empty()) SSL_CTX_load_verify_dir(context, locations.directory.c_str());
    // A failed load leaves its reason queued, where a later TLS call would take it for its own.
    ERR_clear_error();
    return locations;
}

}  // namespace vantrel
