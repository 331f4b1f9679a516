// The HTTP/1.1 exchange on Boost.Beast: one single-threaded io_context, one connection per request, our
// own redirect loop, and one deadline over everything from the name lookup to the body's last byte.
// Three parts: the transport (lookup, connect, a proxy's tunnel, the TLS start), the message exchange
// (request bytes, status line, headers, body) and the call, which follows redirects; the wire beneath
// them runs the event loop against the one clock of the exchange.

#include "HttpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nss.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "BodyDecoder.h"
#include "ProxyChoice.h"
#include "Text.h"
#include "TrustStore.h"

namespace vantrel::http {

std::optional<Clock::time_point> DeadlineAfter(std::int64_t seconds, Clock::time_point now) {
    if (seconds <= 0) return std::nullopt;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= room) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

std::expected<std::vector<std::string>, std::string> SystemLookup(const std::string& host) {
#ifdef VANTREL_STATIC_LIBC
    // A statically linked C library can only trust its built-in sources; another NSS module would be
    // loaded into it at run time, which needs the very C library version it was linked with.
    // Once: the setting is the process's, and an abandoned lookup may still be running.
    static std::once_flag configured;
    std::call_once(configured, [] { __nss_configure_lookup("hosts", "files dns"); });
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? SystemReason(errno) : AsciiLower(gai_strerror(rc)));
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
            addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A header value may hold any byte but the control characters; a tab is allowed.
bool IsValidHeaderValue(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
    return true;
}

// Whether text has the pattern's length and, where the pattern has a 'd', a digit, else its character.
bool Fits(std::string_view text, std::string_view pattern) {
    return text.size() == pattern.size() &&
           std::equal(pattern.begin(), pattern.end(), text.begin(),
                      [](char p, char c) { return p == 'd' ? c >= '0' && c <= '9' : p == c; });
}

enum class Phase { kHeaders, kBody };

// A failure of one hop; the call adds the URL and how far the whole exchange had got.
struct HopFailure {
    FailureKind kind;
    std::string detail;
    Phase phase;
};

std::unexpected<HopFailure> Fail(Phase phase, FailureKind kind, std::string detail) {
    return std::unexpected(HopFailure{kind, std::move(detail), phase});
}

// The system's reason for a failed socket operation, as the other messages give it ("connection refused").
std::string Reason(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return SystemReason(ec.value());
    return AsciiLower(ec.message());
}

// What one request brought back: a redirect to follow, or the final reply with its body read.
struct HopResult {
    bool redirect = false;
    std::string location;
    Reply reply;
};

bool IsRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The framing around a reply's body and headers has limits of its own, so that a peer whose line, head or
// trailer never ends cannot fill the memory before the time limit (or, with none, ever) ends the run.
// All heads of a request count together, interim replies included, and so do all chunk-size lines.
constexpr std::size_t kMaxReplyHeadSize = std::size_t{1} << 20;
constexpr std::size_t kMaxTunnelReplyHeadSize = std::size_t{8} << 10;
constexpr std::size_t kMaxChunkLineSize = std::size_t{4} << 10;  // without its CR LF, extensions included
constexpr std::size_t kMaxTrailerSize = kMaxReplyHeadSize;
// One read from the connection, and the room for the body's bytes it gives.
constexpr std::size_t kReadSize = std::size_t{64} << 10;

// "4 KiB", "1 MiB" for whole units, else the count of bytes.
std::string LimitText(std::size_t bytes) {
    constexpr std::size_t kKiB = std::size_t{1} << 10;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::unexpected<HopFailure> HeadReadFailure(const error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
        return Fail(Phase::kHeaders, FailureKind::kConnection, "connection closed before the reply headers");
    if (ec == bhttp::error::partial_message)
        return Fail(Phase::kHeaders, FailureKind::kConnection, "connection closed inside the reply headers");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
        return Fail(Phase::kHeaders, FailureKind::kReply, "malformed reply: " + ec.message());
    return Fail(Phase::kHeaders, FailureKind::kConnection, "reading the reply: " + Reason(ec));
}

// What was under way when the time limit ran out, as the Cause line says it: "awaiting the reply
// headers", "connecting to 10.0.0.7:80" and the like.
std::unexpected<HopFailure> TimeLimit(Phase phase, std::string_view under_way) {
    return Fail(phase, FailureKind::kTimeLimit, Concat({"time limit ran out while ", under_way}));
}

std::string EndpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

// "subject CN=…, issuer CN=…, valid until 2027-01-31 12:00:00 UTC", as a person checks a certificate.
std::string CertificateText(const X509* certificate) {
    if (!certificate) return "none";
    const auto name = [](const X509_NAME* x509_name) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio) return std::string();
        X509_NAME_print_ex(bio.get(), x509_name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    };
    std::string until = "unknown";
    if (std::tm end{}; ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) == 1) {
        char text[32];
        if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &end) > 0) until = text;
    }
    return "subject " + name(X509_get_subject_name(certificate)) + ", issuer " +
           name(X509_get_issuer_name(certificate)) + ", valid until " + until;
}

