#pragma once
// The command line: the options and their usage text, and the service URL they name.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ServiceExchange.h"

namespace vantrel {

struct RunSettings {
    bool show_version = false;
    bool debug = false;
    bool sent_status = false;  // -e: status 3 for a failure after which the service may have the request
    bool check_only = false;   // -n: everything up to the request's first byte, then stop
    std::int64_t timeout_seconds = 10;
    std::string server = "127.0.0.1";
    std::string port = "80";
    bool port_given = false;  // -p was given: an https server keeps it instead of 443
    std::string plant_suffix;
    std::string function_name;
    std::string input_path = "./Vantrel.ini";
    std::string output_path = "./VantrelResult.ini";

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

// The service URL: "http://SERVER:PORT/Ostrand.WebService[.SUFFIX]/WebService.asmx", the server as given;
// for a server written "https://HOST", https and the host; "http://" before the server is dropped.
[[nodiscard]] std::string BuildServiceUrl(std::string_view server, std::string_view port,
                                          std::string_view plant_suffix);

// The port the service URL takes: the one given, else 443 for an https server and the default 80 else.
[[nodiscard]] std::string ServicePort(const RunSettings& settings);

// Why the server option cannot be called: another scheme before the host, or a "/" in it (a path, or
// a password that needs %2F). Empty when it is a host name, with http:// or https:// before it at most.
[[nodiscard]] std::string ServerProblem(std::string_view server);

// The service the settings name, built once: its URL, the URL as messages show it (a password in the
// server option masked), that password, and the server option's problem.
[[nodiscard]] ServiceAddress ServiceAddressOf(const RunSettings& settings);

}  // namespace vantrel
