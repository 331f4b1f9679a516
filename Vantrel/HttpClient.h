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

#include "Error.h"
#include "HttpUrl.h"
#include "Text.h"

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

struct ExchangeOptions {
    std::optional<Clock::time_point> deadline;  // over the whole exchange; none: no limit
    Clock::duration connect_attempt_limit = std::chrono::seconds(30);
    int max_requests = 10;  // the first one included
    std::size_t body_limit = kMaxReplyBodySize;
    ProxyEnvironment environment;
    LookupFunction lookup = SystemLookup;  // run on a thread of its own so that the deadline can cut it
};

struct Reply {
    unsigned status = 0;
    std::string body;  // after gzip decoding
};

// The error of an exchange that failed before the final reply's headers were in (or before anything was
// sent): the operation word, the URL being requested with its password masked, and the cause.
Error ExchangeError(std::string op, std::string url, Error cause);

// A cause of a failure: its kind as label, its message as the one field.
Error CauseError(std::string_view kind, std::string message);

// Sends the request and follows redirects until a final reply, whose body is read whole. Failures up to
// the final reply's headers come as ExchangeError with the operation "Post"; failures while its body
// is read come as the cause alone.
std::expected<Reply, Error> Perform(Request request, const ExchangeOptions& options);

}  // namespace vantrel::http