// The event loop of the exchange and its one clock, the injected one, against which every limit is
// measured; and the reads and writes of a head that the transport and the message exchange both make.
class Wire {
public:
    explicit Wire(const ExchangeOptions& options) : options_(options) {}

    asio::io_context& Context() { return io_; }

    // Starts one asynchronous operation (start gets its completion handler) and runs the event loop until
    // the operation completes or until limit, as the exchange's clock tells it; at the limit the socket is
    // closed, which ends the operation. Gives the operation's result, or nothing when the limit ended it.
    template <class Start>
    std::optional<error_code> Complete(tcp::socket& socket, std::optional<Clock::time_point> limit, Start start) {
        bool done = false;
        error_code ec;
        start([&](error_code e, auto&&...) {
            ec = e;
            done = true;
        });
        io_.restart();
        if (limit && *limit != Clock::time_point::max()) io_.run_for(*limit - options_.clock());
        else io_.run();
        if (done) return ec;
        error_code ignored;
        socket.close(ignored);
        io_.restart();
        io_.run();
        return std::nullopt;
    }

    // The same within the exchange's deadline.
    template <class Start>
    std::optional<error_code> Complete(tcp::socket& socket, Start start) {
        return Complete(socket, options_.deadline, std::move(start));
    }

    // Whether future is ready before the deadline.
    template <class T>
    bool ReadyInTime(const std::future<T>& future) const {
        const auto& deadline = options_.deadline;
        return !deadline || *deadline == Clock::time_point::max() ||
               future.wait_for(*deadline - options_.clock()) == std::future_status::ready;
    }

    // Writes bytes whole within the deadline; under_way is what a time limit names.
    template <class Stream>
    std::expected<void, HopFailure> Write(Stream& stream, tcp::socket& socket, const std::string& bytes,
                                          std::string_view under_way) {
        const auto ec =
            Complete(socket, [&](auto handler) { asio::async_write(stream, asio::buffer(bytes), handler); });
        if (!ec) return TimeLimit(Phase::kHeaders, under_way);
        if (*ec) return Fail(Phase::kHeaders, FailureKind::kConnection, "sending the request: " + Reason(*ec));
        return {};
    }

    // A status line without a reason phrase ("HTTP/1.1 200", as small embedded servers send it) is what
    // common clients accept; this Beast version reads one only with a blank after the code, so the blank
    // is added before the parser sees the line. Reads until the next reply's first line is in the buffer;
    // whatever else is wrong with it is left for the parser to refuse. Gives whether the line has no
    // reason phrase (the parser would report the code's usual one).
    template <class Stream>
    std::expected<bool, HopFailure> MendStatusLine(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                                   std::string_view under_way) {
        static constexpr std::string_view kBare = "HTTP/d.d ddd\r\n";  // d: a digit
        for (;;) {
            const auto held = buffer.cdata();
            const std::string_view text(static_cast<const char*>(held.data()), held.size());
            if (text.size() > kBare.size() || text.find('\n') != std::string_view::npos) {
                if (!Fits(text.substr(0, 12), kBare.substr(0, 12))) return false;
                if (Fits(text.substr(12, 2), kBare.substr(12))) {
                    const std::string mended = Concat({text.substr(0, 12), " ", text.substr(12)});
                    buffer.consume(buffer.size());
                    const auto room = buffer.prepare(mended.size());
                    std::memcpy(room.data(), mended.data(), mended.size());
                    buffer.commit(mended.size());
                    return true;
                }
                return text.substr(12, 3) == " \r\n";  // the blank, but no phrase after it
            }
            std::size_t got = 0;
            const auto ec = Complete(socket, [&](auto handler) {
                stream.async_read_some(buffer.prepare(512), [&got, handler](error_code e, std::size_t n) mutable {
                    got = n;
                    handler(e);
                });
            });
            if (!ec) return TimeLimit(Phase::kHeaders, under_way);
            buffer.commit(got);
            // The end is named here: a read after it would wait for an event that does not come again.
            if (*ec == asio::error::eof || *ec == asio::ssl::error::stream_truncated)
                return HeadReadFailure(buffer.size() ? bhttp::error::partial_message : bhttp::error::end_of_stream);
            if (*ec) return HeadReadFailure(*ec);
        }
    }

private:
    const ExchangeOptions& options_;
    asio::io_context io_{1};
};

