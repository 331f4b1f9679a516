#pragma once
// The service exchange: the SOAP request, the one HTTP call, and how its failures read in the log.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "Error.h"
#include "HttpClient.h"
#include "Text.h"

namespace vantrel {

// Default namespace of the body element; the service declares its functions under it.
inline constexpr std::string_view kServiceNamespace = "http://localhost/Ostrand.WebService/WebService";

// One element per argument, in the set's own order, plus the TrnDatas element for "Complete".
std::string BuildArgumentFragment(std::string_view function_name, const ArgumentSet& arguments);

// The SOAP 1.1 envelope around the fragment: eight lines joined by LF.
std::string BuildEnvelope(std::string_view function_name, std::string_view argument_fragment);

// What the exchange takes from outside the call: the moment it starts (its time limit runs from there),
// the proxy variables of the environment, read once by the caller, and how messages show the service URL
// (its password masked as the server option holds it, whether or not the URL parses), with that password
// to hide wherever a message quotes it. Without a shown URL, messages show the URL the client masked.
struct ExchangeContext {
    http::Clock::time_point start;
    http::ProxyEnvironment environment;
    std::string shown_url = {};
    std::string password = {};
};

// What a person at the line can act on, shown in debug mode beside the result or the error.
struct ExchangeNotes {
    std::string reply;  // the final reply: status, reason and size; empty when none was read
    std::string cause;  // how far a failed call got, and why; empty when it did not fail
};

// Posts the envelope to the service URL within the time limit (none for timeout_seconds <= 0), hands
// the reply text to the parser that fits the function, and returns the result set.
std::expected<ResultSet, Error> OstrandWebService(std::string_view function_name, std::string_view argument_fragment,
                                                  const std::string& service_url, std::int64_t timeout_seconds,
                                                  const ExchangeContext& context, ExchangeNotes& notes);

// The record of a failed exchange, as the log shows it: failures before the final reply's headers as an
// ExchangeError with the operation ("parse" for a service URL that does not parse, else "Post"), the URL
// and the cause's kind; failures while the body was read as the cause alone.
Error ExchangeFailure(const http::Failure& failure);

// How far a failed exchange had got: "nothing sent", "request sent, no reply" or "reply headers received";
// after a redirect, "request sent and redirected; at the new location: " and how far the request to the
// location had got.
std::string ProgressText(const http::Failure& failure);

}  // namespace vantrel
