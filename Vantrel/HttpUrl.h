#pragma once
// URLs as the HTTP client reads them: the URL model, reference resolution for redirects, password
// masking for messages, and the proxy choice from the environment.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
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

// A URL's text with its password shown as xxxxx, also when the text does not parse as a whole.
[[nodiscard]] std::string MaskPassword(std::string_view text);

// The password of an address as a person writes it (a server option, a proxy variable): in its user
// part, what stands after a "scheme://" and before the last "@", everything after the first ":". Empty
// when there is none. Found by these characters alone, whether or not the address is a valid URL.
[[nodiscard]] std::string_view UserPassword(std::string_view address);

// The address with its password (as UserPassword finds it) shown as xxxxx.
[[nodiscard]] std::string MaskUserPassword(std::string_view address);

// A message with a password hidden: the password, and each piece of it between the characters that end
// a URL's authority ('/', '?', '#'), which a parser may quote on their own.
[[nodiscard]] std::string HidePassword(std::string_view message, std::string_view password);

// Parses an absolute URL with an authority. Refuses control characters, bad escapes, a host that holds a
// character a host may not, and a port that is not a number up to 65535. The error is a message.
[[nodiscard]] std::expected<Url, std::string> ParseUrl(std::string_view text);

// Resolves a reference (a redirect's location) against the URL that got it.
[[nodiscard]] std::expected<Url, std::string> ResolveReference(const Url& base, std::string_view reference);

// The proxy variables of the environment that are set, by name.
using ProxyEnvironment = std::map<std::string, std::string, std::less<>>;

// Reads HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy and REQUEST_METHOD.
[[nodiscard]] ProxyEnvironment ReadProxyEnvironment();

// How one request travels: through a proxy, named with the variable that gave it, or direct; a direct
// route says why when a proxy is configured for the scheme ("loopback", "NO_PROXY"), else nothing.
struct Route {
    std::optional<Url> proxy;
    std::string because;
};

// The route for one request to destination. Fails when the process runs as a CGI program with an http
// proxy configured, or when the proxy value is no usable URL.
[[nodiscard]] std::expected<Route, std::string> ChooseRoute(const Url& destination,
                                                            const ProxyEnvironment& environment);

// "direct", "direct (loopback)", "direct (NO_PROXY)" or "proxy URL (VARIABLE)", the password masked.
[[nodiscard]] std::string RouteText(const Route& route);

// The proxy for one request to destination, or none for a direct connection. Fails when the process runs
// as a CGI program with an http proxy configured, or when the proxy value is no usable URL.
[[nodiscard]] std::expected<std::optional<Url>, std::string> ChooseProxy(const Url& destination,
                                                                         const ProxyEnvironment& environment);

}  // namespace vantrel::http
