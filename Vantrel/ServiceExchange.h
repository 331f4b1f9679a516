#pragma once
// The service exchange: the SOAP request and the one HTTP call.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "Text.h"

namespace vantrel {

// Default namespace of the body element; the service declares its functions under it.
inline constexpr std::string_view kServiceNamespace = "http://localhost/Ostrand.WebService/WebService";

// One element per argument, in the set's own order, plus the TrnDatas element for "Complete".
std::string BuildArgumentFragment(std::string_view function_name, const ArgumentSet& arguments);

// The SOAP 1.1 envelope around the fragment: eight lines joined by LF.
std::string BuildEnvelope(std::string_view function_name, std::string_view argument_fragment);

// Posts the envelope to the service URL within the time limit (none for timeout_seconds <= 0), hands
// the reply text to the parser that fits the function, and returns the result set.
std::expected<ResultSet, Error> OstrandWebService(std::string_view function_name, std::string_view argument_fragment,
                                                  const std::string& service_url, std::int64_t timeout_seconds);

}  // namespace vantrel
