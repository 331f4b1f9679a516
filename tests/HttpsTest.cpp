// https hops, against a loopback TLS server in this process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "HttpClient.h"
#include "LoopbackServer.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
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

// A trust variable that names nothing readable is named in the cause of the verification failure it
// brings, and only there: a call that succeeds all the same says nothing of it.
class HttpsTrustVariablesTest : public testing::ScratchDirectoryTest {};

TEST_F(HttpsTrustVariablesTest, UnreadableLocationIsNamedInTheCause) {
    const TestCertificate certificate;
    Put("garbage.pem", "not a certificate\n");
    const std::string untrusted = "certificate not trusted: self-signed certificate";
    const struct {
        std::optional<std::string> file;
        std::optional<std::string> folder;
        std::string detail;  // empty: the call succeeds
    } cases[] = {
        {Path("missing.pem"), std::nullopt,
         untrusted + "; SSL_CERT_FILE names \"" + Path("missing.pem") + "\", which does not exist"},
        {Path("garbage.pem"), std::nullopt,
         untrusted + "; SSL_CERT_FILE names \"" + Path("garbage.pem") +
             "\", which holds no certificate that can be read"},
        {std::nullopt, Path("garbage.pem"),
         untrusted + "; SSL_CERT_DIR names \"" + Path("garbage.pem") + "\", which is not a folder"},
        {certificate.path(), Path("gone"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("-") + " " + c.folder.value_or("-"));
        TlsServer tls(certificate, {kSecureReply});
        const testing::ScopedEnvironmentVariable file("SSL_CERT_FILE", c.file);
        const testing::ScopedEnvironmentVariable folder("SSL_CERT_DIR", c.folder);
        const auto reply = Perform(PostTo("https://localhost:" + std::to_string(tls.port()) + "/"), Within());
        if (c.detail.empty()) {
            ASSERT_TRUE(reply) << reply.error().detail;
            EXPECT_EQ(reply->body, "<r>secure</r>");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, FailureKind::kTls);
            EXPECT_EQ(reply.error().detail, c.detail);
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
