// URLs as the HTTP client reads them, and the proxy choice from the environment.

#include "HttpUrl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Text.h"

namespace vantrel::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// Characters that may stand unescaped in a path (and, with '?', in a query).
bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%'; }

// Every '%' must start an escape of two hex digits.
bool EscapesValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

std::string Escape(std::string_view s, bool query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (IsPathChar(c) || (query && c == '?')) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

bool IsIpv6(std::string_view s) {
    in6_addr address;
    return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

// Splits "host[:port]" of an authority (user information already removed) into the URL.
std::expected<void, std::string> ParseHostPort(std::string_view hostport, Url& url) {
    std::string_view rest;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        if (!IsIpv6(hostport.substr(1, close - 1)))
            return std::unexpected("invalid IPv6 address " + Quote(hostport.substr(0, close + 1)));
        url.host = std::string(hostport.substr(0, close + 1));
        rest = hostport.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::unexpected("unexpected " + Quote(rest) + " after host");
    } else {
        const std::size_t colon = hostport.find(':');
        url.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) rest = hostport.substr(colon);
        if (url.host.empty()) return std::unexpected("missing host");
        for (const char c : url.host)
            if (!IsUnreserved(c) && !IsSubDelim(c))
                return std::unexpected("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
    if (!rest.empty()) {
        url.has_port = true;
        url.port = std::string(rest.substr(1));
        if (!std::all_of(url.port.begin(), url.port.end(), IsDigit) || url.port.size() > 5 ||
            (!url.port.empty() && std::atoi(url.port.c_str()) > 65535))
            return std::unexpected("invalid port " + Quote(rest) + " after host");
    }
    return {};
}

// Splits what follows the authority into path, query and fragment.
void SplitPathQueryFragment(std::string_view rest, Url& url) {
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.has_fragment = true;
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.has_query = true;
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
}

// Length of a leading "scheme:" (without the colon), or 0 when the text does not start with one.
std::size_t SchemeLength(std::string_view text) {
    if (text.empty() || !IsAlpha(text.front())) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

std::expected<void, std::string> CheckCharacters(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return std::unexpected("invalid control character in URL");
    }
    return {};
}

// Removes "." and ".." segments from a path.
std::string RemoveDotSegments(std::string_view path) {
    std::vector<std::string_view> out;
    const bool absolute = !path.empty() && path.front() == '/';
    std::string_view rest = absolute ? path.substr(1) : path;
    bool trailing_slash = false;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (segment == ".") {
            trailing_slash = last;
        } else if (segment == "..") {
            if (!out.empty()) out.pop_back();
            trailing_slash = last;
        } else {
            out.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    if (trailing_slash && !result.empty() && result.back() != '/') result += '/';
    return result;
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (unsigned{static_cast<unsigned char>(data[i])} << 16) |
                           (unsigned{static_cast<unsigned char>(data[i + 1])} << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (const std::size_t left = data.size() - i; left > 0) {
        unsigned v = unsigned{static_cast<unsigned char>(data[i])} << 16;
        if (left == 2) v |= unsigned{static_cast<unsigned char>(data[i + 1])} << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], left == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

}  // namespace

std::string BasicCredentials(const Url& url) {
    const std::size_t colon = url.userinfo.find(':');
    const std::string user = PercentDecode(url.userinfo.substr(0, colon));
    const std::string password = colon == std::string::npos ? "" : PercentDecode(url.userinfo.substr(colon + 1));
    return "Basic " + Base64(user + ":" + password);
}

std::string Url::HostName() const {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    return AsciiLower(h);
}

std::uint16_t Url::PortNumber() const {
    if (!port.empty()) return static_cast<std::uint16_t>(std::atoi(port.c_str()));
    return scheme == "https" ? 443 : 80;
}

std::string Url::Authority() const { return has_port ? host + ":" + port : host; }

std::string Url::Target() const {
    std::string target = path.empty() ? "/" : Escape(path, false);
    if (has_query) target.append("?").append(Escape(query, true));
    return target;
}

std::string Url::AbsoluteTarget() const { return scheme + "://" + Authority() + Target(); }

std::string Url::Text() const {
    std::string text = scheme + "://";
    if (has_userinfo) text += userinfo + "@";
    text += Authority() + path;
    if (has_query) text += "?" + query;
    if (has_fragment) text += "#" + fragment;
    return text;
}

std::string Url::Redacted() const {
    if (!has_userinfo || userinfo.find(':') == std::string::npos) return Text();
    Url masked = *this;
    masked.userinfo = userinfo.substr(0, userinfo.find(':')) + ":xxxxx";
    return masked.Text();
}

std::string MaskPassword(std::string_view text) {
    const std::size_t start = text.find("://");
    if (start == std::string_view::npos) return std::string(text);
    const std::size_t authority = start + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(text);
    const std::size_t colon = text.find(':', authority);
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

std::string_view UserPassword(std::string_view address) {
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at < start) return {};
    const std::size_t colon = address.find(':', start);
    if (colon == std::string_view::npos || colon > at) return {};
    return address.substr(colon + 1, at - colon - 1);
}

std::string MaskUserPassword(std::string_view address) {
    const std::string_view password = UserPassword(address);
    if (password.empty()) return std::string(address);
    const std::size_t begin = static_cast<std::size_t>(password.data() - address.data());
    return Concat({address.substr(0, begin), "xxxxx", address.substr(begin + password.size())});
}

std::string HidePassword(std::string_view message, std::string_view password) {
    std::string out(message);
    if (password.empty()) return out;
    const auto hide = [&out](std::string_view secret) {
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 5))
            out.replace(at, secret.size(), "xxxxx");
    };
    hide(password);
    for (std::string_view rest = password; !rest.empty();) {
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        if (end > 0 && end < password.size()) hide(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

std::expected<Url, std::string> ParseUrl(std::string_view text) {
    if (auto checked = CheckCharacters(text); !checked) return std::unexpected(checked.error());
    const std::size_t scheme_length = SchemeLength(text);
    if (scheme_length == 0) return std::unexpected("missing protocol scheme");
    Url url;
    url.scheme = AsciiLower(text.substr(0, scheme_length));
    std::string_view rest = text.substr(scheme_length + 1);
    if (!rest.starts_with("//")) return std::unexpected("missing host");
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_userinfo = true;
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
        for (const char c : url.userinfo)
            if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%' && c != '@')
                return std::unexpected("invalid character in user information");
        if (!EscapesValid(url.userinfo)) return std::unexpected("invalid escape in user information");
    }
    if (auto parsed = ParseHostPort(authority, url); !parsed) return std::unexpected(parsed.error());
    SplitPathQueryFragment(rest, url);
    if (!EscapesValid(url.path) || !EscapesValid(url.query)) return std::unexpected("invalid URL escape");
    return url;
}

std::expected<Url, std::string> ResolveReference(const Url& base, std::string_view reference) {
    if (auto checked = CheckCharacters(reference); !checked) return std::unexpected(checked.error());
    if (SchemeLength(reference) != 0) {
        auto target = ParseUrl(reference);
        if (target) target->path = RemoveDotSegments(target->path);
        return target;
    }
    if (reference.starts_with("//")) {
        auto target = ParseUrl(base.scheme + ":" + std::string(reference));
        if (target) target->path = RemoveDotSegments(target->path);
        return target;
    }
    Url part;
    SplitPathQueryFragment(reference, part);
    if (!EscapesValid(part.path) || !EscapesValid(part.query)) return std::unexpected("invalid URL escape");
    Url target = base;
    target.has_fragment = part.has_fragment;
    target.fragment = part.fragment;
    if (part.path.empty()) {
        if (part.has_query) {
            target.has_query = true;
            target.query = part.query;
        }
        return target;
    }
    target.has_query = part.has_query;
    target.query = part.query;
    if (part.path.front() == '/') {
        target.path = RemoveDotSegments(part.path);
    } else if (base.path.empty()) {
        target.path = RemoveDotSegments("/" + part.path);
    } else {
        target.path = RemoveDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + part.path);
    }
    return target;
}

// ---- Proxy choice ----------------------------------------------------------------------------------

namespace {

constexpr std::array kProxyVariables = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                        "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

// The value of the first of the two names that is set and not empty.
// The first of the two variables that is set and not empty: its name and its value.
std::pair<std::string_view, std::string_view> FirstSet(const ProxyEnvironment& environment, std::string_view upper,
                                                       std::string_view lower) {
    for (const std::string_view name : {upper, lower}) {
        const auto found = environment.find(name);
        if (found != environment.end() && !found->second.empty()) return {name, found->second};
    }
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
    for (std::size_t i = 0; prefix_bits > 0; ++i, prefix_bits -= 8) {
        const int mask = prefix_bits >= 8 ? 0xff : (0xff << (8 - prefix_bits)) & 0xff;
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    }
    return true;
}

bool IsLoopback(std::string_view host) {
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
    if (entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = entry.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || std::atoi(std::string(after.substr(1)).c_str()) != port))
            return std::nullopt;
        return entry.substr(1, close - 1);
    }
    const std::size_t colon = entry.rfind(':');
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
    if (const IpAddress entry_ip = ParseIp(name); entry_ip.family != 0) {
        const IpAddress host_ip = ParseIp(host);
        return host_ip.family != 0 && SameNetwork(host_ip, entry_ip, entry_ip.family == AF_INET ? 32 : 128);
    }
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with(".")) return host.size() > name.size() && host.ends_with(name);
    return host == name ||
           (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

bool ListedInNoProxy(const Url& destination, const ProxyEnvironment& environment) {
    const std::string host = destination.HostName();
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
    const auto [variable, value] = destination.scheme == "https" ? FirstSet(environment, "HTTPS_PROXY", "https_proxy")
                                                                 : FirstSet(environment, "HTTP_PROXY", "http_proxy");
    if (value.empty()) return Route{};
    if (IsLoopback(destination.HostName())) return Route{.proxy = std::nullopt, .because = "loopback"};
    if (ListedInNoProxy(destination, environment)) return Route{.proxy = std::nullopt, .because = "NO_PROXY"};
    const std::string text =
        value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
    auto proxy = ParseUrl(text);
    // The message names the problem, never the value, and hides what it quotes of a password.
    if (!proxy) return std::unexpected("invalid proxy address: " + HidePassword(proxy.error(), UserPassword(value)));
    if (proxy->scheme != "http") return std::unexpected("unsupported proxy scheme " + Quote(proxy->scheme));
    return Route{.proxy = std::move(*proxy), .because = std::string(variable)};
}

std::expected<std::optional<Url>, std::string> ChooseProxy(const Url& destination,
                                                           const ProxyEnvironment& environment) {
    auto route = ChooseRoute(destination, environment);
    if (!route) return std::unexpected(std::move(route.error()));
    return std::move(route->proxy);
}

std::string RouteText(const Route& route) {
    if (route.proxy) return "proxy " + route.proxy->Redacted() + " (" + route.because + ")";
    return route.because.empty() ? "direct" : "direct (" + route.because + ")";
}

}  // namespace vantrel::http
