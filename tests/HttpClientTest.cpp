#include "HttpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "LoopbackServer.h"

namespace vantrel::http {
namespace {

using testing::ClosedLoopbackPort;
using testing::LoopbackServer;

// ---- Deadline --------------------------------------------------------------------------------------

TEST(DeadlineAfterTest, NoneForZeroOrLessAndSaturatingWhenHuge) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(DeadlineAfter(0, now), std::nullopt);
    EXPECT_EQ(DeadlineAfter(-1, now), std::nullopt);
    EXPECT_EQ(DeadlineAfter(INT64_MIN, now), std::nullopt);
    EXPECT_EQ(DeadlineAfter(10, now), now + std::chrono::seconds(10));
    EXPECT_EQ(DeadlineAfter(INT64_MAX, now), Clock::time_point::max());
    EXPECT_EQ(DeadlineAfter(INT64_MAX / 1000000000, now), Clock::time_point::max());
}

// ---- The exchange against the loopback test server ----------------------------------------------------

Request PostTo(const std::string& url, std::string body = "<Envelope/>") {
    auto parsed = ParseUrl(url);
    EXPECT_TRUE(parsed) << url;
    return Request{.method = "POST",
                   .url = parsed.value_or(Url{}),
                   .headers = {{"User-Agent", "VantrelClient-TE"},
                               {"Content-Type", "text/xml; charset=utf-8"},
                               {"Soapaction", "http://localhost/Ostrand.WebService/WebService/Check"}},
                   .body = std::move(body)};
}

ExchangeOptions Within(std::chrono::milliseconds limit, ProxyEnvironment environment = {}) {
    ExchangeOptions options;
    options.deadline = Clock::now() + limit;
    options.environment = std::move(environment);
    return options;
}

constexpr std::chrono::seconds kAmple(20);

// The exchange's clock, driven by the test: each look at it moves it on by step. A time limit is then
// reached by the clock alone, with no real waiting.
std::function<Clock::time_point()> DrivenClock(Clock::time_point start, Clock::duration step) {
    auto now = std::make_shared<Clock::time_point>(start);
    return [now, step] {
        const Clock::time_point seen = *now;
        *now += step;
        return seen;
    };
}

TEST(PerformTest, ReplyFramingsAndEncodings) {
    const std::string gzip_fault = "<soap:Fault><faultstring>broken</faultstring></soap:Fault>";
    struct Case {
        std::string script;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"status 200 OK\nbody <r>OK</r>\n", 200, "<r>OK</r>"},
        {"status 200 OK\nframing chunked\nbody <r>chunked</r>\n", 200, "<r>chunked</r>"},
        {"status 200 OK\nframing close\nbody <r>to the close</r>\n", 200, "<r>to the close</r>"},
        {"version HTTP/1.0\nstatus 200 OK\nframing close\nbody old\n", 200, "old"},
        {"version HTTP/1.0\nstatus 200 OK\nbody old with length\n", 200, "old with length"},
        {"status 500 Internal Server Error\nbody " + gzip_fault + "\n", 500, gzip_fault},
        {"status 204 No Content\nframing none\n", 204, ""},
        {"status 404 Not Found\n", 404, ""},
        {"status 200 OK\ngzip\nbody <r>packed</r>\n", 200, "<r>packed</r>"},
        {"status 500 Internal Server Error\ngzip GZip\nframing chunked\nbody " + gzip_fault + "\n", 500, gzip_fault},
        {"status 200 OK\ngzip\nframing close\nbody-repeat 20000 0123456789\n", 200,
         std::string()},  // size checked below
        {"status 200 OK\ngzip\nframing none\nheader Content-Length: 0\n", 200, ""},
        {"status 200 OK\nheader Content-Encoding: deflate\nbody \\x78\\x9c raw\n", 200, "\x78\x9c raw"},
        {"status 200 OK\nheader Content-Encoding: gzip, identity\nbody not decoded\n", 200, "not decoded"},
        {"raw HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nfinal\n", 200,
         "final"},
        {"raw HTTP/1.1 200 \\r\\nContent-Length: 2\\r\\n\\r\\nok\n", 200, "ok"},
        {"status 200 OK\nheader Set-Cookie: a=b\nbody \\x00\\xff\\xfe bytes\n", 200,
         std::string("\0\xff\xfe bytes", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/svc"), Within(kAmple));
        ASSERT_TRUE(reply) << reply.error().detail;
        EXPECT_EQ(reply->status, c.status);
        if (c.script.find("body-repeat 20000") != std::string::npos) {
            EXPECT_EQ(reply->body.size(), 200000u);
            EXPECT_EQ(reply->body.substr(199990), "0123456789");
        } else {
            EXPECT_EQ(reply->body, c.body);
        }
    }
}

// A status line without a reason phrase, with or without the blank before it, as small embedded servers
// send it, is accepted as common clients accept it, also after an interim reply; the framing faults that
// were refused stay refused.
TEST(PerformTest, StatusLineWithoutReasonPhrase) {
    const struct {
        std::string raw;
        unsigned status;  // 0: refused as a malformed reply
    } cases[] = {
        {"HTTP/1.1 200\r\nContent-Length: 4\r\n\r\n<r/>", 200},
        {"HTTP/1.1 200 \r\nContent-Length: 4\r\n\r\n<r/>", 200},
        {"HTTP/1.0 500\r\n\r\n<r/>", 500},
        {"HTTP/1.1 100\r\n\r\nHTTP/1.1 200\r\nContent-Length: 4\r\n\r\n<r/>", 200},
        {"HTTP/1.1 200\nContent-Length: 4\n\n<r/>", 0},
        {"HTTP/1.1 20\r\nContent-Length: 4\r\n\r\n<r/>", 0},
        {"HTTP/1.1 2000\r\nContent-Length: 4\r\n\r\n<r/>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string escaped;
        for (const char ch : c.raw) escaped += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
        LoopbackServer server("raw " + escaped + "\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/svc"), Within(kAmple));
        if (c.status == 0) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, FailureKind::kReply) << reply.error().detail;
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().detail;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->reason, "");
        EXPECT_EQ(reply->body, "<r/>");
    }
}

