#pragma once
// The HTTP/1.1 client behind the service call: URLs as the client reads them, the proxy choice from the
// environment, and one request with its redirects, gzip decoding and one deadline over all of it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Text.h"

namespace vantrel::http {

using Clock = std::chrono::steady_clock;

// An absolute http or https URL, split into its parts as written.
struct Url {
    std::string scheme;  // lower case
    std::string userinfo;
    bool has_userinfo = false;
    std::string host;  // as written; an IPv6 literal keeps its brackets
    std::string port;  // digits as written; may be empty after a colon
    bool has_port = false;
    std::string path;  // as written; may be empty
    std::string query;
    bool has_query = false;
    std::string fragment;
    bool has_fragment = false;

    // Host name or address without IPv6 brackets, lower case: what is looked up and compared.
    std::string HostName() const;
    // The port, or the scheme's default when none is written.
    std::uint16_t PortNumber() const;
    // The Host header: host and port exactly as written, without user information.
    std::string Authority() const;
    // Origin-form request target: the path (at least "/") and query, escaped for the request line.
    std::string Target() const;
    // Absolute-form request target, as sent to a proxy; also the Referer value. No user information.
    std::string AbsoluteTarget() const;
    // The whole URL as written.
    std::string Text() const;
    // The whole URL with the password, if any, shown as xxxxx: the form used in messages.
    std::string Redacted() const;
};

// A URL's text with its password shown as xxxxx, also when the text does not parse as a whole.
std::string MaskPassword(std::string_view text);

// Parses an absolute URL with an authority. Refuses control characters, bad escapes, a host that holds a
// character a host may not, and a port that is not a number up to 65535. The error is a message.
std::expected<Url, std::string> ParseUrl(std::string_view text);

// Resolves a reference (a redirect's location) against the URL that got it.
std::expected<Url, std::string> ResolveReference(const Url& base, std::string_view reference);

// The proxy variables of the environment that are set, by name.
using ProxyEnvironment = std::map<std::string, std::string, std::less<>>;

// Reads HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy and REQUEST_METHOD.
ProxyEnvironment ReadProxyEnvironment();

// The proxy for one request to destination, or none for a direct connection. Fails when the process runs
// as a CGI program with an http proxy configured, or when the proxy value is no usable URL.
std::expected<std::optional<Url>, std::string> ChooseProxy(const Url& destination, const ProxyEnvironment& environment);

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

struct ExchangeOptions {
    std::optional<Clock::time_point> deadline;  // over the whole exchange; none: no limit
    Clock::duration connect_attempt_limit = std::chrono::seconds(30);
    int max_requests = 10;  // the first one included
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
