// DemoService: a small shop-floor-control service to try Vantrel against, on loopback only.
//
// It serves POST /Ostrand.WebService[.SUFFIX]/WebService.asmx, dispatches on the SOAPAction header,
// reads the argument elements of the SOAP 1.1 body and answers on one line, in the shape an ASMX
// service uses. Every request is logged on standard output as it arrives, so that a person can follow
// a call from both ends.
//
//   Complete            CompleteResult OK; NG for a rejected station or a missing serial number
//   GetKeyInfoFromView  a verdict and a KeyInfos list of KeyInfo (InfoName, InfoValue) elements
//   Fail                a soap:Server fault with status 500
//   anything else       the soap:Client fault an ASMX service gives for an unknown action
//
// It speaks https instead of http with a certificate it is given, or with one it makes at start for
// 127.0.0.1 and localhost, signed by a certificate authority of its own whose certificate it writes out
// for the client to trust; that authority's key lives only as long as the making.
//
// It is a separate program on purpose: it shares no code with the client, so it cannot share its faults.

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The namespace that both the SOAPAction value and the argument elements must carry; an action is
// this namespace, a slash and the function name.
constexpr std::string_view kServiceNamespace = "http://localhost/Ostrand.WebService/WebService";
// Only SOAP 1.1 envelopes are read; an Envelope in any other namespace gets a VersionMismatch
// fault.
constexpr std::string_view kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Requests whose body exceeds 4 MiB fail in the parser, before the service sees them.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// Each handshake, read and write gets this long afresh; when it runs out, the operation fails with
// a timeout and the connection is closed without a log line.
constexpr std::chrono::seconds kIdleLimit{30};

// Copies only the pointer and length, so the result is valid only while the request it points into
// lives.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// ---- Log -------------------------------------------------------------------------------------------

