#pragma once
// The service exchange: the SOAP request, the one HTTP call, and how its failures read in the log.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "HttpClient.h"
#include "Sets.h"
#include "TrustStore.h"

namespace vantrel {

// Default namespace of the body element; the service declares its functions under it.
inline constexpr std::string_view kServiceNamespace = "http://localhost/Ostrand.WebService/WebService";

// The functions the service treats apart from the others, described once: "Complete" takes the unit's
// serial number once more, as its TrnDatas element; "GetKeyInfoFromView" answers in name-value pairs.
inline constexpr std::string_view kCompleteFunction = "Complete";
inline constexpr std::string_view kKeyInfoFunction = "GetKeyInfoFromView";

// One element per argument, in the set's own order, plus the TrnDatas element for kCompleteFunction.
[[nodiscard]] std::string BuildArgumentFragment(std::string_view function_name, const ArgumentSet& arguments);

// The SOAP 1.1 envelope around the fragment: eight lines joined by LF.
[[nodiscard]] std::string BuildEnvelope(std::string_view function_name, std::string_view argument_fragment);

// The service a run calls, built once by the run from its settings.
struct ServiceAddress {
    std::string url;
    // How messages show the URL (its password masked as the server option holds it, whether or not the
    // URL parses), and that password, hidden wherever a message quotes it. Without a shown URL, messages
    // show the URL as the client masks it.
    std::string shown_url;
    std::string password;
    // Why the server option gives no service URL that may be called (a form other than a host name, with
    // http:// or https:// before it at most): the exchange then fails as the URL does not parse, before
    // anything is looked up. Empty when it does.
    std::string problem;
};

// Everything the exchange takes from outside the call, built by the run: nothing is read from the
// process's environment, file system or clock behind it.
struct ExchangeInput {
    ServiceAddress service;
    // The deadline, the proxy variables, the trusted certificates, the name lookup and the clock.
    http::ExchangeOptions options;
};

// What a person at the line can act on, shown in debug mode beside the result or the error.
struct ExchangeNotes {
    std::string reply;  // the final reply: status, reason and size; empty when none was read
    std::string cause;  // how far a failed call got, and why; empty when it did not fail
    // One per redirect followed: "302 to URL: GET without body" or "307 to URL: POST repeated".
    std::vector<std::string> redirects;
};

struct ExchangeOutcome {
    std::expected<ResultSet, Error> results;  // an error in the form the run's [ERR] line shows it
    ExchangeNotes notes;
};

// Posts the arguments' envelope to the service URL within the deadline, hands the reply text to the parser
// that fits the function, and returns the result set with the notes on the exchange.
[[nodiscard]] ExchangeOutcome OstrandWebService(std::string_view function_name, const ArgumentSet& arguments,
                                                const ExchangeInput& input);

// The client's failure kind as the program's error kind.
[[nodiscard]] ErrorKind KindOf(http::FailureKind kind);

// A failure kind's label ("vantrel.LookupError") and whether the request can have reached a server when
// a failure of that kind happens on the first hop: its kind's row of the table of errors.
struct FailureDescription {
    std::string_view label;
    Sent sent;
};
[[nodiscard]] FailureDescription DescribeFailure(http::FailureKind kind);

// Whether the request can have reached a server by the time the exchange failed: the kind's own answer on
// the first hop, narrowed by how far the exchange got; always yes after a redirect.
[[nodiscard]] Sent SentOf(const http::Failure& failure);

// How the call to the service URL travels, as the Route line shows it (see http::RouteText); nothing when
// the URL does not parse or the proxy choice fails, which the call then reports.
[[nodiscard]] std::optional<std::string> ServiceRoute(const ExchangeInput& input);

// What a check of the way to the service found: the address connected to (the proxy's, named so, through a
// proxy), and for https the server's certificate (empty for http).
struct CheckReport {
    std::string connected_to;
    std::string certificate;
};

struct CheckOutcome {
    std::expected<CheckReport, Error> report;  // an error as the call would have failed before sending
    ExchangeNotes notes;
};

// Everything the call does up to its first byte of HTTP (the request's headers judged, the route, the
// lookup, the connection, a proxy's tunnel and the TLS handshake with the certificate verified), then
// the connection closed: nothing reaches the service.
[[nodiscard]] CheckOutcome CheckService(std::string_view function_name, const ExchangeInput& input);

// The record of a failed exchange, as the log shows it: failures before the final reply's headers as an
// ExchangeError with the operation ("parse" for a service URL that does not parse, else "Post"), the URL
// and the cause's kind; failures while the body was read as the cause alone. Both carry SentOf(failure).
[[nodiscard]] Error ExchangeFailure(const http::Failure& failure);

// How far a failed exchange had got: "nothing sent", "request sent, no reply" or "reply headers received";
// after a redirect, "request sent and redirected; at the new location: " and how far the request to the
// location had got.
[[nodiscard]] std::string ProgressText(const http::Failure& failure);

}  // namespace vantrel