TEST(PerformTest, FailuresBeforeAndAfterTheReplyHeaders) {
    struct Case {
        std::string script;
        FailureKind kind;
        Progress progress;  // how far the exchange had got
        bool in_body;       // the failure came while the body was read
    };
    const Case cases[] = {
        {"drop\n", FailureKind::kConnection, Progress::kRequestSent, false},
        {"raw HTTP/1.1 200 OK\\r\\nContent-Le\n", FailureKind::kConnection, Progress::kRequestSent, false},
        {"raw garbage\\r\\n\\r\\n\n", FailureKind::kReply, Progress::kRequestSent, false},
        {"raw HTTP/1.1 200 OK\\r\\nBad Header\\r\\n\\r\\n\n", FailureKind::kReply, Progress::kRequestSent, false},
        {"status 200 OK\nbody-repeat 100 abc\ntruncate 50\n", FailureKind::kBody, Progress::kReplyHeaders, true},
        {"status 200 OK\nframing chunked\nbody-repeat 100 abc\ntruncate 50\n", FailureKind::kBody,
         Progress::kReplyHeaders, true},
        {"status 200 OK\nheader Content-Encoding: gzip\nbody this is not gzip\n", FailureKind::kGzip,
         Progress::kReplyHeaders, true},
        {"status 200 OK\ngzip\nframing close\nbody-repeat 100 abc\ntruncate 20\n", FailureKind::kGzip,
         Progress::kReplyHeaders, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        const std::string url = server.Origin() + "/svc";
        const auto reply = Perform(PostTo(url), Within(kAmple));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind) << reply.error().detail;
        EXPECT_EQ(reply.error().progress, c.progress);
        EXPECT_EQ(reply.error().in_body, c.in_body);
        EXPECT_EQ(reply.error().url, url);
    }
}

