#pragma once
// The run sequence: from the argument vector to the exit status.

#include <string_view>

namespace vantrel {

inline constexpr std::string_view kVersion = "2.0.3";

// The exit status of a failed run, with -e, when the service may have the request.
inline constexpr int kSentExitStatus = 3;

// The whole run, from the argument vector to the exit status.
int RunVantrel(int argc, char** argv);

}  // namespace vantrel
