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

// The binary on a station that lacks OpenSSL's compiled-in folder (/usr/lib/ssl), as on the RHEL or SUSE
// families: in a private mount namespace that folder and /etc/ssl are emptied, and the test's certificate
// is put where SUSE keeps the bundle, or named by SSL_CERT_FILE, or nowhere.
class TrustStoreRunTest : public testing::ScratchDirectoryTest {
protected:
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        Put("Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\n");
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR", "SUSE_BUNDLE"})
            options_.environment[name] = std::nullopt;
        options_.working_directory = dir_.string();
        // Empty the folders, put the bundle where SUSE_BUNDLE says, then run the program.
        options_.wrapper = {"/usr/bin/unshare",
                            "--map-root-user",
                            "--mount",
                            "/bin/sh",
                            "-c",
                            "set -e; for d in " + std::string(X509_get_default_cert_area()) +
                                " /etc/ssl; do [ ! -d \"$d\" ] || mount -t tmpfs none \"$d\"; done\n"
                                "[ -z \"$SUSE_BUNDLE\" ] || cat \"$SUSE_BUNDLE\" >/etc/ssl/ca-bundle.pem\n"
                                "exec \"$@\"",
                            "sh"};
    }
    testing::ProgramOptions options_;
};

TEST_F(TrustStoreRunTest, HttpsHopWithoutTheCompiledInFolder) {
    testing::ProgramOptions probe = options_;
    const auto namespace_works = testing::RunProgram("/bin/true", {"true"}, probe);
    if (namespace_works.exit_status != 0) GTEST_SKIP() << "no private mount namespace here: " << namespace_works.err;

    const testing::TestCertificate certificate;
    const std::string reply = "<CompleteResponse><CompleteResult>OK</CompleteResult></CompleteResponse>";
    const struct {
        std::string how;
        std::string variable;
        bool trusted;
    } cases[] = {
        {"bundle where SUSE keeps it", "SUSE_BUNDLE", true},
        {"bundle named by SSL_CERT_FILE", "SSL_CERT_FILE", true},
        {"no bundle", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        testing::TlsServer tls(
            certificate, {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply});
        testing::LoopbackServer server("status 308 Permanent Redirect\nheader Location: https://localhost:" +
                                       std::to_string(tls.port()) + "/secure\n");
        ASSERT_TRUE(server.ok());
        testing::ProgramOptions options = options_;
        if (!c.variable.empty()) options.environment[c.variable] = certificate.path();
        Put("VantrelResult.ini", "");
        const auto run = testing::RunVantrelBinary(
            {"-f", "Complete", "-s", "127.0.0.1", "-p", std::to_string(server.port())}, options);
        if (c.trusted) {
            EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
            EXPECT_EQ(Get("VantrelResult.ini"), "[SFC]\r\nRESULT=OK\r\n");
            EXPECT_EQ(tls.Requests().size(), 1u);
        } else {
            EXPECT_EQ(run.exit_status, 1) << run.err;
            EXPECT_NE(run.out.find("Err:(*vantrel.TlsError)"), std::string::npos) << run.out;
            EXPECT_TRUE(tls.Requests().empty());
        }
    }
}

}  // namespace
}  // namespace vantrel