// The way to a server: its name looked up, a connection to one of its addresses, a proxy's tunnel and the
// TLS handshake; everything a request needs before its first byte.
class Transport {
public:
    Transport(const ExchangeOptions& options, Wire& wire) : options_(options), wire_(wire) {}

    // A connection to peer, the proxy when one is chosen (whom then names it): the name looked up, each
    // address tried in turn.
    std::expected<void, HopFailure> Reach(tcp::socket& socket, const Url& peer, std::string_view whom) {
        auto endpoints = Lookup(peer, whom);
        if (!endpoints) return std::unexpected(std::move(endpoints.error()));
        return Connect(socket, *endpoints, whom);
    }

    // Asks the proxy for a tunnel to the destination's host and port.
    std::expected<void, HopFailure> OpenTunnel(tcp::socket& socket, beast::flat_buffer& buffer, const Url& destination,
                                               const Url& proxy) {
        const std::string authority = destination.host + ":" + std::to_string(destination.PortNumber());
        std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (proxy.has_userinfo) head += "Proxy-Authorization: " + BasicCredentials(proxy) + "\r\n";
        head += "\r\n";
        if (auto written = wire_.Write(socket, socket, head, "asking the proxy for a tunnel"); !written) return written;
        if (auto mended = wire_.MendStatusLine(socket, socket, buffer, "awaiting the proxy's answer"); !mended)
            return std::unexpected(std::move(mended.error()));
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.skip(true);  // a reply to CONNECT has no body
        parser.header_limit(static_cast<std::uint32_t>(kMaxTunnelReplyHeadSize));
        const auto ec =
            wire_.Complete(socket, [&](auto handler) { bhttp::async_read_header(socket, buffer, parser, handler); });
        if (!ec) return TimeLimit(Phase::kHeaders, "awaiting the proxy's answer");
        if (*ec) return HeadReadFailure(*ec);
        const unsigned status = parser.get().result_int();
        if (status / 100 != 2)
            return Fail(Phase::kHeaders, FailureKind::kProxy,
                        "proxy refused the tunnel: " + std::to_string(status) + " " +
                            std::string(parser.get().reason().data(), parser.get().reason().size()));
        return {};
    }

    asio::ssl::context& TlsContext() {
        if (!tls_) {
#ifdef VANTREL_STATIC_OPENSSL
            // The OpenSSL carried in the binary reads no configuration file (OPENSSL_CONF included) and so
            // loads no module: a station's belong to the station's own OpenSSL, of another version and build.
            OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
            // Any TLS version, as the configuration has it: Asio's "tls_client" would lower its minimum.
            auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::sslv23_client);
            trusted_ = LoadTrustLocations(context->native_handle(), options_.trust_store);
            context->set_verify_mode(asio::ssl::verify_peer);
            // At least what Debian's OpenSSL configuration demands, whatever configuration there is (a
            // stricter one stands): TLS 1.2, and keys and signatures of at least 112 bits of security.
            SSL_CTX* handle = context->native_handle();
            const long version = SSL_CTX_get_min_proto_version(handle);
            if (version == 0 || version < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
            if (SSL_CTX_get_security_level(handle) < 2) SSL_CTX_set_security_level(handle, 2);
            tls_ = std::move(context);
        }
        return *tls_;
    }

