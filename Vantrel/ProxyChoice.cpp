/*
 * Decides how one request reaches its destination from the proxy variables of the environment.
 * ReadProxyEnvironment copies those variables into a map, and ChooseRoute works through them in
 * order: it refuses an HTTP proxy when REQUEST_METHOD is set, picks the variable for the
 * destination's scheme, goes direct for loopback hosts and NO_PROXY matches, and otherwise parses
 * the proxy value. NO_PROXY entries match by "*", by IP address, by "network/bits" range or by
 * domain suffix, each with an optional port. ChooseProxy and RouteText only reshape the resulting
 * Route.
 */
#include "ProxyChoice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "PasswordMasking.h"
#include "Text.h"

namespace vantrel::http {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// These are the only names ReadProxyEnvironment copies; REQUEST_METHOD is here so that ChooseRoute
// can tell when it runs as a CGI program.
constexpr std::array kProxyVariables = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                        "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

// The value of the first of the two names that is set and not empty.
// The first of the two variables that is set and not empty: its name and its value.
std::pair<std::string_view, std::string_view> FirstSet(const ProxyEnvironment& environment, std::string_view upper,
                                                       std::string_view lower) {
    // The upper-case name wins when both are set. An empty value falls through to the other name,
    // so HTTPS_PROXY="" with https_proxy="p" yields https_proxy.
    for (const std::string_view name : {upper, lower}) {
        const auto found = environment.find(name);
        if (found != environment.end() && !found->second.empty()) return {name, found->second};
    }
    // Both views are empty here, and callers read an empty value as no proxy configured.
    return {};
}

std::string_view EitherOf(const ProxyEnvironment& environment, std::string_view upper, std::string_view lower) {
    return FirstSet(environment, upper, lower).second;
}

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
    std::array<unsigned char, 16> bytes{};
};

IpAddress ParseIp(std::string_view text) {
    IpAddress ip;
    const std::string s(text);
    // IPv4 is tried first and writes only the first 4 bytes, leaving the rest zero. A host name
    // parses as neither, so family stays 0.
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
    } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        // An IPv4-mapped address counts as the IPv4 address it holds.
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
            std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
            ip.family = AF_INET;
        }
    }
    return ip;
}

bool SameNetwork(const IpAddress& a, const IpAddress& b, int prefix_bits) {
    if (a.family != b.family) return false;
    // Whole bytes are compared as they are, and the last partial byte through its high bits. For
    // prefix 20, bytes 0 and 1 are compared whole and byte 2 under mask 0xf0. Prefix 0 compares
    // nothing and matches.
    for (std::size_t i = 0; prefix_bits > 0; ++i, prefix_bits -= 8) {
        const int mask = prefix_bits >= 8 ? 0xff : (0xff << (8 - prefix_bits)) & 0xff;
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    }
    return true;
}

bool IsLoopback(std::string_view host) {
    // Matches "localhost" and every name under it, all of 127/8, and for IPv6 only ::1.
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    const IpAddress ip = ParseIp(host);
    if (ip.family == AF_INET) return ip.bytes[0] == 127;
    if (ip.family == AF_INET6) {
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(ip.bytes.data(), kLoopback, 16) == 0;
    }
    return false;
}

// The name of a NO_PROXY entry without its optional ":port" (an IPv6 address needs brackets to carry
// one); nothing when the entry names another port.
std::optional<std::string_view> EntryName(std::string_view entry, std::uint16_t port) {
    // "[::1]:8080" names ::1 only for port 8080, and "[::1]" names it for any port. An entry
    // without its ']' covers nothing.
    if (entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = entry.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || std::atoi(std::string(after.substr(1)).c_str()) != port))
            return std::nullopt;
        return entry.substr(1, close - 1);
    }
    const std::size_t colon = entry.rfind(':');
    // An entry with no colon, with several colons (a bare IPv6 address) or with a '/' (a range) is
    // taken whole. "example.com:443" gives "example.com" for port 443 and nothing for port 80;
    // "host:" and "host:8x" give nothing.
    if (colon == std::string_view::npos || entry.find(':') != colon || entry.find('/') != std::string_view::npos)
        return entry;
    const std::string port_text(entry.substr(colon + 1));
    if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), IsDigit) ||
        std::atoi(port_text.c_str()) != port)
        return std::nullopt;
    return entry.substr(0, colon);
}

