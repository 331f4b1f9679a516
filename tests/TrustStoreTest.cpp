// Where an https hop finds the certificates it trusts: the search order against made-up stations, the
// loading into an OpenSSL context, and the real binary on a station without OpenSSL's compiled-in folder.

#include "TrustStore.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <map>
#include <set>

#include "LoopbackServer.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace vantrel {
namespace {

const std::string kBuiltInFile = X509_get_default_cert_file();
const std::string kBuiltInDir = X509_get_default_cert_dir();
const std::string kDebianFile = "/etc/ssl/certs/ca-certificates.crt";
const std::string kDebianDir = "/etc/ssl/certs";
const std::string kRhelFile = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kSuseFile = "/etc/ssl/ca-bundle.pem";

std::function<std::optional<std::string>(const char*)> FakeEnvironment(std::map<std::string, std::string> environment) {
    return [environment](const char* name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

// existing holds files and folders alike; folders, those of them that are folders.
TrustStoreProbe FakeStation(std::map<std::string, std::string> environment, std::set<std::string> existing,
                            std::set<std::string> folders = {}) {
    return {
        .environment = FakeEnvironment(std::move(environment)),
        .exists = [existing](const std::string& path) { return existing.contains(path); },
        .is_directory = [folders](const std::string& path) { return folders.contains(path); },
    };
}

TEST(TrustStoreTest, SearchOrder) {
    const struct {
        std::string station;
        std::map<std::string, std::string> environment;
        std::set<std::string> existing;
        TrustLocations expected;
        std::set<std::string> folders = {};
    } cases[] = {
        {"Debian: OpenSSL's own folder",
         {},
         {kBuiltInFile, kBuiltInDir, kDebianFile, kDebianDir},
         {kBuiltInFile, kBuiltInDir}},
        {"Debian-like without the compiled-in folder", {}, {kDebianFile, kDebianDir}, {kDebianFile, kDebianDir}},
        {"RHEL family", {}, {kRhelFile, kDebianDir}, {kRhelFile, kDebianDir}},
        {"SUSE", {}, {kSuseFile, kDebianDir}, {kSuseFile, kDebianDir}},
        {"several bundles: the earlier family wins", {}, {kSuseFile, kRhelFile, kDebianFile}, {kDebianFile, ""}},
        {"nothing at all", {}, {}, {"", ""}},
        {"SSL_CERT_FILE replaces the bundle only",
         {{"SSL_CERT_FILE", "/opt/plant/ca.pem"}},
         {kBuiltInFile, kBuiltInDir, "/opt/plant/ca.pem"},
         {"/opt/plant/ca.pem", kBuiltInDir, ""}},
        {"SSL_CERT_DIR replaces the folder only, even one that is missing",
         {{"SSL_CERT_DIR", "/opt/plant/certs:/opt/more"}},
         {kRhelFile},
         {kRhelFile, "/opt/plant/certs:/opt/more",
          R"(SSL_CERT_DIR names "/opt/plant/certs", which does not exist; )"
          R"(SSL_CERT_DIR names "/opt/more", which does not exist)"}},
        {"a missing SSL_CERT_FILE is named, quoted as it stands",
         {{"SSL_CERT_FILE", "/opt/plant/ca.pem\n"}},
         {kBuiltInFile, kBuiltInDir, "/opt/plant/ca.pem"},
         {"/opt/plant/ca.pem\n", kBuiltInDir, R"(SSL_CERT_FILE names "/opt/plant/ca.pem\n", which does not exist)"}},
        {"each folder of SSL_CERT_DIR on its own; empty entries skipped",
         {{"SSL_CERT_DIR", "/opt/good::/opt/ca.pem:/opt/gone:"}},
         {kRhelFile, "/opt/good", "/opt/ca.pem"},
         {kRhelFile, "/opt/good::/opt/ca.pem:/opt/gone:",
          R"(SSL_CERT_DIR names "/opt/ca.pem", which is not a folder; )"
          R"(SSL_CERT_DIR names "/opt/gone", which does not exist)"},
         {"/opt/good"}},
        {"both variables missing: the bundle's note first",
         {{"SSL_CERT_DIR", "/opt/certs"}, {"SSL_CERT_FILE", "/opt/ca.pem"}},
         {kBuiltInFile, kBuiltInDir},
         {"/opt/ca.pem", "/opt/certs",
          R"(SSL_CERT_FILE names "/opt/ca.pem", which does not exist; )"
          R"(SSL_CERT_DIR names "/opt/certs", which does not exist)"}},
        {"a compiled-in location that is missing is no note: nothing named it",
         {},
         {kDebianFile},
         {kDebianFile, "", ""}},
        {"empty variables count as unset",
         {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
         {kRhelFile, kDebianDir},
         {kRhelFile, kDebianDir}},
    };
    for (const auto& c : cases) {
        const TrustLocations found = FindTrustLocations(FakeStation(c.environment, c.existing, c.folders));
        EXPECT_EQ(found.file, c.expected.file) << c.station;
        EXPECT_EQ(found.directory, c.expected.directory) << c.station;
        EXPECT_EQ(found.unreadable, c.expected.unreadable) << c.station;
    }
}

class TrustStoreLoadTest : public testing::ScratchDirectoryTest {};

// The bundle's certificates land in the context's store; a bundle that is no bundle adds nothing, is
// named in the note, and leaves no error queued for the next TLS call to mistake for its own.
TEST_F(TrustStoreLoadTest, BundleLoadedAndBadBundleIgnored) {
    const testing::TestCertificate certificate;
    Put("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    Put("empty.pem", "");
    const std::string unusable = "\", which holds no certificate that can be read";
    const struct {
        std::string file;
        int certificates;
        std::string unreadable;
    } cases[] = {
        {certificate.path(), 1, ""},
        {Path("garbage.pem"), 0, "SSL_CERT_FILE names \"" + Path("garbage.pem") + unusable},
        {Path("empty.pem"), 0, "SSL_CERT_FILE names \"" + Path("empty.pem") + unusable},
        {dir_.string(), 0, "SSL_CERT_FILE names \"" + dir_.string() + unusable},
        {Path("missing.pem"), 0, "SSL_CERT_FILE names \"" + Path("missing.pem") + "\", which does not exist"},
    };
    for (const auto& c : cases) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(context, nullptr);
        // The files as they are on disk; SSL_CERT_DIR a list of empty entries: no folder, and no note.
        TrustStoreProbe probe = SystemTrustStoreProbe();
        probe.environment = FakeEnvironment({{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", ":"}});
        const auto used = LoadTrustLocations(context, probe);
        EXPECT_EQ(used.file, c.file);
        EXPECT_EQ(used.directory, ":");
        EXPECT_EQ(used.unreadable, c.unreadable);
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), c.certificates)
            << c.file;
        EXPECT_EQ(ERR_peek_error(), 0ul) << c.file;
        SSL_CTX_free(context);
    }
}

// A bundle that gives nothing is named before the folders, whatever was found first.
TEST_F(TrustStoreLoadTest, NotesOfBundleAndFolderTogether) {
    Put("garbage.pem", "not a certificate\n");
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    TrustStoreProbe probe = SystemTrustStoreProbe();
    probe.environment = FakeEnvironment({{"SSL_CERT_FILE", Path("garbage.pem")}, {"SSL_CERT_DIR", Path("gone")}});
    EXPECT_EQ(LoadTrustLocations(context, probe).unreadable,
              "SSL_CERT_FILE names \"" + Path("garbage.pem") + "\", which holds no certificate that can be read; " +
                  "SSL_CERT_DIR names \"" + Path("gone") + "\", which does not exist");
    SSL_CTX_free(context);
}

}  // namespace
}  // namespace vantrel