    // The TLS handshake with the destination, its certificate verified for the destination's name or address.
    std::expected<void, HopFailure> StartTls(asio::ssl::stream<tcp::socket&>& stream, tcp::socket& socket,
                                             const Url& url) {
        SSL* ssl = stream.native_handle();
        const std::string host = url.HostName();
        error_code not_ip;
        asio::ip::make_address(host, not_ip);
        if (!not_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
            // The name must stand in the certificate's subjectAltName, as current clients require;
            // a subject common name alone does not vouch for it.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
        const auto ec = wire_.Complete(
            socket, [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
        if (!ec) return TimeLimit(Phase::kHeaders, "in the TLS handshake with " + url.Authority());
        if (*ec) {
            const long verified = SSL_get_verify_result(ssl);
            if (verified != X509_V_OK) {
                std::string detail = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified);
                // A variable that names nothing readable looks just like an untrusted server otherwise.
                if (!trusted_.unreadable.empty()) detail += "; " + trusted_.unreadable;
                return Fail(Phase::kHeaders, FailureKind::kTls, detail);
            }
            return Fail(Phase::kHeaders, FailureKind::kTls, "TLS handshake: " + ec->message());
        }
        return {};
    }

private:
    std::expected<std::vector<tcp::endpoint>, HopFailure> Lookup(const Url& url, std::string_view whom) {
        const std::string host = url.HostName();
        const std::uint16_t port = url.PortNumber();
        error_code not_ip;
        const auto address = asio::ip::make_address(host, not_ip);
        if (!not_ip) return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

        // A name is looked up on a thread of its own so that the deadline can cut a lookup that hangs. The
        // thread is then left to finish alone: nothing waits for it, not even the process on its way out.
        using Result = std::expected<std::vector<std::string>, std::string>;
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        try {
            std::thread([promise, lookup = options_.lookup, host] {
                try {
                    promise->set_value(lookup(host));
                } catch (const std::bad_alloc&) {
                    // Handed over, so that the exchange reports it as it reports its own.
                    promise->set_exception(std::current_exception());
                } catch (const std::exception& e) {
                    promise->set_value(std::unexpected(std::string(e.what())));
                }
            }).detach();
        } catch (const std::system_error&) {
            promise->set_value(options_.lookup(host));  // no thread to be had: look up here
        }
        if (!wire_.ReadyInTime(future)) return TimeLimit(Phase::kHeaders, Concat({"looking up ", whom, host}));
        const Result found = future.get();
        if (!found)
            return Fail(Phase::kHeaders, FailureKind::kLookup, Concat({"lookup ", whom, host, ": ", found.error()}));
        std::vector<tcp::endpoint> endpoints;
        for (const std::string& text : *found) {
            error_code bad;
            const auto a = asio::ip::make_address(text, bad);
            if (!bad) endpoints.emplace_back(a, port);
        }
        if (endpoints.empty())
            return Fail(Phase::kHeaders, FailureKind::kLookup, Concat({"lookup ", whom, host, ": no address"}));
        return endpoints;
    }

    // Tries each address in turn; each attempt gives up after the attempt limit, the whole within the deadline.
    std::expected<void, HopFailure> Connect(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                            std::string_view whom) {
        std::unexpected<HopFailure> last = Fail(Phase::kHeaders, FailureKind::kConnect, "no address to connect to");
        for (const tcp::endpoint& endpoint : endpoints) {
            error_code ignored;
            socket.close(ignored);
            const Clock::time_point attempt_end = options_.clock() + options_.connect_attempt_limit;
            const bool deadline_first = options_.deadline && *options_.deadline <= attempt_end;
            const auto ec = wire_.Complete(socket, deadline_first ? options_.deadline : std::optional(attempt_end),
                                           [&](auto handler) { socket.async_connect(endpoint, handler); });
            if (!ec) {
                if (deadline_first)
                    return TimeLimit(Phase::kHeaders, Concat({"connecting to ", whom, EndpointText(endpoint)}));
                last = Fail(
                    Phase::kHeaders, FailureKind::kConnectTimeout,
                    Concat({"connect to ", whom, EndpointText(endpoint)}) + ": no answer within " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::seconds>(options_.connect_attempt_limit).count()) +
                        " s");
                continue;
            }
            if (!*ec) return {};
            last = Fail(Phase::kHeaders, FailureKind::kConnect,
                        Concat({"connect to ", whom, EndpointText(endpoint), ": ", Reason(*ec)}));
        }
        return last;
    }

    const ExchangeOptions& options_;
    Wire& wire_;
    std::unique_ptr<asio::ssl::context> tls_;  // made at the first https request only
    TrustLocations trusted_;                   // what tls_ trusts, for a verification failure
};

// How far the exchange has got, over all its hops and on the request under way; kept outside the message
// exchange so that a failure, an exception's included, tells it.
struct Headway {
    Progress overall = Progress::kNothingSent;
    Progress hop = Progress::kNothingSent;
};

// One request and its reply over a connection the transport made: the request's bytes, the status line,
// the headers and, within its limits, the body.
class MessageExchange {
public:
    MessageExchange(const ExchangeOptions& options, Wire& wire) : options_(options), wire_(wire) {}

