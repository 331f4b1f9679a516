// https hops as the binary makes them on a station: with the trusted certificates where another Linux
// family keeps them, and with an OpenSSL configuration that only a binary on the system's OpenSSL reads.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "LoopbackServer.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace vantrel {
namespace {

using testing::LoopbackServer;
using testing::TestCertificate;
using testing::TlsServer;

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

// The release binary carries its own OpenSSL and reads no OpenSSL configuration: not the station's, nor
// one OPENSSL_CONF names (here one that would demand TLS 1.3 of a server that speaks 1.2 at most). A build
// linked against the system's OpenSSL reads it, as the system's own programs do.
using TlsConfigurationRunTest = testing::ScratchDirectoryTest;

TEST_F(TlsConfigurationRunTest, OpensslConfigurationAndTheBinariesThatReadIt) {
    if (std::getenv("VANTREL_TEST_BINARY")) GTEST_SKIP() << "compares this build's two binaries";
    const std::string config = Path("openssl.cnf");
    Put(config,
        "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
        "[defaults]\nMinProtocol = TLSv1.3\n");
    Put("Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\n");
    const TestCertificate certificate;
    const std::string reply = "<CompleteResponse><CompleteResult>OK</CompleteResult></CompleteResponse>";
    const struct {
        std::string binary;
        bool reads_configuration;
    } cases[] = {{VANTREL_RELEASE_BINARY, false}, {VANTREL_BINARY, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binary);
        TlsServer tls(certificate,
                      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply},
                      TLS1_2_VERSION);
        LoopbackServer server("status 308 Permanent Redirect\nheader Location: https://localhost:" +
                              std::to_string(tls.port()) + "/secure\n");
        ASSERT_TRUE(server.ok());
        testing::ProgramOptions options = testing::StationOptions(dir_.string());
        options.environment["SSL_CERT_FILE"] = certificate.path();
        options.environment["OPENSSL_CONF"] = config;
        const auto run = testing::RunProgram(
            c.binary, {"Vantrel", "-f", "Complete", "-s", "127.0.0.1", "-p", std::to_string(server.port())}, options);
        if (c.reads_configuration) {
            EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
            EXPECT_NE(run.out.find("vantrel.TlsError"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
            EXPECT_EQ(tls.Requests().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vantrel