// Written and flushed line by line, before the reply goes out, so the log of a call always precedes
// whatever the client prints after it.
void Log(std::string_view line) {
    // Each line carries this prefix so that the service's lines stand apart from the client's
    // output in a shared terminal.
    std::string text = "DemoService  ";
    text.append(line).push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A value as it arrived, in double quotes; control characters escaped so that nothing hides.
std::string Show(std::string_view text) {
    // Quotes and backslashes get a backslash so that the closing quote is unambiguous; bytes of
    // 0x80 and above pass unchanged, so UTF-8 text shows as text.
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// ---- XML reading -----------------------------------------------------------------------------------

// Just enough XML for a SOAP request: elements, attributes, namespaces, text, CDATA, comments and
// processing instructions. Document type declarations are refused, as an ASMX service refuses them.
struct XmlElement {
    // The prefix as written in the tag, kept only for logging; matching goes by local and ns.
    std::string prefix;
    std::string local;
    // The namespace the prefix resolved to, or empty when an unprefixed element has no default
    // namespace in scope.
    std::string ns;
    std::string text;  // all character data directly inside, concatenated
    // Children in document order; attributes are not kept.
    std::vector<XmlElement> children;

    // The name as it appeared, e.g. prefix "a" and local "Station" give "a:Station".
    std::string Qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
};

// Line and column of the first failure, both counted from 1, as the fault string reports them.
struct XmlError {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string what;
};

class XmlReader {
public:
    explicit XmlReader(std::string_view text) : text_(text) {}

    // Returns the root element, or nullopt with Error() set; the whole input must be one root
    // element with only white space, comments and processing instructions around it.
    std::optional<XmlElement> ReadDocument() {
        // A UTF-8 byte order mark is skipped before anything else.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (!SkipMisc()) return std::nullopt;
        if (!At("<")) return Fail("the root element is missing");
        // The outermost scope predeclares the xml prefix, so xml:lang and the like resolve without
        // a declaration.
        std::vector<Scope> scopes{{{"xml", std::string(kXmlNamespace)}}};
        auto root = ReadElement(scopes, 0);
        if (!root) return std::nullopt;
        if (!SkipMisc()) return std::nullopt;
        if (pos_ != text_.size()) return Fail("data after the root element");
        return root;
    }

    const XmlError& Error() const { return error_; }

private:
    using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix, namespace

    // Keeps only the first failure, so callers that fail after it add nothing. Returns nullopt_t
    // so that optional-returning functions can return it directly, while bool-returning ones write
    // "return Fail(...), false".
    std::nullopt_t Fail(std::string what) {
        if (error_.what.empty()) {
            error_.what = std::move(what);
            for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
                if (text_[i] == '\n') {
                    ++error_.line;
                    error_.column = 1;
                } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                    ++error_.column;
                }
            }
        }
        return std::nullopt;
    }

    // True when the unread text begins with s; near the end of the input it is simply false rather
    // than reading past it.
    bool At(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    void SkipSpace() {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    }

    // Skips up to and past the terminator; false when it never comes.
    bool SkipPast(std::string_view terminator) {
        // Used for comments, processing instructions and CDATA, whose content is not parsed; a
        // missing terminator makes the caller fail.
        const auto end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) return false;
        pos_ = end + terminator.size();
        return true;
    }

    // White space, comments and processing instructions around the root element.
    bool SkipMisc() {
        // Loops because any number of these may follow each other, e.g. an XML declaration, then a
        // comment.
        for (;;) {
            SkipSpace();
            if (At("<?")) {
                if (!SkipPast("?>")) return Fail("an unterminated processing instruction"), false;
            } else if (At("<!--")) {
                if (!SkipPast("-->")) return Fail("an unterminated comment"), false;
            } else if (At("<!DOCTYPE")) {
                return Fail("a document type declaration, which is not allowed"), false;
            } else {
                return true;
            }
        }
    }

    // Any byte of 0x80 or above counts as a name character, so UTF-8 names pass without decoding;
    // the colon is kept in the name and split off later.
    static bool IsNameChar(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || c == ':';
    }

    std::optional<std::string> ReadName() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        const std::string_view name = text_.substr(start, pos_ - start);
        // A name may not start with '-', '.' or a digit; an empty name means the tag had no name
        // character at all.
        if (name.empty() || name[0] == '-' || name[0] == '.' || (name[0] >= '0' && name[0] <= '9'))
            return Fail("a malformed name");
        return std::string(name);
    }

    // Encodes a code point as one to four UTF-8 bytes; its only caller passes code points already
    // checked to be allowed XML characters, at most 0x10FFFF.
    static void AppendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // At '&': appends the character the reference stands for.
    bool ReadReference(std::string& out) {
        // The ';' must come within 12 bytes of the '&', which covers the named references and
        // forms such as "&#x10FFFF;" (9 bytes apart), and keeps a stray '&' from accepting a
        // far-off ';'.
        const auto end = text_.find(';', pos_);
        if (end == std::string_view::npos || end - pos_ > 12) return Fail("an '&' that starts no reference"), false;
        const std::string_view ref = text_.substr(pos_ + 1, end - pos_ - 1);
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [name, c] : kNamed) {
            if (ref == name) {
                out += c;
                pos_ = end + 1;
                return true;
            }
        }
        // Numeric references: "#x" selects hex, otherwise decimal; e.g. "&#x41;" and "&#65;" both
        // append "A".
        if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // Only code points that are XML characters are allowed; zero, most control characters
            // and surrogates are refused.
            const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                                 (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
            // All digits must be consumed and in range, so "&#12a;" or "&#x;" fail here.
            if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() && allowed) {
                AppendUtf8(out, cp);
                pos_ = end + 1;
                return true;
            }
        }
        return Fail("an unknown or invalid reference &" + std::string(ref) + ";"), false;
    }

    // Searches the innermost scope first, so a declaration on an element hides one of the same
    // prefix on its ancestors; the empty prefix looks up the default namespace.
    static std::optional<std::string> Resolve(const std::vector<Scope>& scopes, std::string_view prefix) {
        for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope)
            for (const auto& [p, ns] : *scope)
                if (p == prefix) return ns;
        return std::nullopt;
    }

    // Called at '<'; reads the start tag, declares its namespaces, then reads content up to the
    // matching end tag unless the tag was empty.
    std::optional<XmlElement> ReadElement(std::vector<Scope>& scopes, int depth) {
        // The root has depth 0, so at most 65 levels are read; this bounds the recursion so a
        // deeply nested body cannot exhaust the stack.
        if (depth > 64) return Fail("elements nested too deeply");
        ++pos_;  // '<'
        const auto name = ReadName();
        if (!name) return std::nullopt;
        XmlElement element;
        Scope scope;
        std::vector<std::pair<std::string, std::string>> attributes;
        bool empty = false;
        for (;;) {
            // Each attribute must be preceded by white space; the check below refuses text such as
            // a="1"b="2".
            const std::size_t before = pos_;
            SkipSpace();
            if (At("/>")) {
                pos_ += 2;
                empty = true;
                break;
            }
            if (At(">")) {
                ++pos_;
                break;
            }
            if (pos_ == before) return Fail("a malformed start tag");
            const auto attribute = ReadName();
            if (!attribute) return std::nullopt;
            SkipSpace();
            if (!At("=")) return Fail("an attribute without a value");
            ++pos_;
            SkipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                return Fail("an unquoted attribute value");
            const char quote = text_[pos_++];
            std::string value;
            while (pos_ < text_.size() && text_[pos_] != quote) {
                if (text_[pos_] == '<') return Fail("a '<' in an attribute value");
                if (text_[pos_] == '&') {
                    if (!ReadReference(value)) return std::nullopt;
                } else {
                    value += text_[pos_++];
                }
            }
            if (pos_ >= text_.size()) return Fail("an unterminated attribute value");
            ++pos_;
            // xmlns and xmlns:p attributes become namespace declarations for this element's scope;
            // other attributes are collected.
            if (*attribute == "xmlns") scope.emplace_back("", value);
            else if (attribute->starts_with("xmlns:")) scope.emplace_back(attribute->substr(6), value);
            else attributes.emplace_back(*attribute, value);
        }
        // The scope is pushed before the element's own name is resolved, so an element may use a
        // prefix it declares itself.
        scopes.push_back(std::move(scope));
        const auto colon = name->find(':');
        element.prefix = colon == std::string::npos ? "" : name->substr(0, colon);
        element.local = colon == std::string::npos ? *name : name->substr(colon + 1);
        const auto ns = Resolve(scopes, element.prefix);
        // An unknown non-empty prefix fails; an unprefixed name without a default namespace is
        // simply in no namespace.
        if (!ns && !element.prefix.empty()) return Fail("the undeclared prefix " + element.prefix);
        element.ns = ns.value_or("");
        if (!empty && !ReadContent(element, *name, scopes, depth)) return std::nullopt;
        // Pops this element's declarations so that they do not apply to its following siblings.
        scopes.pop_back();
        return element;
    }

    // Reads mixed content: text and references go into element.text, children are read
    // recursively, and comments and processing instructions are dropped.
    bool ReadContent(XmlElement& element, const std::string& name, std::vector<Scope>& scopes, int depth) {
        for (;;) {
            if (pos_ >= text_.size()) return Fail("the end tag of " + name + " is missing"), false;
            if (At("</")) {
                pos_ += 2;
                const auto end_name = ReadName();
                if (!end_name) return false;
                // The end tag must repeat the start tag exactly, prefix included; "</b:x>" does
                // not close "<a:x>" even if both prefixes name one namespace.
                if (*end_name != name) return Fail("the end tag " + *end_name + " does not match " + name), false;
                SkipSpace();
                if (!At(">")) return Fail("a malformed end tag"), false;
                ++pos_;
                return true;
            }
            if (At("<!--")) {
                if (!SkipPast("-->")) return Fail("an unterminated comment"), false;
            } else if (At("<![CDATA[")) {
                // Content after "<![CDATA[" (9 bytes) up to "]]>" is taken raw. For
                // "<![CDATA[x]]>" at offset 0, start is 9, pos_ ends at 13, and the length 13 - 3
                // - 9 is 1.
                const auto start = pos_ + 9;
                if (!SkipPast("]]>")) return Fail("an unterminated CDATA section"), false;
                element.text.append(text_.substr(start, pos_ - 3 - start));
            } else if (At("<?")) {
                if (!SkipPast("?>")) return Fail("an unterminated processing instruction"), false;
            } else if (At("<")) {
                auto child = ReadElement(scopes, depth + 1);
                if (!child) return false;
                element.children.push_back(std::move(*child));
            } else if (At("&")) {
                if (!ReadReference(element.text)) return false;
            } else {
                // Plain characters, white space included, are appended one byte at a time, so an
                // element with children also collects the white space between them.
                element.text += text_[pos_++];
            }
        }
    }

    // Views the request body, which must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
    XmlError error_;
};

