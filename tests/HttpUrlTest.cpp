#include "HttpUrl.h"

#include <gtest/gtest.h>

#include "PasswordMasking.h"
#include "ProxyChoice.h"

namespace vantrel::http {
namespace {

// ---- URLs ------------------------------------------------------------------------------------------

TEST(UrlTest, PartsAsTheClientUsesThem) {
    struct Case {
        std::string text;
        std::string host_name;
        std::uint16_t port;
        std::string authority;
        std::string target;
        std::string absolute;
        std::string redacted;
    };
    const Case cases[] = {
        {"http://10.0.0.7:80/Ostrand.WebService.F2/WebService.asmx", "10.0.0.7", 80, "10.0.0.7:80",
         "/Ostrand.WebService.F2/WebService.asmx", "http://10.0.0.7:80/Ostrand.WebService.F2/WebService.asmx",
         "http://10.0.0.7:80/Ostrand.WebService.F2/WebService.asmx"},
        {"http://h", "h", 80, "h", "/", "http://h/", "http://h"},
        {"http://h:/x", "h", 80, "h:", "/x", "http://h:/x", "http://h:/x"},
        {"HTTPS://Example.COM:8443/a?b=c d#frag", "example.com", 8443, "Example.COM:8443", "/a?b=c%20d",
         "https://Example.COM:8443/a?b=c%20d", "https://Example.COM:8443/a?b=c d#frag"},
        {"https://example.com/", "example.com", 443, "example.com", "/", "https://example.com/",
         "https://example.com/"},
        {"http://[::1]:8080/x", "::1", 8080, "[::1]:8080", "/x", "http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://user:secret@h:1/x", "h", 1, "h:1", "/x", "http://h:1/x", "http://user:xxxxx@h:1/x"},
        {"http://user@h:1/x", "h", 1, "h:1", "/x", "http://h:1/x", "http://user@h:1/x"},
        {"http://h:1/a b/\xc3\xbc/%41\"", "h", 1, "h:1", "/a%20b/%C3%BC/%41%22", "http://h:1/a%20b/%C3%BC/%41%22",
         "http://h:1/a b/\xc3\xbc/%41\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = ParseUrl(c.text);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->HostName(), c.host_name);
        EXPECT_EQ(url->PortNumber(), c.port);
        EXPECT_EQ(url->Authority(), c.authority);
        EXPECT_EQ(url->Target(), c.target);
        EXPECT_EQ(url->AbsoluteTarget(), c.absolute);
        EXPECT_EQ(url->Redacted(), c.redacted);
    }
}

TEST(UrlTest, RefusesWhatIsNoUrl) {
    for (const std::string text :
         {"http://h:8o/x", "http://h:65536/x", "http://h:1:2/x", "http://h :1/x", "http://h<1/x", "http://:80/x",
          "http:///x", "h:80/x", "/relative", "", "http://[::1/x", "http://[zz]:1/x", "http://[::1]x/", "http://h/%zz",
          "http://h/x?%4", "http://h/a\nb", "http://h/a\x7f", "http://h%41/"}) {
        EXPECT_FALSE(ParseUrl(text)) << text;
    }
}

TEST(UrlTest, MaskPasswordAlsoInTextThatDoesNotParse) {
    EXPECT_EQ(MaskPassword("http://u:secret@h:8o/x"), "http://u:xxxxx@h:8o/x");
    EXPECT_EQ(MaskPassword("http://u:se@cret@h/x"), "http://u:xxxxx@h/x");
    EXPECT_EQ(MaskPassword("http://u@h:1/x"), "http://u@h:1/x");
    EXPECT_EQ(MaskPassword("http://h:1/x@y:z"), "http://h:1/x@y:z");
    EXPECT_EQ(MaskPassword("no url"), "no url");
}

// The password of a server option or a proxy variable is found by its characters alone: after the first
// ':' of the user part (after any "scheme://"), up to the last '@'; a URL parser may quote pieces of it.
TEST(UrlTest, PasswordsOfAddressesAsWritten) {
    const struct {
        std::string address;
        std::string password;
        std::string masked;
    } cases[] = {
        {"op:Pa55/word@host", "Pa55/word", "op:xxxxx@host"},
        {"op:se@cret@host:8080", "se@cret", "op:xxxxx@host:8080"},
        {"http://u:p?w#d@proxy:3128", "p?w#d", "http://u:xxxxx@proxy:3128"},
        {"op/x:pw@host", "pw", "op/x:xxxxx@host"},
        {"op@host", "", "op@host"},
        {"host:8080", "", "host:8080"},
        {"http://proxy:3128", "", "http://proxy:3128"},
        {"op:@host", "", "op:@host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserPassword(c.address), c.password) << c.address;
        EXPECT_EQ(MaskUserPassword(c.address), c.masked) << c.address;
    }
    EXPECT_EQ(HidePassword(R"(invalid port ":Pa55" after host)", "Pa55/word"), R"(invalid port ":xxxxx" after host)");
    EXPECT_EQ(HidePassword("op:Pa55/word@host and word", "Pa55/word"), "op:xxxxx@host and xxxxx");
    EXPECT_EQ(HidePassword("nothing to hide", ""), "nothing to hide");
}

TEST(UrlTest, ResolvesLocationsAgainstTheUrlThatGotThem) {
    const auto base = ParseUrl("http://h:1/a/b/c?q#f");
    ASSERT_TRUE(base);
    const std::pair<std::string, std::string> cases[] = {
        {"http://x:2/y", "http://x:2/y"},
        {"https://s/", "https://s/"},
        {"//x:3/z?w", "http://x:3/z?w"},
        {"/p", "http://h:1/p"},
        {"d", "http://h:1/a/b/d"},
        {"../d", "http://h:1/a/d"},
        {"./", "http://h:1/a/b/"},
        {"../../../../x", "http://h:1/x"},
        {"/a/./b/../c", "http://h:1/a/c"},
        {"?n", "http://h:1/a/b/c?n"},
        {"#g", "http://h:1/a/b/c?q#g"},
        {"d?e#g", "http://h:1/a/b/d?e#g"},
        {"new place", "http://h:1/a/b/new place"},
    };
    for (const auto& [location, expected] : cases) {
        const auto target = ResolveReference(*base, location);
        ASSERT_TRUE(target) << location << ": " << target.error();
        EXPECT_EQ(target->Text(), expected) << location;
    }
    const auto bare = ParseUrl("http://h:1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(ResolveReference(*bare, "x")->Text(), "http://h:1/x");
    for (const std::string bad : {"http://h:8o/", "//h:x/", "/a\r\nb", "%zz"})
        EXPECT_FALSE(ResolveReference(*base, bad)) << bad;
}

// ---- Proxy choice ----------------------------------------------------------------------------------

TEST(ChooseProxyTest, FromTheEnvironment) {
    struct Case {
        std::string destination;
        ProxyEnvironment environment;
        std::string expected;  // the proxy URL, "direct", or "error"
    };
    const ProxyEnvironment http_proxy = {{"HTTP_PROXY", "http://proxy:3128"}};
    const auto with = [&](ProxyEnvironment more) {
        more.insert(http_proxy.begin(), http_proxy.end());
        return more;
    };
    const Case cases[] = {
        {"http://service.example:80/x", {}, "direct"},
        {"http://service.example:80/x", http_proxy, "http://proxy:3128"},
        {"http://service.example:80/x", {{"http_proxy", "http://lower:1"}}, "http://lower:1"},
        {"http://service.example:80/x", {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "http://lower:1"},
        {"http://service.example:80/x",
         {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
         "http://upper:1"},
        {"http://service.example:80/x", {{"HTTP_PROXY", "proxy:3128"}}, "http://proxy:3128"},
        {"http://service.example:80/x", {{"HTTP_PROXY", "u:secret@proxy"}}, "http://u:secret@proxy"},
        {"http://service.example:80/x", {{"HTTPS_PROXY", "http://tls:1"}}, "direct"},
        {"https://service.example/x", http_proxy, "direct"},
        {"https://service.example/x", {{"HTTPS_PROXY", "tls:1"}}, "http://tls:1"},
        {"https://service.example/x", {{"https_proxy", "http://low:1"}}, "http://low:1"},
        // NO_PROXY: names match themselves and their subdomains, a leading dot subdomains only.
        {"http://service.example/x", with({{"NO_PROXY", "service.example"}}), "direct"},
        {"http://service.example/x", with({{"NO_PROXY", "example"}}), "direct"},
        {"http://service.example/x", with({{"NO_PROXY", "ample"}}), "http://proxy:3128"},
        {"http://service.example/x", with({{"NO_PROXY", ".example"}}), "direct"},
        {"http://example/x", with({{"NO_PROXY", ".example"}}), "http://proxy:3128"},
        {"http://a.service.example/x", with({{"NO_PROXY", "*.service.example"}}), "direct"},
        {"http://SERVICE.Example/x", with({{"NO_PROXY", "service.EXAMPLE"}}), "direct"},
        {"http://service.example/x", with({{"NO_PROXY", " other , service.example "}}), "direct"},
        {"http://service.example/x", with({{"NO_PROXY", "other,,"}}), "http://proxy:3128"},
        {"http://service.example/x", with({{"no_proxy", "service.example"}}), "direct"},
        {"http://service.example/x", with({{"NO_PROXY", "other"}, {"no_proxy", "service.example"}}),
         "http://proxy:3128"},
        {"http://service.example/x", with({{"NO_PROXY", "*"}}), "direct"},
        // With a port, an entry covers only that port; a URL without one has its scheme's.
        {"http://service.example:8080/x", with({{"NO_PROXY", "service.example:8080"}}), "direct"},
        {"http://service.example:80/x", with({{"NO_PROXY", "service.example:8080"}}), "http://proxy:3128"},
        {"http://service.example/x", with({{"NO_PROXY", "service.example:80"}}), "direct"},
        // Addresses and ranges.
        {"http://10.1.2.3/x", with({{"NO_PROXY", "10.1.2.3"}}), "direct"},
        {"http://10.1.2.4/x", with({{"NO_PROXY", "10.1.2.3"}}), "http://proxy:3128"},
        {"http://10.1.2.3/x", with({{"NO_PROXY", "10.0.0.0/8"}}), "direct"},
        {"http://11.1.2.3/x", with({{"NO_PROXY", "10.0.0.0/8"}}), "http://proxy:3128"},
        {"http://10.1.2.3:81/x", with({{"NO_PROXY", "10.1.2.3:80"}}), "http://proxy:3128"},
        {"http://[fd00::5]/x", with({{"NO_PROXY", "fd00::/8"}}), "direct"},
        {"http://[fd00::5]:81/x", with({{"NO_PROXY", "[fd00::5]:81"}}), "direct"},
        {"http://[fe80::5]/x", with({{"NO_PROXY", "fd00::/8"}}), "http://proxy:3128"},
        {"http://10.1.2.3/x", with({{"NO_PROXY", "example"}}), "http://proxy:3128"},
        // Loopback is always reached directly.
        {"http://127.0.0.1:80/x", http_proxy, "direct"},
        {"http://127.8.9.10:80/x", http_proxy, "direct"},
        {"http://localhost:80/x", http_proxy, "direct"},
        {"http://LocalHost/x", http_proxy, "direct"},
        {"http://station.localhost/x", http_proxy, "direct"},
        {"http://[::1]:80/x", http_proxy, "direct"},
        {"http://[::ffff:127.0.0.1]/x", http_proxy, "direct"},
        {"http://localhost.example/x", http_proxy, "http://proxy:3128"},
        // As a CGI program, an http proxy from the environment fails the exchange, whatever the destination.
        {"http://127.0.0.1:80/x", with({{"REQUEST_METHOD", "GET"}}), "error"},
        {"http://service.example/x", with({{"REQUEST_METHOD", "POST"}, {"NO_PROXY", "*"}}), "error"},
        {"http://service.example/x", {{"REQUEST_METHOD", "GET"}, {"http_proxy", "p:1"}}, "error"},
        {"http://service.example/x", {{"REQUEST_METHOD", "GET"}}, "direct"},
        {"http://service.example/x", {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "p:1"}}, "direct"},
        // Proxy values that cannot be used.
        {"http://service.example/x", {{"HTTP_PROXY", "http://proxy:8o"}}, "error"},
        {"http://service.example/x", {{"HTTP_PROXY", "socks5://proxy:1080"}}, "error"},
        {"http://service.example/x", {{"HTTP_PROXY", "http://u:Pa55/word@proxy:3128"}}, "error"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
        SCOPED_TRACE(c.destination + " with " + shown);
        const auto destination = ParseUrl(c.destination);
        ASSERT_TRUE(destination);
        const auto proxy = ChooseProxy(*destination, c.environment);
        const std::string got = !proxy ? "error" : !*proxy ? "direct" : (*proxy)->Text();
        EXPECT_EQ(got, c.expected);
        // A refused proxy value is never quoted, nor any piece of a password in it.
        if (!proxy) {
            for (const std::string_view secret : {"secret", "Pa55", "word"})
                EXPECT_EQ(proxy.error().find(secret), std::string::npos) << proxy.error();
        }
    }
}

}  // namespace
}  // namespace vantrel::http