    // The request head and body, in the order the headers travel.
    static std::string RequestBytes(const Request& request, const std::optional<Url>& proxy,
                                    const std::optional<std::string>& referer) {
        const Url& url = request.url;
        std::string out = request.method + " " + (proxy ? url.AbsoluteTarget() : url.Target()) + " HTTP/1.1\r\n";
        out += "Host: " + url.Authority() + "\r\n";
        const auto line = [&out](std::string_view name, std::string_view value) {
            out.append(name).append(": ").append(value).append("\r\n");
        };
        const bool has_body = request.method != "GET" && request.method != "HEAD";
        const auto is_agent = [](const Header& header) { return EqualsIgnoringCase(header.name, "User-Agent"); };
        for (const Header& header : request.headers)
            if (is_agent(header)) line(header.name, header.value);
        if (has_body) line("Content-Length", std::to_string(request.body.size()));
        for (const Header& header : request.headers)
            if (!is_agent(header)) line(header.name, header.value);
        if (referer) line("Referer", *referer);
        line("Accept-Encoding", "gzip");
        if (url.has_userinfo) line("Authorization", BasicCredentials(url));
        if (proxy && proxy->has_userinfo) line("Proxy-Authorization", BasicCredentials(*proxy));
        out += "\r\n";
        if (has_body) out += request.body;
        return out;
    }

    // Sends the request and reads the reply: its headers, then, unless it is a redirect, its body.
    template <class Stream>
    std::expected<HopResult, HopFailure> Converse(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                                  const std::string& bytes, Headway& headway) {
        // From here on, the server may have the request, or a part of it.
        headway.overall = std::max(headway.overall, Progress::kRequestSent);
        headway.hop = Progress::kRequestSent;
        if (auto written = wire_.Write(stream, socket, bytes, "sending the request"); !written)
            return std::unexpected(std::move(written.error()));
        std::optional<ReplyParser> parser;
        auto reason = ReadFinalHead(stream, socket, buffer, parser);
        if (!reason) return std::unexpected(std::move(reason.error()));
        if (!parser) return Fail(Phase::kHeaders, FailureKind::kClient, "no reply head was read");
        headway.overall = headway.hop = Progress::kReplyHeaders;
        ReplyParser& final_parser = *parser;

        const auto& head = final_parser.get();
        HopResult result;
        result.reply.status = head.result_int();
        result.reply.reason = std::move(*reason);
        if (IsRedirect(result.reply.status)) {
            if (const auto location = head[bhttp::field::location]; !location.empty()) {
                result.redirect = true;
                result.location = std::string(location.data(), location.size());
                return result;
            }
        }
        const auto encoding_field = head[bhttp::field::content_encoding];
        result.reply.gzip =
            EqualsIgnoringCase(TrimBlanks(std::string_view(encoding_field.data(), encoding_field.size())), "gzip");
        if (auto read = ReadBody(stream, socket, buffer, final_parser, result.reply); !read)
            return std::unexpected(std::move(read.error()));
        return result;
    }

private:
    using ReplyParser = bhttp::response_parser<bhttp::buffer_body>;

    // Reads reply heads until the final one (an interim reply, such as 100 Continue, is passed over) and
    // gives its reason phrase as the server sent it.
    template <class Stream>
    std::expected<std::string, HopFailure> ReadFinalHead(Stream& stream, tcp::socket& socket,
                                                         beast::flat_buffer& buffer,
                                                         std::optional<ReplyParser>& parser) {
        std::size_t head_room = kMaxReplyHeadSize;  // what the heads read so far have left
        for (;;) {
            const auto no_reason = wire_.MendStatusLine(stream, socket, buffer, "awaiting the reply headers");
            if (!no_reason) return std::unexpected(std::move(no_reason.error()));
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(head_room));
            // The body's limit is kept while it is decoded; an empty optional is mishandled by this Beast version.
            parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            std::size_t head_size = 0;
            const auto ec = wire_.Complete(socket, [&](auto handler) {
                bhttp::async_read_header(stream, buffer, *parser,
                                         [&head_size, handler](error_code e, std::size_t n) mutable {
                                             head_size = n;
                                             handler(e);
                                         });
            });
            if (!ec) return TimeLimit(Phase::kHeaders, "awaiting the reply headers");
            if (*ec) return HeadReadFailure(*ec);
            head_room -= std::min(head_size, head_room);
            const auto& head = parser->get();
            if (const unsigned status = head.result_int(); status >= 200 || status == 101)
                return *no_reason ? std::string() : std::string(head.reason().data(), head.reason().size());
        }
    }