// The body's limit counts decoded bytes as they are decoded, and the bytes on the wire too: a body at the
// limit passes, one byte more fails as a body failure that names the limit, whatever the framing.
TEST(PerformTest, BodyLimit) {
    const struct {
        std::string script;
        bool passes;
    } cases[] = {
        {"body-repeat 100 0123456789\n", true},
        {"body-repeat 100 0123456789\nbody x\n", false},
        {"framing chunked\nbody-repeat 100 0123456789\n", true},
        {"framing chunked\nbody-repeat 100 0123456789\nbody x\n", false},
        {"framing close\nbody-repeat 100 0123456789\nbody x\n", false},
        {"gzip\nbody-repeat 100 0123456789\n", true},
        {"gzip\nbody-repeat 100 0123456789\nbody x\n", false},
        {"gzip\nframing chunked\nbody-repeat 100000 0000000000\n", false},  // a million bytes from a few
        // Announced beyond the limit: refused before a byte of it is read, even if it never comes.
        {"framing none\nheader Content-Length: 20000000000\nbody x\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        LoopbackServer server("status 200 OK\n" + c.script);
        ASSERT_TRUE(server.ok());
        ExchangeOptions options = Within(kAmple);
        options.body_limit = 1000;
        const auto reply = Perform(PostTo(server.Origin() + "/svc"), options);
        if (c.passes) {
            ASSERT_TRUE(reply) << reply.error().detail;
            EXPECT_EQ(reply->body.size(), 1000u);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, FailureKind::kBodyLimit);
            EXPECT_TRUE(reply.error().in_body);
            EXPECT_EQ(reply.error().detail, "reply body exceeds 1000 bytes");
        }
    }
}

// Every piece of a reply's framing is bounded, so that a peer whose line, head or trailer never ends fails
// the call at a limit instead of filling the memory until the time limit. Each row's server sends its
// start, then its endless text until the client goes; a row without an endless text is a finished reply.
TEST(PerformTest, EndlessOrOversizedFraming) {
    const std::string chunked = "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n";
    const std::string line_limit = "reading the reply body: chunk size line exceeds 4 KiB";
    const std::string head_limit = "malformed reply: header limit exceeded";
    const struct {
        std::string start;
        std::string endless;
        FailureKind kind;    // kClient: the reply passes, with the body "x"
        std::string detail;  // of the failure
        bool in_body = true;
    } cases[] = {
        {chunked, "f", FailureKind::kBody, line_limit},
        {chunked + "0", "0", FailureKind::kBody, line_limit},  // the last chunk's size, of endless zeros
        {chunked + "1;name=", "v", FailureKind::kBody, line_limit},
        {chunked + "5\\r\\nhello\\r\\n4;", "x", FailureKind::kBody, line_limit},  // after a chunk
        // A line of 4096 bytes is the most, extensions included; the line ends are not counted.
        {chunked + std::string(4095, '0') + "1\\r\\nx\\r\\n0\\r\\n\\r\\n", "", FailureKind::kClient, ""},
        {chunked + "1;" + std::string(4094, 'e') + "\\r\\nx\\r\\n0\\r\\n\\r\\n", "", FailureKind::kClient, ""},
        {chunked + std::string(4096, '0') + "1\\r\\nx\\r\\n0\\r\\n\\r\\n", "", FailureKind::kBody, line_limit},
        {chunked + "1\\r\\nx\\r\\n0\\r\\nX-Trailer: a\\r\\n\\r\\n", "", FailureKind::kClient, ""},
        {chunked + "1\\r\\nx\\r\\n0\\r\\n", "X-Trailer: a\\r\\n", FailureKind::kBody,
         "reading the reply body: trailer exceeds 1 MiB"},
        {chunked + "0\\r\\nX-Trailer: ", "a", FailureKind::kBody, "reading the reply body: trailer exceeds 1 MiB"},
        // Chunks that each carry a byte behind a long line: the lines in all are bounded like the body.
        {chunked, "1;" + std::string(4000, 'e') + "\\r\\nx\\r\\n", FailureKind::kBody,
         "reading the reply body: chunk size lines exceed 16 MiB in all"},
        {chunked, "1000\\r\\n" + std::string(4096, 'x') + "\\r\\n", FailureKind::kBodyLimit,
         "reply body exceeds 16 MiB"},
        {"HTTP/1.1 200 OK\\r\\n\\r\\n", "x", FailureKind::kBodyLimit, "reply body exceeds 16 MiB"},
        // The heads of one request count together, interim replies included.
        {"", "HTTP/1.1 100 Continue\\r\\n\\r\\n", FailureKind::kReply, head_limit, false},
        {"HTTP/1.1 200 OK\\r\\n", "X-Header: a\\r\\n", FailureKind::kReply, head_limit, false},
        {"HTTP/1.1 200 O", "K", FailureKind::kReply, head_limit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.substr(0, 80) + " then endless " + c.endless.substr(0, 40));
        LoopbackServer server("raw " + c.start + "\n" + (c.endless.empty() ? "" : "endless " + c.endless + "\n"));
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/svc"), Within(kAmple));
        if (c.kind == FailureKind::kClient) {
            ASSERT_TRUE(reply) << reply.error().detail;
            EXPECT_EQ(reply->body, "x");
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind);
        EXPECT_EQ(reply.error().detail, c.detail);
        EXPECT_EQ(reply.error().in_body, c.in_body);
    }
}

