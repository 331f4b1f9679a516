#pragma once
// The HTTP/1.1 client behind the service call: one request with its redirects, gzip decoding, and one
// deadline over all of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HttpUrl.h"
#include "ProxyChoice.h"
#include "TrustStore.h"

namespace vantrel::http {

using Clock = std::chrono::steady_clock;

// Blocking name lookup: the numeric addresses (IPv4 or IPv6 text) for a host name, or a message.
using LookupFunction = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

// getaddrinfo.
std::expected<std::vector<std::string>, std::string> SystemLookup(const std::string& host);

// The deadline for a time limit in whole seconds: none for 0 or less; a limit beyond the clock's range
// saturates at the clock's end instead of overflowing.
std::optional<Clock::time_point> DeadlineAfter(std::int64_t seconds, Clock::time_point now);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    Url url;
    // Sent after Host as given, with Content-Length right after User-Agent.
    std::vector<Header> headers;
    std::string body;
};

// The most of a reply body that is read, after gzip decoding: far above any reply the service sends,
// and low enough that a run, the reply matcher's worst case included, stays within a station's memory.
inline constexpr std::size_t kMaxReplyBodySize = std::size_t{16} << 20;

// How long one connection attempt waits for an answer before the next address is tried.
inline constexpr std::chrono::seconds kConnectAttemptLimit{30};

struct ExchangeOptions {
    std::optional<Clock::time_point> deadline;  // over the whole exchange; none: no limit
    Clock::duration connect_attempt_limit = kConnectAttemptLimit;
    int max_requests = 10;  // the first one included
    std::size_t body_limit = kMaxReplyBodySize;
    ProxyEnvironment environment;
    LookupFunction lookup = SystemLookup;  // run on a thread of its own so that the deadline can cut it
    TrustStoreProbe trust_store = SystemTrustStoreProbe();  // for https hops
    // What every limit is measured by, the deadline and each connection attempt's own: tests drive it.
    std::function<Clock::time_point()> clock = Clock::now;
    // Go as far as a request would before its first byte (route, lookup, connection, proxy tunnel, TLS
    // handshake with the certificate verified), then close the connection: nothing of HTTP is sent.
    bool check_only = false;
};

// A redirect the client followed: its status, the location it led to (password masked), and whether the
// next request repeats the method and body (307, 308) or is a GET without body (301, 302, 303).
struct FollowedRedirect {
    unsigned status = 0;
    std::string location;
    bool repeats_request = false;

    bool operator==(const FollowedRedirect&) const = default;
};

struct Reply {
    unsigned status = 0;
    std::string reason;  // the final reply's reason phrase, as the server sent it
    std::string body;    // after gzip decoding
    bool gzip = false;
    std::size_t wire_size = 0;  // the body's bytes as they came over the connection
    std::vector<FollowedRedirect> redirects;
    // The final hop's connection: the address connected to ("127.0.0.1:80", "proxy 10.0.0.2:3128" through
    // a proxy), and for https the server's
    // certificate ("subject ..., issuer ..., valid until ... UTC").
    std::string connected_to;
    std::string certificate;
};

// What failed. The client names the failure; the service exchange decides how a station sees it.
enum class FailureKind {
    kUrl,             // the URL does not parse
    kHeader,          // a header value the client refuses to send
    kScheme,          // a URL of a scheme the client does not speak
    kProxy,           // the proxy choice failed, or the proxy refused a tunnel
    kLookup,          // the host name does not resolve
    kConnect,         // the connection is refused or unreachable
    kConnectTimeout,  // a connection attempt got no answer within its own limit
    kTls,             // the TLS handshake failed or the certificate is not trusted
    kConnection,      // the connection broke before the reply's headers were in
    kReply,           // the reply's status line or headers are malformed
    kTimeLimit,       // the exchange's time limit ran out
    kRedirect,        // more redirects than the client follows
    kLocation,        // a redirect's location does not parse
    kBody,            // the reply's body ended early or could not be read
    kGzip,            // the reply's gzip data is corrupt
    kBodyLimit,       // the reply's body is larger than the client reads
    kMemory,          // memory ran out
    kClient,          // anything else the client met
};

// Every kind, for what must hold of each (one label each, a row in the manual's table).
inline constexpr FailureKind kFailureKinds[] = {
    FailureKind::kUrl,        FailureKind::kHeader,  FailureKind::kScheme,         FailureKind::kProxy,
    FailureKind::kLookup,     FailureKind::kConnect, FailureKind::kConnectTimeout, FailureKind::kTls,
    FailureKind::kConnection, FailureKind::kReply,   FailureKind::kTimeLimit,      FailureKind::kRedirect,
    FailureKind::kLocation,   FailureKind::kBody,    FailureKind::kGzip,           FailureKind::kBodyLimit,
    FailureKind::kMemory,     FailureKind::kClient,
};

// How far the exchange had got, over all its hops, when it failed: whether the request can have reached
// a server.
enum class Progress { kNothingSent, kRequestSent, kReplyHeaders };

struct Failure {
    FailureKind kind = FailureKind::kClient;
    std::string detail;  // what happened, with the system's reason where there is one
    std::string url;     // the URL being requested, its password masked
    Progress progress = Progress::kNothingSent;
    bool in_body = false;                            // it happened while the final reply's body was read
    Progress hop_progress = Progress::kNothingSent;  // how far the failing request itself had got
    // The redirects followed before the failing request: each earlier request was sent.
    std::vector<FollowedRedirect> followed;
};

// Sends the request and follows redirects until a final reply, whose body is read whole.
[[nodiscard]] std::expected<Reply, Failure> Perform(Request request, const ExchangeOptions& options);

}  // namespace vantrel::http
