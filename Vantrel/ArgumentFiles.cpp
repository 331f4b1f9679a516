/*
 * Both functions fail at once with an error whose message ends in the given path; neither opens,
 * reads nor writes any file.
 */
#include "ArgumentFiles.h"

namespace vantrel {

std::expected<ArgumentSet, Error> ReadArgumentFile(const std::string& path) {
    return std::unexpected(MakeError("argument file reader not built yet: " + path));
}

std::expected<void, Error> WriteResultFile(const ResultSet&, const std::string& path) {
    return std::unexpected(MakeError("result file writer not built yet: " + path));
}

}  // namespace vantrel