// Whether an address range "network/bits" holds the host's address.
bool RangeHolds(std::string_view range, std::string_view host) {
    const std::size_t slash = range.find('/');
    const IpAddress network = ParseIp(range.substr(0, slash));
    const IpAddress host_ip = ParseIp(host);
    const std::string bits_text(range.substr(slash + 1));
    if (network.family == 0 || host_ip.family == 0 || bits_text.empty() ||
        !std::all_of(bits_text.begin(), bits_text.end(), IsDigit))
        return false;
    const int bits = std::atoi(bits_text.c_str());
    if (bits > (network.family == AF_INET ? 32 : 128)) return false;
    return SameNetwork(host_ip, network, bits);
}

// Whether one NO_PROXY entry (trimmed, lower case, not empty) covers host and port.
bool EntryMatches(std::string_view entry, std::string_view host, std::uint16_t port) {
    if (entry == "*") return true;
    const auto named = EntryName(entry, port);
    if (!named) return false;
    std::string_view name = *named;
    if (name.find('/') != std::string_view::npos) return RangeHolds(name, host);
    // A single address needs every bit to agree, so an IPv4-mapped host matches its IPv4 entry.
    if (const IpAddress entry_ip = ParseIp(name); entry_ip.family != 0) {
        const IpAddress host_ip = ParseIp(host);
        return host_ip.family != 0 && SameNetwork(host_ip, entry_ip, entry_ip.family == AF_INET ? 32 : 128);
    }
    // "*.example.com" is treated as ".example.com", which covers only names under example.com and
    // not example.com itself.
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with(".")) return host.size() > name.size() && host.ends_with(name);
    // A bare name covers itself and its subdomains at a label boundary: "example.com" covers
    // "a.example.com" but not "badexample.com".
    return host == name ||
           (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

bool ListedInNoProxy(const Url& destination, const ProxyEnvironment& environment) {
    const std::string host = destination.HostName();
    // The list is lower-cased once, split at commas and trimmed, and empty entries such as the
    // middle one of "a,,b" are skipped.
    const std::string list = AsciiLower(EitherOf(environment, "NO_PROXY", "no_proxy"));
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = TrimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!entry.empty() && EntryMatches(entry, host, destination.PortNumber())) return true;
    }
    return false;
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment() {
    ProxyEnvironment environment;
    for (const char* name : kProxyVariables)
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    return environment;
}

std::expected<Route, std::string> ChooseRoute(const Url& destination, const ProxyEnvironment& environment) {
    const std::string_view http_proxy = EitherOf(environment, "HTTP_PROXY", "http_proxy");
    // A CGI program's HTTP_PROXY may come from a request's "Proxy" header: never trust it.
    if (const auto method = environment.find("REQUEST_METHOD");
        method != environment.end() && !method->second.empty() && !http_proxy.empty())
        return std::unexpected(
            "an HTTP proxy from the environment is refused in a CGI program (REQUEST_METHOD is set)");
    // Only https destinations use HTTPS_PROXY or https_proxy; every other scheme uses HTTP_PROXY
    // or http_proxy.
    const auto [variable, value] = destination.scheme == "https" ? FirstSet(environment, "HTTPS_PROXY", "https_proxy")
                                                                 : FirstSet(environment, "HTTP_PROXY", "http_proxy");
    // With no proxy configured, "because" stays empty, so RouteText gives plain "direct".
    if (value.empty()) return Route{};
    // Loopback is checked before NO_PROXY, so a loopback host reports "loopback" even when it is
    // also listed.
    if (IsLoopback(destination.HostName())) return Route{.proxy = std::nullopt, .because = "loopback"};
    if (ListedInNoProxy(destination, environment)) return Route{.proxy = std::nullopt, .because = "NO_PROXY"};
    const std::string text =
        value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
    auto proxy = ParseUrl(text);
    // The message names the problem, never the value, and hides what it quotes of a password.
    if (!proxy) return std::unexpected("invalid proxy address: " + HidePassword(proxy.error(), UserPassword(value)));
    if (proxy->scheme != "http") return std::unexpected("unsupported proxy scheme " + Quote(proxy->scheme));
    // "because" records the variable actually used, for example "https_proxy" when HTTPS_PROXY is
    // unset.
    return Route{.proxy = std::move(*proxy), .because = std::string(variable)};
}

std::expected<std::optional<Url>, std::string> ChooseProxy(const Url& destination,
                                                           const ProxyEnvironment& environment) {
    auto route = ChooseRoute(destination, environment);
    if (!route) return std::unexpected(std::move(route.error()));
    // The reason for a direct route is dropped; only the proxy, if any, is kept.
    return std::move(route->proxy);
}

std::string RouteText(const Route& route) {
    if (route.proxy) return "proxy " + route.proxy->Redacted() + " (" + route.because + ")";
    return route.because.empty() ? "direct" : "direct (" + route.because + ")";
}

}  // namespace vantrel::http