    // Reads the final reply's body to its end into reply, gzip-decoded when reply says so, within the limit.
    template <class Stream>
    std::expected<void, HopFailure> ReadBody(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                             ReplyParser& parser, Reply& reply) {
        BodyDecoder decoder(reply.gzip, options_.body_limit);
        const auto body_failure = [](const std::pair<BodyDecoder::Problem, std::string>& problem) {
            return Fail(Phase::kBody,
                        problem.first == BodyDecoder::Problem::kLimit ? FailureKind::kBodyLimit : FailureKind::kGzip,
                        problem.second);
        };
        if (const auto length = parser.content_length()) {
            // Announced beyond the limit: no need to read it to know.
            if (*length > options_.body_limit) return body_failure(decoder.OverLimit().error());
            if (!reply.gzip) decoder.Reserve(static_cast<std::size_t>(*length));
        }
        // Left uninitialised: only the pages the body reaches are ever touched.
        const std::unique_ptr<char[]> room(new char[kReadSize]);
        // The chunk-size lines taken so far, each with the line end of the chunk before it. The last one
        // and the trailer, which the parser takes together at the very end, are bounded on their own.
        std::size_t framing = 0;
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = room.get();
            body.size = kReadSize;
            auto fed = Feed(parser, buffer, framing);
            if (!fed) return std::unexpected(std::move(fed.error()));
            error_code ec = *fed;
            const bool wants_more = ec == bhttp::error::need_more;
            if (wants_more || ec == bhttp::error::need_buffer) ec = {};
            if (ec) return Fail(Phase::kBody, FailureKind::kBody, "reading the reply body: " + Reason(ec));
            if (auto appended = decoder.Append(room.get(), kReadSize - body.size); !appended)
                return body_failure(appended.error());
            if (parser.is_done()) break;
            if (parser.chunked()) {
                if (auto bounded = CheckChunkFraming(buffer, framing, wants_more); !bounded)
                    return std::unexpected(std::move(bounded.error()));
            }
            if (!wants_more && buffer.size() != 0) continue;  // the room was full: hand it over, then go on
            if (auto more = ReadMore(stream, socket, buffer, parser); !more)
                return std::unexpected(std::move(more.error()));
        }
        auto text = decoder.Finish();
        if (!text) return body_failure(text.error());
        reply.body = std::move(*text);
        reply.wire_size = decoder.WireSize();
        return {};
    }

    // The parser takes one piece of the framing or of the body at a time: feeds it what is held until it
    // wants more bytes or the room for the body is full. Each piece of framing it takes is held to its
    // limits and, unless it ends the body, counted in framing. Gives the parser's last word.
    static std::expected<error_code, HopFailure> Feed(ReplyParser& parser, beast::flat_buffer& buffer,
                                                      std::size_t& framing) {
        const auto& body = parser.get().body();
        error_code ec;
        while (buffer.size() != 0 && !parser.is_done()) {
            const std::size_t space = body.size;
            const auto held = buffer.cdata();
            const std::size_t used = parser.put(buffer.data(), ec);
            // What it took beyond the body's bytes is one piece of framing: a chunk-size line, or the
            // last one with the trailer.
            if (const std::size_t taken = used - (space - body.size); taken != 0) {
                if (auto bounded = CheckFraming({static_cast<const char*>(held.data()), taken}, true); !bounded)
                    return std::unexpected(std::move(bounded.error()));
                if (!parser.is_done()) framing += taken;
            }
            buffer.consume(used);
            if (ec) break;
        }
        return ec;
    }

    // A chunked body's framing between two reads: the chunk-size lines taken so far within the body's
    // limit, and an unfinished piece the parser waits on within its own.
    std::expected<void, HopFailure> CheckChunkFraming(const beast::flat_buffer& buffer, std::size_t framing,
                                                      bool wants_more) const {
        if (framing > options_.body_limit)
            return Fail(
                Phase::kBody, FailureKind::kBody,
                "reading the reply body: chunk size lines exceed " + LimitText(options_.body_limit) + " in all");
        if (wants_more) {
            const auto held = buffer.cdata();
            return CheckFraming({static_cast<const char*>(held.data()), held.size()}, false);
        }
        return {};
    }

    // The next bytes of the body into buffer; the connection's end handed to the parser, which decides
    // whether it came too early.
    template <class Stream>
    std::expected<void, HopFailure> ReadMore(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer,
                                             ReplyParser& parser) {
        std::size_t got = 0;
        const auto completed = wire_.Complete(socket, [&](auto handler) {
            stream.async_read_some(buffer.prepare(kReadSize), [&got, handler](error_code e, std::size_t n) mutable {
                got = n;
                handler(e);
            });
        });
        if (!completed) return TimeLimit(Phase::kBody, "reading the reply body");
        buffer.commit(got);
        error_code ec = *completed;
        // Many servers end a TLS connection without a closing alert; the body's framing still decides
        // whether the end came too early.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) parser.put_eof(ec);
        if (ec == bhttp::error::partial_message)
            return Fail(Phase::kBody, FailureKind::kBody, "connection closed before the end of the reply body");
        if (ec) return Fail(Phase::kBody, FailureKind::kBody, "reading the reply body: " + Reason(ec));
        return {};
    }

    // A piece of a chunked body's framing: the line end of the chunk before (none before the first), a
    // chunk-size line and, after the last one, the trailer with its closing empty line. It is either what
    // the parser took at once, or, unfinished, what it holds while it waits for more bytes; both are held
    // to the same limits, however the bytes arrived.
    static std::expected<void, HopFailure> CheckFraming(std::string_view piece, bool finished) {
        if (piece.starts_with("\r\n")) piece.remove_prefix(2);
        const std::size_t line_end = piece.substr(0, kMaxChunkLineSize + 2).find("\r\n");
        if (line_end == std::string_view::npos) {
            if (finished || piece.size() >= kMaxChunkLineSize + 2)
                return Fail(Phase::kBody, FailureKind::kBody,
                            "reading the reply body: chunk size line exceeds " + LimitText(kMaxChunkLineSize));
        } else if (piece.size() - line_end - 2 > kMaxTrailerSize) {
            return Fail(Phase::kBody, FailureKind::kBody,
                        "reading the reply body: trailer exceeds " + LimitText(kMaxTrailerSize));
        }
        return {};
    }

    const ExchangeOptions& options_;
    Wire& wire_;
};

