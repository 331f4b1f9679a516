#include "ReplyParsers.h"

namespace vantrel {

std::expected<ResultSet, Error> ParseWebServiceResult(std::string_view, std::string_view) { return ResultSet{}; }

std::expected<ResultSet, Error> ParseInfoNameValues(std::string_view, std::string_view) { return ResultSet{}; }

}  // namespace vantrel
