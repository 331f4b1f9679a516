#pragma once
// URLs as the HTTP client reads them: the URL model and reference resolution for redirects.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::http {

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

// "Basic" credentials (RFC 7617) from a URL's user information, percent escapes decoded.
[[nodiscard]] std::string BasicCredentials(const Url& url);

// Parses an absolute URL with an authority. Refuses control characters, bad escapes, a host that holds a
// character a host may not, and a port that is not a number up to 65535. The error is a message.
[[nodiscard]] std::expected<Url, std::string> ParseUrl(std::string_view text);

// Resolves a reference (a redirect's location) against the URL that got it.
[[nodiscard]] std::expected<Url, std::string> ResolveReference(const Url& base, std::string_view reference);

}  // namespace vantrel::http
