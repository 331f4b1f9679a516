// https hops, against a loopback TLS server in this process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "HttpClient.h"
#include "LoopbackServer.h"
#include "RunProgram.h"
#include "TlsTestServer.h"

namespace vantrel::http {
namespace {

using testing::LoopbackServer;
using testing::TestCertificate;
using testing::TlsServer;

// Points OpenSSL's default trust at the test certificate, or at nothing extra, for one scope.
class TrustedFile {
public:
    explicit TrustedFile(const std::string* path)
        : variable_("SSL_CERT_FILE", path ? std::optional<std::string>(*path) : std::nullopt) {}

private:
    testing::ScopedEnvironmentVariable variable_;
};

Request PostTo(const std::string& url) {
    return Request{.method = "POST",
                   .url = ParseUrl(url).value_or(Url{}),
                   .headers = {{"User-Agent", "VantrelClient-TE"}, {"Soapaction", "urn:x/Check"}},
                   .body = "<Envelope/>"};
}

ExchangeOptions Within(ProxyEnvironment environment = {}) {
    ExchangeOptions options;
    options.deadline = Clock::now() + std::chrono::seconds(20);
    options.environment = std::move(environment);
    return options;
}

const std::string kSecureReply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<r>secure</r>";  // ends at the close

TEST(HttpsTest, RedirectToHttpsIsFollowedOverVerifiedTls) {
    const TestCertificate certificate;
    TlsServer tls(certificate, {kSecureReply});
    const std::string secure = "https://localhost:" + std::to_string(tls.port()) + "/secure";
    LoopbackServer plain("status 307 Temporary Redirect\nheader Location: " + secure + "\n");
    ASSERT_TRUE(plain.ok());
    const TrustedFile trusted(&certificate.path());
    const auto reply = Perform(PostTo(plain.Origin() + "/start"), Within());
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "<r>secure</r>");
    const auto requests = tls.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "POST /secure HTTP/1.1\r\nHost: localhost:" + std::to_string(tls.port()) +
                               "\r\nUser-Agent: VantrelClient-TE\r\nContent-Length: 11\r\nSoapaction: urn:x/Check\r\n"
                               "Referer: " +
                               plain.Origin() + "/start\r\nAccept-Encoding: gzip\r\n\r\n<Envelope/>");
}

TEST(HttpsTest, NoRefererFromHttpsToHttp) {
    const TestCertificate certificate;
    LoopbackServer plain("body back on http\n");
    ASSERT_TRUE(plain.ok());
    TlsServer tls(certificate,
                  {"HTTP/1.1 302 Found\r\nLocation: " + plain.Origin() + "/plain\r\nContent-Length: 0\r\n\r\n"});
    const TrustedFile trusted(&certificate.path());
    const auto reply = Perform(PostTo("https://localhost:" + std::to_string(tls.port()) + "/"), Within());
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "back on http");
    EXPECT_TRUE(plain.Request(1)->starts_with("GET /plain HTTP/1.1\r\n"));
    EXPECT_EQ(plain.Request(1)->find("Referer"), std::string::npos);
}

TEST(HttpsTest, UntrustedOrMismatchedCertificateFails) {
    const TestCertificate certificate;
    struct Case {
        bool trusted;
        std::string host;
    };
    for (const Case& c : {Case{false, "localhost"}, Case{true, "127.0.0.1"}}) {
        SCOPED_TRACE(c.host);
        TlsServer tls(certificate, {kSecureReply});
        const TrustedFile trusted(c.trusted ? &certificate.path() : nullptr);
        const std::string url = "https://" + c.host + ":" + std::to_string(tls.port()) + "/";
        const auto reply = Perform(PostTo(url), Within());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().url, url);
        EXPECT_EQ(reply.error().progress, Progress::kNothingSent);
        EXPECT_EQ(reply.error().kind, FailureKind::kTls);
        EXPECT_NE(reply.error().detail.find("certificate"), std::string::npos) << reply.error().detail;
        EXPECT_TRUE(tls.Requests().empty());
    }
}

// The host name must stand in the certificate's subjectAltName: a subject common name alone, which
// current clients no longer read, vouches for nothing.
TEST(HttpsTest, NameOnlyInTheSubjectCommonNameIsRefused) {
    const TestCertificate certificate("");
    TlsServer tls(certificate, {kSecureReply});
    const TrustedFile trusted(&certificate.path());
    const auto reply = Perform(PostTo("https://localhost:" + std::to_string(tls.port()) + "/"), Within());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::kTls);
    EXPECT_EQ(reply.error().detail, "certificate not trusted: hostname mismatch");
    EXPECT_TRUE(tls.Requests().empty());
}

// The release binary carries its own OpenSSL and reads no OpenSSL configuration: not the station's, nor
// one OPENSSL_CONF names (here one that would demand TLS 1.3 of a server that speaks 1.2 at most). A build
// linked against the system's OpenSSL reads it, as the system's own programs do.
using HttpsRunTest = testing::ScratchDirectoryTest;

TEST_F(HttpsRunTest, OpensslConfigurationAndTheBinariesThatReadIt) {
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

TEST(HttpsTest, ThroughAProxyTunnel) {
    const TestCertificate certificate;
    TlsServer tls(certificate, {kSecureReply});
    LoopbackServer proxy("tunnel " + std::to_string(tls.port()) + "\n");
    ASSERT_TRUE(proxy.ok());
    const TrustedFile trusted(&certificate.path());
    const std::string authority = "secure.test:" + std::to_string(tls.port());
    const auto reply = Perform(PostTo("https://" + authority + "/svc"), Within({{"https_proxy", proxy.Origin()}}));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "<r>secure</r>");
    EXPECT_EQ(proxy.Request(1), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(tls.Requests().size(), 1u);
    EXPECT_TRUE(tls.Requests()[0].starts_with("POST /svc HTTP/1.1\r\nHost: " + authority + "\r\n"));
}

}  // namespace
}  // namespace vantrel::http
