#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "Text.h"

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
        .is_directory =
            [](const std::string& path) {
                struct stat status {};
                return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            },
    };
}

namespace {

constexpr const char* kFileVariable = "SSL_CERT_FILE";
constexpr const char* kDirectoryVariable = "SSL_CERT_DIR";

// The variable's value when it is set and not empty.
std::optional<std::string> Named(const TrustStoreProbe& probe, const char* variable) {
    auto named = probe.environment(variable);
    if (!named || named->empty()) return std::nullopt;
    return named;
}

std::string FirstOf(const TrustStoreProbe& probe, const char* variable, std::initializer_list<const char*> candidates) {
    if (auto named = Named(probe, variable)) return *std::move(named);
    for (const char* candidate : candidates)
        if (probe.exists(candidate)) return candidate;
    return {};
}

std::string Note(const char* variable, std::string_view path, std::string_view why) {
    return Concat({variable, " names ", Quote(path), ", which ", why});
}

void Join(std::string& notes, const std::string& note) {
    if (note.empty()) return;
    if (!notes.empty()) notes += "; ";
    notes += note;
}

}  // namespace

TrustLocations FindTrustLocations(const TrustStoreProbe& probe) {
    TrustLocations locations{
        .file = FirstOf(probe, kFileVariable,
                        {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt",
                         "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"}),
        .directory = FirstOf(probe, kDirectoryVariable, {X509_get_default_cert_dir(), "/etc/ssl/certs"}),
        .unreadable = {},
    };
    if (Named(probe, kFileVariable) && !probe.exists(locations.file))
        Join(locations.unreadable, Note(kFileVariable, locations.file, "does not exist"));
    if (Named(probe, kDirectoryVariable)) {
        // Each folder of the list on its own: one mistyped among good ones is worth naming too.
        std::string_view rest = locations.directory;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string folder(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (folder.empty()) continue;
            if (!probe.exists(folder)) {
                Join(locations.unreadable, Note(kDirectoryVariable, folder, "does not exist"));
            } else if (!probe.is_directory(folder)) {
                Join(locations.unreadable, Note(kDirectoryVariable, folder, "is not a folder"));
            }
        }
    }
    return locations;
}

TrustLocations LoadTrustLocations(SSL_CTX* context, const TrustStoreProbe& probe) {
    TrustLocations locations = FindTrustLocations(probe);
    // Each on its own, so that a bundle that fails to load still leaves the folder in use. OpenSSL loads
    // a bundle only when it finds at least one certificate in it.
    const bool file_loaded = !locations.file.empty() && SSL_CTX_load_verify_file(context, locations.file.c_str()) == 1;
    if (!file_loaded && Named(probe, kFileVariable) && probe.exists(locations.file)) {
        // The bundle's note first, where FindTrustLocations puts that of a missing bundle.
        std::string notes = Note(kFileVariable, locations.file, "holds no certificate that can be read");
        Join(notes, locations.unreadable);
        locations.unreadable = std::move(notes);
    }
    if (!locations.directory.empty()) SSL_CTX_load_verify_dir(context, locations.directory.c_str());
    // A failed load leaves its reason queued, where a later TLS call would take it for its own.
    ERR_clear_error();
    return locations;
}

}  // namespace vantrel
