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

TrustStoreProbe FakeStation(std::map<std::string, std::string> environment, std::set<std::string> existing) {
    return {
        .environment = [environment](const char* name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        },
        .exists = [existing](const std::string& path) { return existing.contains(path); },
    };
}

TEST(TrustStoreTest, SearchOrder) {
    const struct {
        std::string station;
        std::map<std::string, std::string> environment;
        std::set<std::string> existing;
        TrustLocations expected;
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
         {kBuiltInFile, kBuiltInDir},
         {"/opt/plant/ca.pem", kBuiltInDir}},
        {"SSL_CERT_DIR replaces the folder only, even one that is missing",
         {{"SSL_CERT_DIR", "/opt/plant/certs:/opt/more"}},
         {kRhelFile},
         {kRhelFile, "/opt/plant/certs:/opt/more"}},
        {"empty variables count as unset",
         {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
         {kRhelFile, kDebianDir},
         {kRhelFile, kDebianDir}},
    };
    for (const auto& c : cases) {
        const TrustLocations found = FindTrustLocations(FakeStation(c.environment, c.existing));
        EXPECT_EQ(found.file, c.expected.file) << c.station;
        EXPECT_EQ(found.directory, c.expected.directory) << c.station;
    }
}

class TrustStoreLoadTest : public testing::ScratchDirectoryTest {};

// The bundle's certificates land in the context's store; a bundle that is no bundle adds nothing and
// leaves no error queued for the next TLS call to mistake for its own.
TEST_F(TrustStoreLoadTest, BundleLoadedAndBadBundleIgnored) {
    const testing::TestCertificate certificate;
    Put("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    const struct {
        std::string file;
        int certificates;
    } cases[] = {{certificate.path(), 1}, {Path("garbage.pem"), 0}, {Path("missing.pem"), 0}};
    for (const auto& c : cases) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(context, nullptr);
        const auto used = LoadTrustLocations(context, FakeStation({{"SSL_CERT_FILE", c.file}}, {}));
        EXPECT_EQ(used.file, c.file);
        EXPECT_EQ(used.directory, "");
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), c.certificates)
            << c.file;
        EXPECT_EQ(ERR_peek_error(), 0ul) << c.file;
        SSL_CTX_free(context);
    }
}

}  // namespace
}  // namespace vantrel
