#pragma once
// Reply interpretation: the generic parser and the key-information parser.

#include <expected>
#include <string_view>

#include "Text.h"

namespace vantrel {

// Every leaf element of the reply as name/value; the verdict names go under RESULT.
std::expected<ResultSet, Error> ParseWebServiceResult(std::string_view reply_text, std::string_view function_name);

// The verdict under RESULT, and every InfoName/InfoValue pair as name/value.
std::expected<ResultSet, Error> ParseInfoNameValues(std::string_view reply_text, std::string_view function_name);

}  // namespace vantrel