// The limit of a chunk-size line holds the same when the line comes in two parts and the client waits with
// the first part (the line and the CR of its line end): 4096 bytes are within it, 4097 are not.
TEST(PerformTest, ChunkSizeLineLimitWhileTheLineIsUnfinished) {
    const struct {
        std::string line;  // without its CR LF
        bool passes;
    } cases[] = {
        {std::string(4095, '0') + "1", true},
        {std::string(4096, '0') + "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        LoopbackServer server("framing none\nheader Transfer-Encoding: chunked\nbody " + c.line +
                              "\\r\\nx\\r\\n0\\r\\n\\r\\n\nsplit " + std::to_string(c.line.size() + 1) + " 300\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/svc"), Within(kAmple));
        if (c.passes) {
            ASSERT_TRUE(reply) << reply.error().detail;
            EXPECT_EQ(reply->body, "x");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().detail, "reading the reply body: chunk size line exceeds 4 KiB");
        }
    }
}

// A proxy's answer to CONNECT has a limit of its own, far below a reply's.
TEST(PerformTest, EndlessTunnelReplyHead) {
    LoopbackServer proxy("raw HTTP/1.1 200 Connection established\\r\\n\nendless X-Header: a\\r\\n\n");
    ASSERT_TRUE(proxy.ok());
    const auto reply = Perform(PostTo("https://secure.invalid/svc"),
                               Within(kAmple, {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::kReply);
    EXPECT_EQ(reply.error().detail, "malformed reply: header limit exceeded");
    EXPECT_FALSE(reply.error().in_body);
}

TEST(PerformTest, GzipMembersAndTrailingGarbage) {
    // Two gzip members make one text; bytes after a member that are no gzip are corrupt data.
    const std::string two_members =
        "\\x1f\\x8b\\x08\\x00\\x00\\x00\\x00\\x00\\x02\\x03\\x4b\\x4c\\x4a\\x06\\x00\\xc2\\x41\\x24\\x35\\x03\\x00\\x00"
        "\\x00"
        "\\x1f\\x8b\\x08\\x00\\x00\\x00\\x00\\x00\\x02\\x03\\x4b\\x49\\x4d\\x03\\x00\\x61\\xe1\\xc4\\x0c\\x03\\x00\\x00"
        "\\x00";
    {
        LoopbackServer server("header Content-Encoding: gzip\nbody " + two_members + "\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/"), Within(kAmple));
        ASSERT_TRUE(reply) << reply.error().detail;
        EXPECT_EQ(reply->body, "abcdef");
    }
    {
        LoopbackServer server("header Content-Encoding: gzip\nbody " + two_members + "junk\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/"), Within(kAmple));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, FailureKind::kGzip);
        EXPECT_TRUE(reply.error().in_body);
    }
}