// The exchange as a whole: the request sent over the transport and the message exchange, and the redirect
// policy, which decides what the next request is.
class Call {
public:
    explicit Call(const ExchangeOptions& options)
        : options_(options), wire_(options), transport_(options, wire_), messages_(options, wire_) {}

    // Where the exchange had got, also when an exception ended it.
    const std::string& url() const { return url_; }
    Progress progress() const { return headway_.overall; }
    Progress hop_progress() const { return headway_.hop; }
    const std::vector<FollowedRedirect>& followed() const { return followed_; }

    std::expected<Reply, Failure> Run(Request request) {
        url_ = request.url.Redacted();
        const auto fail = [&](FailureKind kind, std::string detail, bool in_body = false) {
            return std::unexpected(
                Failure{kind, std::move(detail), url_, headway_.overall, in_body, headway_.hop, followed_});
        };
        for (const Header& header : request.headers)
            if (!IsValidHeaderValue(header.value))
                return fail(FailureKind::kHeader, "invalid value for header " + Quote(header.name));
        std::optional<std::string> referer;
        for (int count = 1;; ++count) {
            url_ = request.url.Redacted();
            headway_.hop = Progress::kNothingSent;
            auto hop = Hop(request, referer);
            if (!hop) return fail(hop.error().kind, std::move(hop.error().detail), hop.error().phase == Phase::kBody);
            if (!hop->redirect) {
                hop->reply.redirects = followed_;
                return std::move(hop->reply);
            }
            if (count >= options_.max_requests)
                return fail(FailureKind::kRedirect,
                            "stopped after " + std::to_string(options_.max_requests) + " redirects");
            auto next = ResolveReference(request.url, hop->location);
            if (!next) return fail(FailureKind::kLocation, "cannot follow the Location header: " + next.error());
            // No Referer from an https page to an http one.
            if (request.url.scheme == "https" && next->scheme != "https") referer.reset();
            else referer = request.url.AbsoluteTarget();
            const unsigned status = hop->reply.status;
            const bool repeats = !(status == 301 || status == 302 || status == 303);
            if (!repeats) {
                request.method = "GET";
                request.body.clear();
            }
            followed_.push_back({status, next->Redacted(), repeats});
            request.url = std::move(*next);
        }
    }

private:
    // One request over a connection of its own: a redirect to follow, or the final reply.
    std::expected<HopResult, HopFailure> Hop(const Request& request, const std::optional<std::string>& referer) {
        const Url& url = request.url;
        if (url.scheme != "http" && url.scheme != "https")
            return Fail(Phase::kHeaders, FailureKind::kScheme, "unsupported protocol scheme " + Quote(url.scheme));
        const auto proxy = ChooseProxy(url, options_.environment);
        if (!proxy) return Fail(Phase::kHeaders, FailureKind::kProxy, proxy.error());
        const std::optional<Url>& chosen = *proxy;
        const Url& peer = chosen ? *chosen : url;
        // A failure to reach the proxy names it: the service may be fine.
        const std::string_view whom = chosen ? "proxy " : "";
        tcp::socket socket(wire_.Context());
        if (auto reached = transport_.Reach(socket, peer, whom); !reached)
            return std::unexpected(std::move(reached.error()));
        beast::flat_buffer buffer;
        if (url.scheme == "http") {
            if (options_.check_only) return Checked(socket, nullptr, whom);
            return messages_.Converse(socket, socket, buffer, MessageExchange::RequestBytes(request, chosen, referer),
                                      headway_);
        }

        if (chosen) {
            if (auto tunnel = transport_.OpenTunnel(socket, buffer, url, *chosen); !tunnel)
                return std::unexpected(std::move(tunnel.error()));
            buffer.clear();
        }
        try {
            asio::ssl::stream<tcp::socket&> stream(socket, transport_.TlsContext());
            if (auto started = transport_.StartTls(stream, socket, url); !started)
                return std::unexpected(std::move(started.error()));
            if (options_.check_only) return Checked(socket, stream.native_handle(), whom);
            return messages_.Converse(stream, socket, buffer,
                                      MessageExchange::RequestBytes(request, std::nullopt, referer), headway_);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            return Fail(Phase::kHeaders, FailureKind::kTls, std::string("TLS: ") + e.what());
        }
    }