// Escapes the characters that matter in element content; used for all text put between tags of a
// reply.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- The service -----------------------------------------------------------------------------------

struct Settings {
    // 0 lets the system choose a port; main reads the chosen one back from the listener.
    unsigned short port = 0;
    std::string port_file;
    // Complete answers NG for a station equal to any of these names.
    std::vector<std::string> rejected_stations;
    long lifetime_seconds = 0;    // 0: until stopped
    std::string tls_certificate;  // with tls_key: https with these (PEM)
    std::string tls_key;
    std::string tls_ca_file;  // https with a certificate made at start; its authority's certificate goes here

    // Https is served when a certificate is given or one is to be made; ParseArguments checks that
    // the key comes with the certificate.
    bool Https() const { return !tls_certificate.empty() || !tls_ca_file.empty(); }
};

struct Reply {
    http::status status = http::status::ok;
    std::string content_type = "text/xml; charset=utf-8";
    std::string body;
    // Logged next to the status once the request is handled.
    std::string summary;  // what the log says about it
};

// Wraps body in a SOAP 1.1 envelope with the soap, xsi and xsd prefixes declared, as an ASMX
// service writes them.
std::string Envelope(std::string_view body) {
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap=")";
    out.append(kSoapNamespace);
    out +=
        R"(" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>)";
    out.append(body);
    return out + "</soap:Body></soap:Envelope>";
}

// Faults always go out with status 500; code is the part after "soap:", e.g. "Client" gives
// faultcode soap:Client.
Reply Fault(std::string_view code, std::string_view text) {
    Reply reply;
    reply.status = http::status::internal_server_error;
    reply.body = Envelope("<soap:Fault><faultcode>soap:" + std::string(code) + "</faultcode><faultstring>" +
                          Escape(text) + "</faultstring><detail /></soap:Fault>");
    reply.summary = "soap:" + std::string(code) + " fault " + Show(text);
    return reply;
}

