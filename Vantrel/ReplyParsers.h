#pragma once
// Reply interpretation: the generic parser and the key-information parser.

#include <expected>
#include <string>
#include <string_view>

#include "Error.h"
#include "Sets.h"

namespace vantrel {

// Every leaf element of the reply as name/value; the verdict names go under RESULT.
[[nodiscard]] std::expected<ResultSet, Error> ParseWebServiceResult(std::string_view reply_text,
                                                                    std::string_view function_name);

// The verdict under RESULT, and every InfoName/InfoValue pair as name/value.
[[nodiscard]] std::expected<ResultSet, Error> ParseInfoNameValues(std::string_view reply_text,
                                                                  std::string_view function_name);

// Character references decoded as HTML decodes them in text content, in a single pass: numeric ones
// with or without ';', named ones from the HTML table (legacy names also without ';'). Anything that
// is not a reference stays as it is.
[[nodiscard]] std::string DecodeCharacterReferences(std::string_view text);

}  // namespace vantrel
