#pragma once
// Run control: the command line, the run settings and the run sequence.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ProcessEdge.h"

namespace vantrel {

inline constexpr std::string_view kVersion = "2.0.3";

struct RunSettings {
    bool show_version = false;
    bool debug = false;
    std::int64_t timeout_seconds = 10;
    std::string server = "127.0.0.1";
    std::string port = "80";
    std::string plant_suffix;
    std::string function_name;
    std::string input_path = "./Vantrel.ini";
    std::string output_path = "./VantrelResult.ini";
    std::string service_url;  // built by the run sequence once the required values passed their tests

    bool operator==(const RunSettings&) const = default;
};

// Why scanning ended the process instead of yielding settings: help (status 0, no message) or an
// error (status 2, the message to print before the usage text).
struct [[nodiscard]] ScanStop {
    int exit_status;
    std::string message;
};

// Scans the argument vector without its first element.
[[nodiscard]] std::expected<RunSettings, ScanStop> ScanOptions(std::span<const std::string_view> args);

// The usage text, filled with the program path as invoked.
[[nodiscard]] std::string UsageText(std::string_view program_path);

[[nodiscard]] std::string BuildServiceUrl(std::string_view server, std::string_view port,
                                          std::string_view plant_suffix);

// The whole run, from the argument vector to the exit status.
int RunVantrel(int argc, char** argv);

}  // namespace vantrel
