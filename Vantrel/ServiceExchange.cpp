#include "ServiceExchange.h"

namespace vantrel {

std::string BuildArgumentFragment(std::string_view, const ArgumentSet&) { return {}; }

std::string BuildEnvelope(std::string_view, std::string_view) { return {}; }

std::expected<ResultSet, Error> OstrandWebService(std::string_view, std::string_view, const std::string& service_url,
                                                  std::int64_t) {
    return std::unexpected(MakeError("service exchange not built yet: " + service_url));
}

}  // namespace vantrel
