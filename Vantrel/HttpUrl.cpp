// URLs as the HTTP client reads them.

#include "HttpUrl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Text.h"

namespace vantrel::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also matches the string's terminating NUL, so the extra test keeps '\0' out of the set.
bool IsSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// Characters that may stand unescaped in a path (and, with '?', in a query).
bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%'; }

// Every '%' must start an escape of two hex digits.
bool EscapesValid(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // A '%' needs two more characters after it: "a%2" fails because i + 2 equals the size,
        // while "a%2F" passes and the loop skips to the 'F'.
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Percent-encodes each byte outside IsPathChar as %XX in upper-case hex. With query true, '?' is
// also passed through. '%' is passed through too, so escapes already written stay as they are. For
// example, a space becomes "%20" and the byte 0xE9 becomes "%E9".
std::string Escape(std::string_view s, bool query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (IsPathChar(c) || (query && c == '?')) {
            out += c;
        } else {
            // Taken as unsigned so that a byte above 0x7F gives a nibble in 0..15 rather than a
            // negative index.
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
    // inet_pton needs a NUL-terminated string, hence the copy. It returns 1 only for a valid
    // textual IPv6 address.
    return inet_pton(AF_INET6, std::string(s).c_str(), &address) == 1;
}

// Splits "host[:port]" of an authority (user information already removed) into the URL.
std::expected<void, std::string> ParseHostPort(std::string_view hostport, Url& url) {
    std::string_view rest;
    if (!hostport.empty() && hostport.front() == '[') {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        // The text between the brackets: for "[::1]:8080", close is 4 and the substring is "::1".
        if (!IsIpv6(hostport.substr(1, close - 1)))
            return std::unexpected("invalid IPv6 address " + Quote(hostport.substr(0, close + 1)));
        url.host = std::string(hostport.substr(0, close + 1));
        rest = hostport.substr(close + 1);
        // After ']' only a ":port" may follow.
        if (!rest.empty() && rest.front() != ':') return std::unexpected("unexpected " + Quote(rest) + " after host");
    } else {
        // The host is everything before the first colon. rest keeps the colon so that the port
        // branch below can drop it with substr(1).
        const std::size_t colon = hostport.find(':');
        url.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) rest = hostport.substr(colon);
        if (url.host.empty()) return std::unexpected("missing host");
        for (const char c : url.host)
            if (!IsUnreserved(c) && !IsSubDelim(c))
                return std::unexpected("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
    // A written colon sets has_port even with no digits: "host:" gives an empty port. That port
    // passes the check, Authority keeps the colon, and PortNumber falls back to the scheme
    // default.
    if (!rest.empty()) {
        url.has_port = true;
        url.port = std::string(rest.substr(1));
        // Capping the length at five digits keeps atoi in range before the comparison. "65536"
        // fails and "080" passes (as 80).
        if (!std::all_of(url.port.begin(), url.port.end(), IsDigit) || url.port.size() > 5 ||
            (!url.port.empty() && std::atoi(url.port.c_str()) > 65535))
            return std::unexpected("invalid port " + Quote(rest) + " after host");
    }
    return {};
}

// Splits what follows the authority into path, query and fragment.
void SplitPathQueryFragment(std::string_view rest, Url& url) {
    // The fragment is cut off first, so a '?' inside it stays there: "a?b#c?d" gives path "a",
    // query "b" and fragment "c?d".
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
        // Only bytes 0x00 to 0x1F and DEL are refused; bytes from 0x80 up pass.
        if (b < 0x20 || b == 0x7f) return std::unexpected("invalid control character in URL");
    }
    return {};
}

// Removes "." and ".." segments from a path.
std::string RemoveDotSegments(std::string_view path) {
    // "." segments are dropped and ".." removes the last kept segment (at the top it removes
    // nothing). When the last segment is a dot segment, a trailing slash is kept. For example,
    // "/a/b/../c/." yields segments [a, c] and then "/a/c/".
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
    // The back() test avoids a double slash. For "/..", nothing is kept, so the result stays "/".
    if (trailing_slash && !result.empty() && result.back() != '/') result += '/';
    return result;
}

// An escape such as "%41" becomes 'A'. For a Url from ParseUrl, the user information has passed
// EscapesValid, so each '%' here is followed by two hex digits.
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

// Standard alphabet with '=' padding; each three bytes become four characters. The tail follows
// the padding rule: "M" gives "TQ==" and "Ma" gives "TWE=".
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
    // The split is at the first colon, so the password may itself hold colons. Without a colon the
    // password is empty, but the encoded text still ends in ':'.
    const std::size_t colon = url.userinfo.find(':');
    const std::string user = PercentDecode(url.userinfo.substr(0, colon));
    const std::string password = colon == std::string::npos ? "" : PercentDecode(url.userinfo.substr(colon + 1));
    return "Basic " + Base64(user + ":" + password);
}

std::string Url::HostName() const {
    std::string_view h = host;
    // Brackets are stripped only from a host that starts with '['.
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    return AsciiLower(h);
}

std::uint16_t Url::PortNumber() const {
    // Any scheme other than "https" defaults to 80.
    if (!port.empty()) return static_cast<std::uint16_t>(std::atoi(port.c_str()));
    return scheme == "https" ? 443 : 80;
}

std::string Url::Authority() const { return has_port ? host + ":" + port : host; }

std::string Url::Target() const {
    // An empty path is sent as "/".
    std::string target = path.empty() ? "/" : Escape(path, false);
    if (has_query) target.append("?").append(Escape(query, true));
    return target;
}

std::string Url::AbsoluteTarget() const { return scheme + "://" + Authority() + Target(); }

// Joins the stored parts without escaping, so the text reads as it was parsed.
std::string Url::Text() const {
    std::string text = scheme + "://";
    if (has_userinfo) text += userinfo + "@";
    text += Authority() + path;
    if (has_query) text += "?" + query;
    if (has_fragment) text += "#" + fragment;
    return text;
}

std::string Url::Redacted() const {
    // Without a colon there is no password to hide, so the text is unchanged. Everything after the
    // first colon is shown as xxxxx.
    if (!has_userinfo || userinfo.find(':') == std::string::npos) return Text();
    Url masked = *this;
    masked.userinfo = userinfo.substr(0, userinfo.find(':')) + ":xxxxx";
    return masked.Text();
}

std::expected<Url, std::string> ParseUrl(std::string_view text) {
    if (auto checked = CheckCharacters(text); !checked) return std::unexpected(checked.error());
    const std::size_t scheme_length = SchemeLength(text);
    if (scheme_length == 0) return std::unexpected("missing protocol scheme");
    Url url;
    url.scheme = AsciiLower(text.substr(0, scheme_length));
    std::string_view rest = text.substr(scheme_length + 1);
    // An authority after "//" is required, so a text such as "mailto:x" fails here.
    if (!rest.starts_with("//")) return std::unexpected("missing host");
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // Splitting at the last '@' leaves any earlier '@' in the user part, which the check below
    // allows: "a@b:c@h" gives user information "a@b:c" and host "h".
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
    // A reference with its own scheme is parsed as a whole URL; only its dot segments are removed.
    if (SchemeLength(reference) != 0) {
        auto target = ParseUrl(reference);
        if (target) target->path = RemoveDotSegments(target->path);
        return target;
    }
    // A network-path reference ("//host/...") takes the base's scheme.
    if (reference.starts_with("//")) {
        auto target = ParseUrl(base.scheme + ":" + std::string(reference));
        if (target) target->path = RemoveDotSegments(target->path);
        return target;
    }
    // Any other reference is split into path, query and fragment and laid over a copy of the base,
    // which keeps the base's scheme, user information and authority.
    Url part;
    SplitPathQueryFragment(reference, part);
    if (!EscapesValid(part.path) || !EscapesValid(part.query)) return std::unexpected("invalid URL escape");
    Url target = base;
    // The fragment always comes from the reference and is never inherited from the base.
    target.has_fragment = part.has_fragment;
    target.fragment = part.fragment;
    // A reference with an empty path keeps the base path. It also keeps the base query unless it
    // gives its own: "?x" replaces the query, while "#f" keeps both path and query.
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
        // The reference is merged with the base path up to and including its last '/'. For
        // example, base "/a/b/c" with "../d" gives "/a/b/../d", which becomes "/a/d".
        target.path = RemoveDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + part.path);
    }
    return target;
}

}  // namespace vantrel::http