TEST(PerformTest, RefusedConnection) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/svc";
    const auto reply = Perform(PostTo(url), Within(kAmple));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().in_body);
    EXPECT_EQ(reply.error().url, url);
    EXPECT_EQ(reply.error().kind, FailureKind::kConnect);
}

TEST(PerformTest, LoopbackNameIsLookedUp) {
    LoopbackServer server("body by name\n");
    ASSERT_TRUE(server.ok());
    const auto reply = Perform(PostTo("http://localhost:" + std::to_string(server.port()) + "/svc"), Within(kAmple));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "by name");
    EXPECT_NE(server.Request(1)->find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(PerformTest, TimeLimitWhileAwaitingHeadersAndWhileReadingTheBody) {
    LoopbackServer late_headers("delay 3000\nbody late\n");
    LoopbackServer slow_body("body-repeat 50 x\ntrickle 100\n");
    LoopbackServer never("hang\n");
    ASSERT_TRUE(late_headers.ok() && slow_body.ok() && never.ok());
    for (const auto* server : {&late_headers, &never}) {
        const auto reply = Perform(PostTo(server->Origin() + "/svc"), Within(std::chrono::milliseconds(500)));
        ASSERT_FALSE(reply);
        EXPECT_FALSE(reply.error().in_body);
        EXPECT_EQ(reply.error().kind, FailureKind::kTimeLimit);
        EXPECT_NE(reply.error().detail.find("awaiting the reply headers"), std::string::npos);
    }
    const auto reply = Perform(PostTo(slow_body.Origin() + "/svc"), Within(std::chrono::milliseconds(1000)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, FailureKind::kTimeLimit);
    EXPECT_TRUE(reply.error().in_body);
    EXPECT_NE(reply.error().detail.find("reading the reply body"), std::string::npos);
}

// Every limit is measured by the exchange's clock, not the machine's: a deadline the machine's clock
// has passed still lets a call through while the exchange's clock stands before it, and one it has not
// reached ends the call as soon as the exchange's clock stands at it.
TEST(PerformTest, DeadlineIsMeasuredByTheExchangeClock) {
    LoopbackServer server("body on time\n");
    ASSERT_TRUE(server.ok());
    ExchangeOptions options;
    options.deadline = Clock::now() - std::chrono::seconds(1);
    options.clock = DrivenClock(*options.deadline - std::chrono::hours(1), {});
    const auto reply = Perform(PostTo(server.Origin() + "/svc"), options);
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "on time");

    options.deadline = Clock::now() + std::chrono::hours(1);
    options.clock = DrivenClock(*options.deadline, {});
    const auto cut = Perform(PostTo(server.Origin() + "/svc"), options);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, FailureKind::kTimeLimit);
    EXPECT_EQ(cut.error().detail, "time limit ran out while connecting to 127.0.0.1:" + std::to_string(server.port()));
}

TEST(PerformTest, NoDeadlineWaitsForALateReply) {
    LoopbackServer late("delay 1500\nbody late\n");
    ASSERT_TRUE(late.ok());
    ExchangeOptions options;  // no deadline, as for a time-out of 0 or less
    const auto reply = Perform(PostTo(late.Origin() + "/svc"), options);
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "late");
}

