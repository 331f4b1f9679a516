#pragma once
// The proxy choice from the environment's variables, and the route a request takes.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "HttpUrl.h"

namespace vantrel::http {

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
