#pragma once
// The HTTP exchange as the log shows its failures: the client's typed failure turned into its record by
// the service exchange's one table.

#include <expected>

#include "HttpClient.h"
#include "ServiceExchange.h"

namespace vantrel::testing {

inline std::expected<http::Reply, Error> RecordedPerform(http::Request request, const http::ExchangeOptions& options) {
    auto reply = http::Perform(std::move(request), options);
    if (!reply) return std::unexpected(ExchangeFailure(reply.error()));
    return std::move(*reply);
}

}  // namespace vantrel::testing