TEST(PerformTest, DeadlineCutsAHangingNameLookupWithoutWaitingForIt) {
    // The lookup blocks until this test lets it go, which it does only after the call has returned: a
    // call that waited for its lookup would come back with the lookup's own failure instead.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The exchange's clock stands at its deadline: the lookup is cut without any real waiting.
    ExchangeOptions options;
    options.deadline = Clock::now() + std::chrono::milliseconds(300);
    options.clock = DrivenClock(*options.deadline, {});
    options.lookup = [released, finished](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        released.wait_for(std::chrono::seconds(10));
        *finished = true;
        return std::unexpected("lookup ended");
    };
    const auto reply = Perform(PostTo("http://service.invalid:80/svc"), options);
    EXPECT_FALSE(*finished);
    release->set_value();
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().in_body);
    EXPECT_EQ(reply.error().kind, FailureKind::kTimeLimit);
}

TEST(PerformTest, FailedLookup) {
    ExchangeOptions options = Within(kAmple);
    options.lookup = [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected("no such host " + host);
    };
    const auto reply = Perform(PostTo("http://service.invalid:80/svc"), options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().url, "http://service.invalid:80/svc");
    EXPECT_EQ(reply.error().kind, FailureKind::kLookup);
}

// A loopback port whose listen queue is full: a new connection attempt gets no answer at all.
class UnansweredPort {
public:
    UnansweredPort() {
        listener_ = testing::BoundLoopbackSocket(0, port_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        for (int i = 0; i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
    }
    ~UnansweredPort() {
        for (const int fd : fillers_) close(fd);
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(PerformTest, ConnectionAttemptGivesUpAtItsOwnLimitAlsoWithoutDeadline) {
    UnansweredPort port;
    ExchangeOptions options;  // no deadline
    options.connect_attempt_limit = std::chrono::milliseconds(300);
    const auto reply = Perform(PostTo("http://127.0.0.1:" + std::to_string(port.port()) + "/svc"), options);
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().in_body);
    EXPECT_EQ(reply.error().kind, FailureKind::kConnectTimeout);

    // The same on the exchange's own clock, which the attempt's limit is measured by: it has passed by
    // the next look.
    options = ExchangeOptions{};
    options.clock = DrivenClock(Clock::now(), options.connect_attempt_limit);
    const auto driven = Perform(PostTo("http://127.0.0.1:" + std::to_string(port.port()) + "/svc"), options);
    ASSERT_FALSE(driven);
    EXPECT_EQ(driven.error().kind, FailureKind::kConnectTimeout);
    EXPECT_EQ(driven.error().detail, "connect to 127.0.0.1:" + std::to_string(port.port()) + ": no answer within 30 s");

    // When the deadline comes first, it is the deadline that ends the attempt, and the cause says so; the
    // exchange's clock stands at the deadline.
    options = ExchangeOptions{};
    options.deadline = Clock::now() + std::chrono::milliseconds(300);
    options.clock = DrivenClock(*options.deadline, {});
    const auto cut = Perform(PostTo("http://127.0.0.1:" + std::to_string(port.port()) + "/svc"), options);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, FailureKind::kTimeLimit);
    EXPECT_EQ(cut.error().progress, Progress::kNothingSent);
    EXPECT_EQ(cut.error().detail, "time limit ran out while connecting to 127.0.0.1:" + std::to_string(port.port()));
}

// ---- Redirects -------------------------------------------------------------------------------------

TEST(PerformTest, RedirectsBecomeGetOrRepeatThePost) {
    struct Case {
        int status;
        std::string method;
    };
    for (const Case& c : {Case{301, "GET"}, Case{302, "GET"}, Case{303, "GET"}, Case{307, "POST"}, Case{308, "POST"}}) {
        SCOPED_TRACE(c.status);
        LoopbackServer server("status " + std::to_string(c.status) +
                              " Moved\nheader Location: next?x=1\nbody moved\nnext\nbody arrived\n");
        ASSERT_TRUE(server.ok());
        const std::string origin = server.Origin();
        const auto reply = Perform(PostTo(origin + "/first/page", "<Envelope>1</Envelope>"), Within(kAmple));
        ASSERT_TRUE(reply) << reply.error().detail;
        EXPECT_EQ(reply->body, "arrived");
        const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
        const std::string common =
            "Content-Type: text/xml; charset=utf-8\r\n"
            "Soapaction: http://localhost/Ostrand.WebService/WebService/Check\r\n"
            "Referer: " +
            origin +
            "/first/page\r\n"
            "Accept-Encoding: gzip\r\n";
        const std::string expected =
            c.method == "GET"
                ? "GET /first/next?x=1 HTTP/1.1\r\n" + host + "User-Agent: VantrelClient-TE\r\n" + common + "\r\n"
                : "POST /first/next?x=1 HTTP/1.1\r\n" + host +
                      "User-Agent: VantrelClient-TE\r\nContent-Length: 22\r\n" + common + "\r\n<Envelope>1</Envelope>";
        EXPECT_EQ(server.Request(2), expected);
        EXPECT_EQ(server.RequestCount(), 2);
    }
}

TEST(PerformTest, RedirectToAnotherServerCarriesItsHostAndTheReferer) {
    LoopbackServer second("body second\n");
    ASSERT_TRUE(second.ok());
    LoopbackServer first("status 307 Temporary Redirect\nheader Location: " + second.Origin() + "/b\n");
    ASSERT_TRUE(first.ok());
    const auto reply = Perform(PostTo(first.Origin() + "/a"), Within(kAmple));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "second");
    const auto request = second.Request(1);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->starts_with("POST /b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(second.port()) + "\r\n"));
    EXPECT_NE(request->find("\r\nReferer: " + first.Origin() + "/a\r\n"), std::string::npos);
}

TEST(PerformTest, RedirectChainKeepsTheMethodOnceItIsGet) {
    LoopbackServer server(
        "status 302 Found\nheader Location: /2\nnext\nstatus 307 Again\nheader Location: /3\nnext\nbody end\n");
    ASSERT_TRUE(server.ok());
    const auto reply = Perform(PostTo(server.Origin() + "/1"), Within(kAmple));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_TRUE(server.Request(3)->starts_with("GET /3 HTTP/1.1\r\n"));
    EXPECT_NE(server.Request(3)->find("\r\nReferer: " + server.Origin() + "/2\r\n"), std::string::npos);
}

TEST(PerformTest, StopsAfterTenRequests) {
    LoopbackServer server("status 302 Found\nheader Location: /again\n");
    ASSERT_TRUE(server.ok());
    const auto reply = Perform(PostTo(server.Origin() + "/start"), Within(kAmple));
    ASSERT_FALSE(reply);
    EXPECT_EQ(server.RequestCount(), 10);
    EXPECT_FALSE(reply.error().in_body);
    EXPECT_EQ(reply.error().url, server.Origin() + "/again");
    EXPECT_EQ(reply.error().kind, FailureKind::kRedirect);
    EXPECT_NE(reply.error().detail.find("stopped after 10 redirects"), std::string::npos);
}

TEST(PerformTest, RedirectsThatAreNotFollowedOrFail) {
    {
        // Without a Location, a redirect status is the final reply.
        LoopbackServer server("status 302 Found\nbody no location\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/"), Within(kAmple));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 302u);
        EXPECT_EQ(reply->body, "no location");
    }
    struct Case {
        std::string location;
        FailureKind kind;
        std::string url;  // the URL the error names; empty: the first request's
    };
    for (const Case& c :
         {Case{"http://h:8o/", FailureKind::kLocation, ""}, Case{"http://[zz]/", FailureKind::kLocation, ""},
          Case{"ftp://files.invalid/x", FailureKind::kScheme, "ftp://files.invalid/x"},
          Case{"http://user:secret@127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/", FailureKind::kConnect,
               "masked"}}) {
        SCOPED_TRACE(c.location);
        LoopbackServer server("status 302 Found\nheader Location: " + c.location + "\n");
        ASSERT_TRUE(server.ok());
        const auto reply = Perform(PostTo(server.Origin() + "/"), Within(kAmple));
        ASSERT_FALSE(reply);
        EXPECT_FALSE(reply.error().in_body);
        EXPECT_EQ(reply.error().kind, c.kind);
        if (c.url == "masked") {
            EXPECT_EQ(reply.error().url.find("secret"), std::string::npos);
            EXPECT_NE(reply.error().url.find("user:xxxxx@"), std::string::npos);
            EXPECT_EQ(reply.error().detail.find("secret"), std::string::npos);
        } else {
            EXPECT_EQ(reply.error().url, c.url.empty() ? server.Origin() + "/" : c.url);
        }
        EXPECT_EQ(server.RequestCount(), 1);
    }
}