// Builds <fnResponse><fnResult>verdict</fnResult>more</fnResponse> in the service namespace; more
// is inserted as it is, so the caller must escape its content. For Complete with OK, the summary
// is "CompleteResult=OK".
Reply Response(std::string_view function, std::string_view verdict, std::string_view more = {}) {
    Reply reply;
    reply.body = Envelope("<" + std::string(function) + "Response xmlns=\"" + std::string(kServiceNamespace) + "\"><" +
                          std::string(function) + "Result>" + Escape(verdict) + "</" + std::string(function) +
                          "Result>" + std::string(more) + "</" + std::string(function) + "Response>");
    reply.summary = std::string(function) + "Result=" + std::string(verdict);
    return reply;
}

// The arguments of a call: the children of the body element that are in the service namespace, as an
// ASMX service reads them. Anything else is absent to the service, however it is spelled.
class Arguments {
public:
    // Keeps a reference to call, so an Arguments must not outlive the parsed document.
    explicit Arguments(const XmlElement& call) : call_(call) {}

    // The first child with this local name in the service namespace; a later duplicate is never
    // seen.
    const XmlElement* Find(std::string_view name) const {
        for (const auto& child : call_.children)
            if (child.local == name && child.ns == kServiceNamespace) return &child;
        return nullptr;
    }

    // An absent element gives nullopt, a present but empty one an empty string; the callers here
    // treat both as missing.
    std::optional<std::string> Text(std::string_view name) const {
        const XmlElement* element = Find(name);
        return element ? std::optional<std::string>(element->text) : std::nullopt;
    }

    // One line for the log: every child as received, and why the service does not see some of them.
    std::string Describe() const {
        // Shows one level of nesting per child; e.g. an element a:Station holding S1 in another
        // namespace appears as a:Station="S1" (ignored: namespace "...").
        std::string out;
        for (const auto& child : call_.children) {
            if (!out.empty()) out += ' ';
            out += child.Qualified() + "=";
            if (child.children.empty()) {
                out += Show(child.text);
            } else {
                out += '[';
                for (std::size_t i = 0; i < child.children.size(); ++i)
                    out += (i ? "," : "") + child.children[i].Qualified() + "=" + Show(child.children[i].text);
                out += ']';
            }
            if (child.ns != kServiceNamespace) out += " (ignored: namespace " + Show(child.ns) + ")";
        }
        return out.empty() ? "no arguments" : out;
    }

private:
    const XmlElement& call_;
};

class Service {
public:
    explicit Service(const Settings& settings) : settings_(settings) {}

    // Checks run in this order: path (404), method (405), SOAPAction, then the XML, envelope, body
    // element and function; the first that fails decides the reply.
    Reply Handle(const http::request<http::string_body>& request) const {
        const std::string_view target = View(request.target());
        // The version is stored as major times ten plus minor, so 11 logs as HTTP/1.1.
        Log(std::string(View(request.method_string())) + " " + std::string(target) + " HTTP/" +
            std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10));
        if (!IsEndpoint(target)) {
            Reply reply;
            reply.status = http::status::not_found;
            reply.content_type = "text/html; charset=utf-8";
            reply.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>" + Escape(target) +
                         " is not a service endpoint.</p></body></html>\n";
            reply.summary = "not a service endpoint";
            return reply;
        }
        if (request.method() != http::verb::post) {
            Reply reply;
            reply.status = http::status::method_not_allowed;
            reply.content_type = "text/plain; charset=utf-8";
            reply.body = "Post a SOAP 1.1 request to call a function.\n";
            reply.summary = "only POST is served";
            return reply;
        }
        const auto action_field = request.find("SOAPAction");
        if (action_field == request.end())
            return Fault(
                "Client",
                "Unable to handle request without a valid action parameter. Please supply a valid soap action.");
        std::string_view action = View(action_field->value());
        Log("SOAPAction: " + std::string(action));
        // One pair of surrounding double quotes is removed; SOAP 1.1 clients usually quote the
        // action, but an unquoted one is taken too.
        if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
            action = action.substr(1, action.size() - 2);
        // The body is logged before it is parsed, so even a body that fails to parse shows up in
        // full.
        LogBody(request.body());

        std::string function;
        // The function is what follows the namespace and a slash, e.g. "<namespace>/Complete"
        // gives Complete; any other shape leaves it empty and ends in the unknown-action fault.
        if (action.starts_with(kServiceNamespace) && action.substr(kServiceNamespace.size()).starts_with("/"))
            function = std::string(action.substr(kServiceNamespace.size() + 1));
        if (function != "Complete" && function != "GetKeyInfoFromView" && function != "Fail")
            return Fault("Client",
                         "Server did not recognize the value of HTTP Header SOAPAction: " + std::string(action) + ".");