    // The end of a check: what was reached (whom: "proxy " through a proxy), and the connection closed
    // before a byte of HTTP.
    static HopResult Checked(tcp::socket& socket, SSL* ssl, std::string_view whom) {
        HopResult result;
        error_code ec;
        if (const auto peer = socket.remote_endpoint(ec); !ec)
            result.reply.connected_to = Concat({whom, EndpointText(peer)});
        if (ssl) result.reply.certificate = CertificateText(SSL_get0_peer_certificate(ssl));
        return result;
    }

    const ExchangeOptions& options_;
    Wire wire_;
    Transport transport_;
    MessageExchange messages_;
    std::string url_;                         // of the request under way, its password masked
    Headway headway_;                         // how far the exchange and the request under way got
    std::vector<FollowedRedirect> followed_;  // followed before the request under way
};

}  // namespace

std::expected<Reply, Failure> Perform(Request request, const ExchangeOptions& options) {
    std::optional<Call> call;
    const auto failure = [&](FailureKind kind, std::string detail, bool in_body) {
        return std::unexpected(Failure{kind, std::move(detail), call ? call->url() : std::string(),
                                       call ? call->progress() : Progress::kNothingSent, in_body,
                                       call ? call->hop_progress() : Progress::kNothingSent,
                                       call ? call->followed() : std::vector<FollowedRedirect>{}});
    };
    try {
        call.emplace(options);
        return call->Run(std::move(request));
    } catch (const std::bad_alloc&) {
        // Whatever stage of the exchange it came at, the request is not to blame: the cause alone.
        return failure(FailureKind::kMemory, "not enough memory to read the reply", true);
    } catch (const std::exception& e) {
        return failure(FailureKind::kClient, e.what(), false);
    }
}

}  // namespace vantrel::http