// ---- Through a proxy -------------------------------------------------------------------------------

TEST(PerformTest, ProxyGetsTheAbsoluteUrl) {
    LoopbackServer proxy("body via proxy\n");
    ASSERT_TRUE(proxy.ok());
    const auto reply =
        Perform(PostTo("http://service.invalid:8080/Ostrand.WebService/WebService.asmx"),
                Within(kAmple, {{"HTTP_PROXY", "user:secret@127.0.0.1:" + std::to_string(proxy.port())}}));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "via proxy");
    const auto request = proxy.Request(1);
    ASSERT_TRUE(request);
    EXPECT_TRUE(
        request->starts_with("POST http://service.invalid:8080/Ostrand.WebService/WebService.asmx HTTP/1.1\r\n"
                             "Host: service.invalid:8080\r\n"))
        << *request;
    EXPECT_NE(request->find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
}

TEST(PerformTest, LoopbackDestinationBypassesTheProxy) {
    LoopbackServer server("body direct\n");
    LoopbackServer proxy("body via proxy\n");
    ASSERT_TRUE(server.ok() && proxy.ok());
    const auto reply = Perform(PostTo(server.Origin() + "/svc"),
                               Within(kAmple, {{"HTTP_PROXY", proxy.Origin()}, {"http_proxy", proxy.Origin()}}));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body, "direct");
    EXPECT_TRUE(server.Request(1)->starts_with("POST /svc HTTP/1.1\r\n"));
    EXPECT_EQ(proxy.ConnectionCount(), 0);
}