        XmlReader reader(request.body());
        const auto document = reader.ReadDocument();
        if (!document) {
            const XmlError& error = reader.Error();
            // The reader's line and column go into the fault text, in the form an ASMX service
            // reports XML errors.
            return Fault("Client", "Server was unable to read request. ---> There is an error in XML document (" +
                                       std::to_string(error.line) + ", " + std::to_string(error.column) +
                                       "): " + error.what + ".");
        }
        if (document->local != "Envelope" || document->ns != kSoapNamespace)
            return Fault("VersionMismatch", "Possible SOAP version mismatch: Envelope namespace " + document->ns +
                                                " was unexpected. Expecting " + std::string(kSoapNamespace) + ".");
        const XmlElement* body = nullptr;
        // When more than one Body in the soap namespace is present, the loop keeps the last.
        for (const auto& child : document->children)
            if (child.local == "Body" && child.ns == kSoapNamespace) body = &child;
        if (!body || body->children.empty())
            return Fault("Client", "Server was unable to read request. ---> The SOAP body holds no element.");
        // Only the first element in the body is the call; further elements are ignored.
        const XmlElement& call = body->children.front();
        // Compared by local name only; a wrong namespace is logged below but still dispatched, and
        // then every argument is absent.
        if (call.local != function)
            return Fault("Client", "Server was unable to read request. ---> The body element " + call.Qualified() +
                                       " does not match the action " + function + ".");
        if (call.ns != kServiceNamespace)
            Log("note: the body element's namespace is " + Show(call.ns) + ", not " + Show(kServiceNamespace) +
                ": every argument arrives empty");
        const Arguments arguments(call);
        Log("received " + function + ": " + arguments.Describe());

        if (function == "Complete") return Complete(arguments);
        if (function == "GetKeyInfoFromView") return GetKeyInfoFromView(arguments);
        // The remaining function is Fail, which always answers with a Server fault naming the unit
        // serial number or "(none)".
        return Fault("Server", "Server was unable to process request. ---> Unit " +
                                   arguments.Text("UnitSerialNumber").value_or("(none)") + " is on hold.");
    }

private:
    // Accepts "<prefix>/WebService.asmx" and "<prefix>.NAME/WebService.asmx", with a query
    // allowed; e.g. ".P1" between them passes, while "." alone or ".a/b" does not.
    static bool IsEndpoint(std::string_view target) {
        if (const auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
        constexpr std::string_view kPrefix = "/Ostrand.WebService";
        constexpr std::string_view kSuffix = "/WebService.asmx";
        // The size check keeps the length computed below from wrapping around.
        if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix) ||
            target.size() < kPrefix.size() + kSuffix.size())
            return false;
        const std::string_view plant = target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size());
        return plant.empty() || (plant.size() > 1 && plant[0] == '.' && plant.find('/') == std::string_view::npos);
    }

    // Logs each line of the body with a "  | " prefix; since the loop runs while start <= size, an
    // empty body logs one empty line and a body ending in a newline logs an empty last line.
    static void LogBody(std::string_view body) {
        Log("request body:");
        std::size_t start = 0;
        while (start <= body.size()) {
            const auto end = body.find('\n', start);
            Log("  | " +
                std::string(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    // NG when the serial number is absent or empty, or when Station matches any rejected station;
    // without a Station element no station matches.
    Reply Complete(const Arguments& arguments) const {
        const auto serial = arguments.Text("UnitSerialNumber");
        const auto station = arguments.Text("Station");
        bool rejected = !serial || serial->empty();
        for (const auto& name : settings_.rejected_stations)
            if (station && *station == name) rejected = true;
        return Response("Complete", rejected ? "NG" : "OK");
    }

    // Without a serial number the verdict is NG with an empty KeyInfos list; otherwise three pairs
    // are listed, the first echoing the serial number.
    static Reply GetKeyInfoFromView(const Arguments& arguments) {
        const auto serial = arguments.Text("UnitSerialNumber");
        if (!serial || serial->empty()) return Response("GetKeyInfoFromView", "NG", "<KeyInfos />");
        // Values with markup characters on purpose: the client must decode what the service escapes.
        const std::pair<std::string, std::string> infos[] = {
            {"UnitSerialNumber", *serial},
            {"MODEL", "VT-200 <rev. B>"},
            {"LOT", "W24-07 A&B"},
        };
        // Names and values are escaped here because Response inserts this list unchanged.
        std::string list = "<KeyInfos>";
        for (const auto& [name, value] : infos)
            list += "<KeyInfo><InfoName>" + Escape(name) + "</InfoName><InfoValue>" + Escape(value) +
                    "</InfoValue></KeyInfo>";
        list += "</KeyInfos>";
        Reply reply = Response("GetKeyInfoFromView", "OK", list);
        // The log shows the values unescaped, as the client should see them after decoding.
        for (const auto& [name, value] : infos) reply.summary += " " + name + "=" + Show(value);
        return reply;
    }

    const Settings& settings_;
};

// ---- HTTP ------------------------------------------------------------------------------------------

// A client that sends plain http to the https port gets nothing it can read back: the log says why.
std::string HandshakeFailure(const beast::error_code& ec) {
    // OpenSSL reports a plain http request on a TLS socket with the reason SSL_R_HTTP_REQUEST; any
    // other error falls back to its message.
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST)
        return "a plain http request came to the https port";
    return ec.message();
}

// One connection, plain (beast::tcp_stream) or TLS (beast::ssl_stream over one).
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    // Handlers capture shared_from_this, so a connection lives as long as one of its operations is
    // pending; its creator holds it only for Start.
    Connection(Stream stream, const Service& service) : stream_(std::move(stream)), service_(service) {}

    void Start() {
        // A TLS connection is handshaken first, under the idle limit; a plain one starts reading
        // at once.
        if constexpr (kTls) {
            Lowest().expires_after(kIdleLimit);
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) return self->Read();
                // What the client disliked shows here, as an alert: an unknown CA, a bad certificate.
                if (ec != beast::error::timeout) Log("TLS handshake failed: " + HandshakeFailure(ec));
                self->Close();
            });
        } else {
            Read();
        }
    }

private:
    // TLS is decided by the stream type: anything other than a bare tcp_stream is the ssl_stream.
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // The timer and the socket live on the tcp_stream, whether or not TLS sits above it.
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

    void Read() {
        // A new parser for each request, since one parser reads only one message; the buffer is
        // kept, so bytes read past one request start the next.
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        Lowest().expires_after(kIdleLimit);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        // The client closed between requests: the connection ends in order.
        if (ec == http::error::end_of_stream) return Finish();
        // A TLS client may simply close its connection once it has its reply, without a closing alert.
        if (ec == ssl::error::stream_truncated) return Close();
        // A client that only tries the way here (Vantrel -n) closes before it sends a byte.
        if (ec == asio::error::connection_reset && buffer_.size() == 0 && !parser_->got_some()) {
            Log("connection closed before a request: a check, nothing to answer");
            return Close();
        }
        if (ec) {
            // Timeouts and cancelled operations end the connection silently; other errors are
            // logged.
            if (ec != beast::error::timeout && ec != asio::error::operation_aborted)
                Log("request not read: " + ec.message());
            return Close();
        }
        const auto& request = parser_->get();
        const Reply reply = service_.Handle(request);
        Log("answered " + std::to_string(static_cast<unsigned>(reply.status)) + ": " + reply.summary);
        // The response answers in the request's HTTP version and is held by a shared pointer
        // captured in the write handler, so it stays alive until the write completes.
        auto response = std::make_shared<http::response<http::string_body>>(reply.status, request.version());
        response->set(http::field::server, "DemoService");
        response->set(http::field::content_type, reply.content_type);
        response->body() = reply.body;
        // Keep-alive follows the request; after writing, a keep-alive connection reads the next
        // request, any other is finished.
        response->keep_alive(request.keep_alive());
        response->prepare_payload();
        Lowest().expires_after(kIdleLimit);
        http::async_write(stream_, *response,
                          [self = this->shared_from_this(), response](beast::error_code written, std::size_t) {
                              if (written) return self->Close();
                              if (!response->keep_alive()) return self->Finish();
                              self->Read();
                          });
    }

    // The end of a connection both sides are done with: over TLS with a closing alert first, so that the
    // client sees an orderly end, then as a plain one.
    void Finish() {
        if constexpr (kTls) {
            // The closing alert exchange gets 5 seconds; its outcome is ignored and the socket is
            // closed either way.
            Lowest().expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
        } else {
            Close();
        }
    }

    // Shuts down only the sending direction, ignoring errors; the socket itself closes when the
    // last reference to the connection goes.
    void Close() {
        beast::error_code ignored;
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const Service& service_;
};

// Accepts connections on one endpoint and starts a plain or TLS Connection for each; the TLS
// context is borrowed, not owned, and must outlive the listener.
class Listener {
public:
    // tls: null for plain http.
    Listener(asio::io_context& io, const tcp::endpoint& endpoint, const Service& service, ssl::context* tls)
        : acceptor_(io, endpoint), service_(service), tls_(tls) {}

    // Reads the bound port, which differs from the requested one when 0 was asked for.
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

    void Accept() {
        // The handler captures this, so the listener must stay alive while an accept is pending.
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Aborted means Stop closed the acceptor: the loop ends here without re-arming.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                if (tls_) {
                    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
                    std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls_), service_)->Start();
                } else {
                    std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), service_)
                        ->Start();
                }
            }
            // Re-arms after success and after any other error, so one failed accept does not stop
            // the service.
            Accept();
        });
    }

    // Closing the acceptor cancels the pending accept, whose handler then sees operation_aborted.
    void Stop() {
        beast::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    tcp::acceptor acceptor_;
    const Service& service_;
    ssl::context* tls_;
};