TEST(PerformTest, ProxyFailuresNameTheServiceUrlNeverThePassword) {
    LoopbackServer proxy("drop\n");
    ASSERT_TRUE(proxy.ok());
    struct Case {
        ProxyEnvironment environment;
        FailureKind kind;
    };
    const std::string with_password = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    for (const Case& c : {Case{{{"HTTP_PROXY", with_password}}, FailureKind::kConnection},
                          Case{{{"HTTP_PROXY", with_password}, {"REQUEST_METHOD", "GET"}}, FailureKind::kProxy},
                          Case{{{"HTTP_PROXY", "http://user:secret@proxy:8o"}}, FailureKind::kProxy},
                          Case{{{"HTTP_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(ClosedLoopbackPort())}},
                               FailureKind::kConnect}}) {
        const auto reply = Perform(PostTo("http://service.invalid/svc"), Within(kAmple, c.environment));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().url, "http://service.invalid/svc");
        EXPECT_EQ(reply.error().kind, c.kind);
        EXPECT_EQ(reply.error().detail.find("secret"), std::string::npos) << reply.error().detail;
    }
    EXPECT_EQ(proxy.ConnectionCount(), 1);  // only the first case got as far as the proxy
}

TEST(PerformTest, HttpsThroughAProxyAsksForATunnel) {
    LoopbackServer proxy("status 403 Forbidden\n");
    ASSERT_TRUE(proxy.ok());
    const auto reply = Perform(PostTo("https://secure.invalid/svc"),
                               Within(kAmple, {{"HTTPS_PROXY", "u:p@127.0.0.1:" + std::to_string(proxy.port())}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().url, "https://secure.invalid/svc");
    EXPECT_EQ(reply.error().kind, FailureKind::kProxy);
    EXPECT_EQ(proxy.Request(1),
              "CONNECT secure.invalid:443 HTTP/1.1\r\nHost: secure.invalid:443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
}  // namespace vantrel::http