// ---- TLS -------------------------------------------------------------------------------------------

template <auto Free>
struct Freer {
    // Calls the OpenSSL free function given as the template argument, so the unique_ptr aliases
    // below need no stored deleter.
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;

// Every step of certificate making goes through here; a failure throws, and main reports it and
// exits with 1.
void Require(bool done, std::string_view what) {
    if (!done) throw std::runtime_error("cannot make the demo certificates: " + std::string(what));
}

Key MakeKey() {
    // An elliptic-curve key on the P-256 curve; one is made for the authority and one for the
    // server.
    Key key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "no P-256 key");
    return key;
}

// A certificate for key, named common_name, signed by issuer (itself when null) with issuer_key, with
// the given X.509v3 extensions in OpenSSL's configuration syntax.
Certificate MakeCertificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                            std::initializer_list<std::pair<int, const char*>> extensions) {
    Certificate certificate(X509_new());
    Require(certificate != nullptr, "no certificate");
    X509* made = certificate.get();
    // The value 2 selects X.509 version 3, which the extensions below require.
    X509_set_version(made, 2);
    // A random serial number: every run's authority has the same name, and a client that kept an earlier
    // run's certificate must not meet two of one issuer and serial number.
    std::unique_ptr<BIGNUM, Freer<BN_free>> serial(BN_new());
    Require(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(made)) != nullptr,
            "no serial number");
    // An hour back, for a client whose clock is a little behind; a month on, for a long demo.
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made), 30L * 24 * 3600);
    Require(X509_set_pubkey(made, key) == 1, "no public key");
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DemoService"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension context gets the issuer, or the certificate itself when self-signed, so that
    // the key identifiers are computed from the right keys.
    X509V3_set_ctx(&context, issuer ? issuer : made, made, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // A failing extension throws with its configuration text as the reason.
        Require(extension != nullptr && X509_add_ext(made, extension, -1) == 1, value);
        X509_EXTENSION_free(extension);
    }
    Require(X509_sign(made, issuer_key, EVP_sha256()) > 0, "no signature");
    return certificate;
}

// Written under a temporary name and renamed, so that a reader never sees half of it.
void WriteCertificateFile(const std::string& path, X509* certificate) {
    // The temporary file sits next to the target, so the rename stays within one directory.
    const std::string temporary = path + ".tmp";
    std::unique_ptr<BIO, Freer<BIO_free>> out(BIO_new_file(temporary.c_str(), "w"));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1 || BIO_flush(out.get()) != 1)
        throw std::runtime_error("cannot write the certificate file " + path);
    // Closes the file before the rename, so that all of it is written under the temporary name
    // first.
    out.reset();
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) throw std::runtime_error("cannot write the certificate file " + path + ": " + ec.message());
}

// Either loads a given certificate chain and key, or makes an authority and a server certificate
// in memory and writes the authority's certificate out; TLS 1.2 is the lowest version offered.
std::unique_ptr<ssl::context> MakeTlsContext(const Settings& settings) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* handle = context->native_handle();
    SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
    if (!settings.tls_certificate.empty()) {
        context->use_certificate_chain_file(settings.tls_certificate);
        context->use_private_key_file(settings.tls_key, ssl::context::pem);
        // A key that does not match the certificate is refused at start rather than at the first
        // handshake.
        if (SSL_CTX_check_private_key(handle) != 1)
            throw std::runtime_error("the key " + settings.tls_key + " does not belong to the certificate " +
                                     settings.tls_certificate);
        Log("https with the certificate " + settings.tls_certificate);
        return context;
    }
    // The authority's key lives only in this function and is freed on return, so nothing more can
    // be signed with it.
    const Key authority_key = MakeKey();
    // With pathlen:0 the authority may sign only end certificates, and its key usage allows
    // signing certificates and revocation lists.
    const Certificate authority =
        MakeCertificate("DemoService private CA", authority_key.get(), nullptr, authority_key.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    const Key key = MakeKey();
    const Certificate certificate = MakeCertificate("127.0.0.1", key.get(), authority.get(), authority_key.get(),
                                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                                     {NID_key_usage, "critical,digitalSignature"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                                     {NID_subject_key_identifier, "hash"},
                                                     {NID_authority_key_identifier, "keyid:always"}});
    if (SSL_CTX_use_certificate(handle, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(handle, key.get()) != 1)
        throw std::runtime_error("cannot use the demo certificate");
    // Written only after the context holds the server certificate, so the file appears only for a
    // context that can serve.
    WriteCertificateFile(settings.tls_ca_file, authority.get());
    Log("https with a certificate for 127.0.0.1 and localhost; its authority's certificate is " + settings.tls_ca_file +
        " (trust it with SSL_CERT_FILE=" + settings.tls_ca_file + ")");
    return context;
}

constexpr std::string_view kUsage =
    "Usage: DemoService [--port N] [--port-file PATH] [--reject-station NAME]... [--lifetime SECONDS]\n"
    "                   [--tls-cert PATH --tls-key PATH | --tls-ca-file PATH]\n"
    "  Serves the demo shop-floor-control service on 127.0.0.1.\n"
    "  --port N              port to listen on; 0 (the default) lets the system choose one\n"
    "  --port-file PATH      write the port there once listening (for scripts)\n"
    "  --reject-station NAME Complete answers NG for this station (may be repeated)\n"
    "  --lifetime SECONDS    stop by itself after this long; 0 (the default) runs until stopped\n"
    "  --tls-cert PATH       serve https, not http, with this certificate (PEM, the chain after it)\n"
    "  --tls-key PATH        and this private key (PEM)\n"
    "  --tls-ca-file PATH    serve https with a certificate for 127.0.0.1 and localhost made at start,\n"
    "                        signed by a certificate authority made with it, and write that authority's\n"
    "                        certificate to PATH for the client to trust (SSL_CERT_FILE=PATH)\n"
    "  Stops on SIGINT or SIGTERM.\n";

// Returns nullopt for anything main should answer with the usage and status 2; --help prints the
// usage and exits with 0 here.
std::optional<Settings> ParseArguments(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        // Every other option takes a value, so such an option in last place is an error.
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        // Parses into the type of the target: for the port an unsigned short, so "70000" fails as
        // out of range and "8080x" fails because not all of it is consumed.
        const auto number = [&](auto& out) {
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
            return ec == std::errc() && ptr == value.data() + value.size();
        };
        if (arg == "--port") {
            if (!number(settings.port)) return std::nullopt;
        } else if (arg == "--port-file") {
            settings.port_file = value;
        } else if (arg == "--reject-station") {
            // Repeating the option adds further stations; other options given twice keep the last
            // value.
            settings.rejected_stations.emplace_back(value);
        } else if (arg == "--lifetime") {
            // A negative lifetime is refused; 0 keeps the default of running until stopped.
            if (!number(settings.lifetime_seconds) || settings.lifetime_seconds < 0) return std::nullopt;
        } else if (arg == "--tls-cert") {
            settings.tls_certificate = value;
        } else if (arg == "--tls-key") {
            settings.tls_key = value;
        } else if (arg == "--tls-ca-file") {
            settings.tls_ca_file = value;
        } else {
            return std::nullopt;
        }
    }
    // A certificate goes with its key; and one is either given or made, not both.
    if (settings.tls_certificate.empty() != settings.tls_key.empty()) return std::nullopt;
    if (!settings.tls_certificate.empty() && !settings.tls_ca_file.empty()) return std::nullopt;
    return settings;
}

// Written under a temporary name and renamed, so that a reader never sees half of it.
bool WritePortFile(const std::string& path, unsigned short port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        // The flush result also catches a file that could not be opened, since a failed open
        // leaves the stream failed.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

// Sets everything up before io.run, which then drives every connection, signal and timer on this
// one thread until stop.
int main(int argc, char** argv) {
    const auto settings = ParseArguments(argc, argv);
    if (!settings) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        asio::io_context io;
        const Service service(*settings);
        // Before the port file: a script that sees the port finds the authority's certificate too.
        const std::unique_ptr<ssl::context> tls = settings->Https() ? MakeTlsContext(*settings) : nullptr;
        Listener listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), settings->port), service, tls.get());
        // Read after binding, so a requested port 0 yields the real one.
        const unsigned short port = listener.Port();
        listener.Accept();

        asio::signal_set signals(io, SIGINT, SIGTERM);
        asio::steady_timer lifetime(io);
        // Stops accepting, cancels the signal wait and the timer, and stops io, so run returns
        // even with connections open.
        const auto stop = [&](std::string_view why) {
            Log(std::string("stopping: ") + std::string(why));
            listener.Stop();
            signals.cancel();
            lifetime.cancel();
            io.stop();
        };
        signals.async_wait([&](beast::error_code ec, int) {
            // The cancelled wait completes with an error, which is ignored, so stop runs only
            // once.
            if (!ec) stop("signal");
        });
        // With lifetime 0 no timer is armed.
        if (settings->lifetime_seconds > 0) {
            lifetime.expires_after(std::chrono::seconds(settings->lifetime_seconds));
            lifetime.async_wait([&](beast::error_code ec) {
                if (!ec) stop("lifetime over");
            });
        }

        Log(std::string("listening on ") + (tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
            "/Ostrand.WebService/WebService.asmx");
        // Written last, once listening has begun, so a script that reads the port can connect at
        // once; failure exits with 1 before run.
        if (!settings->port_file.empty() && !WritePortFile(settings->port_file, port)) {
            std::cerr << "DemoService: cannot write the port file " << settings->port_file << "\n";
            return 1;
        }
        io.run();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "DemoService: " << e.what() << "\n";
        return 1;
    }
}
