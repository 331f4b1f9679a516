// Vantrel: one SOAP call to the shop-floor-control service per run, for a test station.
// This file is run control: option scanning, the run settings and the run sequence.
// Only the run sequence below prints or ends the process; every stage hands back a value or an error.

#include "Vantrel.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ArgumentFile.h"
#include "BuildInfo.h"
#include "HttpUrl.h"
#include "ProcessEdge.h"
#include "ResultFile.h"
#include "ServiceExchange.h"
#include "Text.h"
#include "TrustStore.h"
#include "UniqueFd.h"

namespace vantrel {

// ---- Option scanning -------------------------------------------------------------------------------

namespace {

// The setting an option fills; its type makes the option a flag, a text or an integer.
using Setting = std::variant<bool RunSettings::*, std::string RunSettings::*, std::int64_t RunSettings::*>;

struct OptionSpec {
    char letter;
    Setting setting;
    std::string_view usage;
};

// Every option, declared once: scanning, the usage text and the defaults (those of RunSettings) all come
// from here. Sorted by letter: the usage text lists them in this order.
constexpr OptionSpec kOptions[] = {
    {'d', &RunSettings::debug, "Show Debug Messages"},
    {'e', &RunSettings::sent_status, "Exit Status 3 When the Service May Have the Request"},
    {'f', &RunSettings::function_name, "Function Name"},
    {'i', &RunSettings::input_path, "Input Filename"},
    {'n', &RunSettings::check_only, "Check the Set-up Without Calling"},
    {'o', &RunSettings::output_path, "Output Filename"},
    {'p', &RunSettings::port, "Web Service Listen Port"},
    {'s', &RunSettings::server, "Web Service Server"},
    {'t', &RunSettings::timeout_seconds, "Timeout in Seconds"},
    {'v', &RunSettings::show_version, "Show Program Version"},
    {'x', &RunSettings::plant_suffix, "PlantCode Suffix in Web Service URL"},
};

const OptionSpec* FindOption(std::string_view name) {
    if (name.size() != 1) return nullptr;
    for (const auto& spec : kOptions)
        if (spec.letter == name[0]) return &spec;
    return nullptr;
}

std::optional<bool> ParseBool(std::string_view value) {
    for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == on) return true;
    for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == off) return false;
    return std::nullopt;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = AsciiLower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

enum class IntError { Syntax, Range };

// The base a literal's prefix names (0b, 0o, 0x, or a bare leading 0 for octal), and the digits after it.
std::pair<unsigned, std::string_view> SplitBase(std::string_view s) {
    if (s[0] != '0') return {10, s};
    if (s.size() >= 3) {
        switch (AsciiLower(s[1])) {
            case 'b': return {2, s.substr(2)};
            case 'o': return {8, s.substr(2)};
            case 'x': return {16, s.substr(2)};
            default: break;
        }
    }
    return {8, s.substr(1)};
}

// The value of one digit of any base up to 36, or nothing for a character that is none.
std::optional<unsigned> DigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') return static_cast<unsigned>(AsciiLower(c) - 'a' + 10);
    return std::nullopt;
}

// A signed 64-bit integer literal: sign, then decimal, 0x/0X hex, 0o/0O or bare-0 octal, or 0b/0B binary.
std::expected<std::int64_t, IntError> ParseInteger(std::string_view literal) {
    std::string_view s = literal;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return std::unexpected(IntError::Syntax);
    const auto [base, digits] = SplitBase(s);
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative value.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (const char c : digits) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const auto d = DigitValue(c);
        if (!d || *d >= base) return std::unexpected(IntError::Syntax);
        // The first overflow decides, before any later character is looked at.
        if (n > (limit - *d) / base) return std::unexpected(IntError::Range);
        n = n * base + *d;
    }
    if (underscores && !UnderscoresOk(literal)) return std::unexpected(IntError::Syntax);
    if (negative)
        return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    return static_cast<std::int64_t>(n);
}

std::unexpected<ScanStop> ScanFailure(std::string message) { return std::unexpected(ScanStop{2, std::move(message)}); }

// Sets the option spec names from its value, if it has one; a flag needs none, another option takes the
// next argument when its value is not attached with "=".
std::expected<void, ScanStop> SetOption(RunSettings& settings, const OptionSpec& spec, std::string_view name,
                                        std::optional<std::string_view> value, std::span<const std::string_view> args,
                                        std::size_t& next) {
    if (const auto* flag = std::get_if<bool RunSettings::*>(&spec.setting)) {
        bool on = true;
        if (value) {
            const auto parsed = ParseBool(*value);
            if (!parsed)
                return ScanFailure(Concat({"invalid boolean value ", Quote(*value), " for -", name, ": parse error"}));
            on = *parsed;
        }
        settings.*(*flag) = on;
        return {};
    }
    if (!value) {
        if (next == args.size()) return ScanFailure(Concat({"flag needs an argument: -", name}));
        value = args[next++];
    }
    if (const auto* integer = std::get_if<std::int64_t RunSettings::*>(&spec.setting)) {
        const auto parsed = ParseInteger(*value);
        if (!parsed)
            return ScanFailure(Concat({"invalid value ", Quote(*value), " for flag -", name, ": ",
                                       parsed.error() == IntError::Range ? "value out of range" : "parse error"}));
        settings.*(*integer) = *parsed;
        return {};
    }
    settings.*std::get<std::string RunSettings::*>(spec.setting) = std::string(*value);
    return {};
}

}  // namespace

std::expected<RunSettings, ScanStop> ScanOptions(std::span<const std::string_view> args) {
    RunSettings settings;
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;
        const std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") break;  // ends scanning and is consumed
        ++next;
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return ScanFailure(Concat({"bad flag syntax: ", arg}));
        std::optional<std::string_view> value;
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* spec = FindOption(name);
        if (!spec) {
            if (name == "h" || name == "help") return std::unexpected(ScanStop{0, {}});
            return ScanFailure(Concat({"flag provided but not defined: -", name}));
        }
        if (auto set = SetOption(settings, *spec, name, value, args, next); !set) return std::unexpected(set.error());
        if (spec->letter == 'p') settings.port_given = true;
    }
    return settings;
}

std::string UsageText(std::string_view program_path) {
    const RunSettings defaults;
    std::string out = "Usage of " + std::string(program_path) + ":\n";
    for (const auto& spec : kOptions) {
        const auto* text = std::get_if<std::string RunSettings::*>(&spec.setting);
        const auto* integer = std::get_if<std::int64_t RunSettings::*>(&spec.setting);
        std::string entry = "  -";
        entry += spec.letter;
        if (text) entry += " string";
        if (integer) entry += " int";
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        entry += spec.usage;
        // A default is shown unless it is the empty value of its kind.
        if (integer && defaults.*(*integer) != 0) entry += " (default " + std::to_string(defaults.*(*integer)) + ")";
        if (text && !(defaults.*(*text)).empty()) entry += " (default " + Quote(defaults.*(*text)) + ")";
        out += entry + "\n";
    }
    return out;
}

namespace {

// The scheme a server option names, and the server without it: "https://h" is https and "h"; "http://h"
// http and "h"; anything else http and the text as it stands.
std::pair<std::string_view, std::string_view> SplitScheme(std::string_view server) {
    for (const std::string_view scheme : {"https", "http"}) {
        const std::size_t length = scheme.size() + 3;
        if (server.size() >= length && EqualsIgnoringCase(server.substr(0, scheme.size()), scheme) &&
            server.substr(scheme.size(), 3) == "://")
            return {scheme, server.substr(length)};
    }
    return {"http", server};
}

}  // namespace

std::string ServicePort(const RunSettings& settings) {
    if (!settings.port_given && SplitScheme(settings.server).first == "https") return "443";
    return settings.port;
}

std::string ServerProblem(std::string_view server) {
    const std::string_view host = SplitScheme(server).second;
    if (host.find("://") != std::string_view::npos)
        return "the server " + Quote(http::MaskUserPassword(server)) + " names a scheme other than http:// or https://";
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
        // A "/" before the "@" stands in a password, which the URL would read as the start of its path.
        if (host.find('@', slash) != std::string_view::npos)
            return "the server holds a \"/\" before its \"@\": write a \"/\" of the user part as %2F";
        return "the server " + Quote(http::MaskUserPassword(server)) + " holds a \"/\": give the host alone";
    }
    return {};
}

std::string BuildServiceUrl(std::string_view server, std::string_view port, std::string_view plant_suffix) {
    const auto [scheme, host] = SplitScheme(server);
    std::string url(scheme);
    url.append("://").append(host).append(":").append(port).append("/Ostrand.WebService");
    if (!plant_suffix.empty()) url.append(".").append(plant_suffix);
    return url.append("/WebService.asmx");
}

namespace {

// ---- Run sequence ----------------------------------------------------------------------------------

// The two messages stations have always matched with a line feed alone; every other message ends in CR LF.
Error FixedError(std::string message) {
    Error error = MakeError(std::move(message));
    error.form = ErrorForm::kFixed;
    return error;
}

// What the exchange takes from the process: the environment's proxy variables and trusted certificates,
// the system's name lookup and clock, read here once for a call that must end by deadline.
ExchangeInput SystemExchangeInput(const RunSettings& settings, std::optional<http::Clock::time_point> deadline,
                                  const std::string& shown_url) {
    std::string problem = ServerProblem(settings.server);
    return {.deadline = deadline,
            .environment = http::ReadProxyEnvironment(),
            .trust_store = SystemTrustStoreProbe(),
            .lookup = http::SystemLookup,
            .clock = http::Clock::now,
            .shown_url = shown_url,
            .password = std::string(http::UserPassword(settings.server)),
            .url_problem = std::move(problem)};
}

// How the result would be stored, as a person commissioning a station reads it.
std::string_view WayText(PreparedResultFile::Way way) {
    switch (way) {
        case PreparedResultFile::Way::kReplace: return "replaced whole";
        case PreparedResultFile::Way::kInPlace: return "written in place";
        case PreparedResultFile::Way::kFifo: return "written to a FIFO (not opened by the check)";
        case PreparedResultFile::Way::kDescriptor: return "written to a descriptor the run was given";
    }
    return "replaced whole";
}

// -n: the way to the service tried up to the request's first byte; the result file is left as it was
// (what its preparation made goes with it). Nothing can have reached the service, whatever failed.
std::expected<void, Error> CheckSetUp(const RunSettings& settings, std::string_view fragment,
                                      PreparedResultFile& result_file, const ExchangeInput& input,
                                      const std::optional<std::string>& route, DiagnosticLog& log) {
    if (settings.debug) {
        log.Write(Concat({"[MSG]  Check:\trequest of ",
                          std::to_string(BuildEnvelope(settings.function_name, fragment).size()), " bytes for ",
                          settings.function_name, "\r\n"}));
        log.Write(Concat(
            {"[MSG]  Check:\tresult file ", settings.output_path, ": would be ", WayText(result_file.way()), "\r\n"}));
        if (route) log.Write("[MSG]  Route:\t" + *route + "\r\n");
    }
    auto checked = CheckService(settings.function_name, settings.service_url, input);
    if (!checked.report) {
        if (settings.debug && !checked.notes.cause.empty()) log.Write("[MSG]  Cause:\t" + checked.notes.cause + "\r\n");
        checked.report.error().sent = Sent::kNo;
        return std::unexpected(std::move(checked.report.error()));
    }
    if (settings.debug) {
        const bool proxy = route && route->starts_with("proxy");
        log.Write(Concat({"[MSG]  Check:\tconnected to ", proxy ? "proxy " : "", checked.report->connected_to,
                          ", nothing sent\r\n"}));
        if (!checked.report->certificate.empty())
            log.Write("[MSG]  Check:\tcertificate trusted: " + checked.report->certificate + "\r\n");
    }
    return {};
}

// Without a time limit, waiting for a FIFO's writer or reader, or for a reader of the log, ends after this.
constexpr std::chrono::seconds kUnlimitedWait{30};

// The run after its settings and its log are in place: one stage per step, in the order of the run. Each
// stage hands back its product or the error that ends the run; only the debug lines are written here.
// The time limit runs from the start of the run, so that waiting for an argument file's writer, for
// the log's reader or for a FIFO's reader counts against it too.
std::expected<void, Error> CallAndStore(RunSettings& settings, DiagnosticLog& log, http::Clock::time_point start) {
    const auto deadline = http::DeadlineAfter(settings.timeout_seconds, start);
    const http::Clock::time_point bound = deadline.value_or(start + kUnlimitedWait);
    log.Bound(bound);
    if (settings.function_name.empty()) return std::unexpected(FixedError("Missing Function Name."));
    if (settings.input_path.empty() || settings.output_path.empty())
        return std::unexpected(FixedError("Missing Input and/or Output Filename."));
    const std::string port = ServicePort(settings);
    settings.service_url = BuildServiceUrl(settings.server, port, settings.plant_suffix);

    // The arguments, from the argument file's [SFC] section; without any there is no call to make.
    auto arguments = ReadArgumentFile(settings.input_path, bound);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    if (arguments->empty()) return std::unexpected(MakeError("Invalid Config: " + settings.input_path));

    // A password in the server option is shown masked on every line, whether or not the URL parses.
    const std::string shown_url = BuildServiceUrl(http::MaskUserPassword(settings.server), port, settings.plant_suffix);
    if (settings.debug) {
        log.Write("[MSG]  WebSvcUrl:\t" + shown_url + "\r\n");
        log.Write("[MSG]  Function:\t" + settings.function_name + "\r\n");
        log.Write("[MSG]  Arguments:\t" + DetailedForm(*arguments) + "\r\n");
    }
    const std::string fragment = BuildArgumentFragment(settings.function_name, *arguments);

    // Where and how the result goes is settled and tried before the call: a result that could not be
    // stored must not turn a call the service has recorded into a failed run, which the station would
    // repeat.
    ResultFileCalls system_calls;
    auto result_file = PrepareResultFile(settings.output_path, system_calls, bound, settings.check_only);
    if (!result_file) return std::unexpected(std::move(result_file.error()));

    const ExchangeInput input = SystemExchangeInput(settings, deadline, shown_url);
    const auto route = ServiceRoute(settings.service_url, input);
    if (settings.check_only) return CheckSetUp(settings, fragment, *result_file, input, route, log);
    if (settings.debug && route) log.Write("[MSG]  Route:\t" + *route + "\r\n");

    // The call. A failed call leaves the result file as it was; whether the service can have the
    // request decides whether a station may simply retry, which the Cause line and, with -e, the exit
    // status tell. From here on even a run that cannot report its error may have sent it.
    if (settings.sent_status) SetFailureExitStatus(kSentExitStatus);
    auto exchange = OstrandWebService(settings.function_name, fragment, settings.service_url, input);
    // What is left to say gets the time the result gets once the reply is in.
    log.Bound(http::Clock::now() + kFifoWriteLimit);
    if (settings.debug) {
        for (const std::string& redirect : exchange.notes.redirects)
            log.Write("[MSG]  Redirect:\t" + redirect + "\r\n");
        if (!exchange.notes.reply.empty()) log.Write("[MSG]  Reply:\t" + exchange.notes.reply + "\r\n");
        if (!exchange.results && !exchange.notes.cause.empty())
            log.Write("[MSG]  Cause:\t" + exchange.notes.cause + "\r\n");
        if (exchange.results) log.Write("[MSG]  Result:\t" + DetailedForm(*exchange.results) + "\r\n");
    }
    if (!exchange.results) return std::unexpected(std::move(exchange.results.error()));

    // The result file is written only now, so that a run that failed earlier never touches it. While a
    // regular file is changed, a signal from outside waits for the run to say what became of it; a
    // write that waits for its reader is no reason to make the run unkillable.
    if (result_file->ChangesRegularFile()) HoldBackEndingSignals();
    auto committed = CommitResultFile(*result_file, *exchange.results);
    // The service has recorded the call: a repeat would record it twice.
    if (!committed) committed.error().sent = Sent::kYes;
    return committed;
}

// Output outside the log (the usage text, the version line) waits this long for a reader that does not read.
constexpr std::chrono::seconds kOutputWait{5};

int RunSequence(int argc, char** argv) {
    const http::Clock::time_point start = http::Clock::now();
    const std::string_view program_path = argc > 0 ? argv[0] : "";
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    // Options first. Their complaints go to standard error, before the log exists.
    auto scanned = ScanOptions(args);
    if (!scanned) {
        const ScanStop& stop = scanned.error();
        (void)WriteBy(STDERR_FILENO, (stop.message.empty() ? "" : stop.message + "\n") + UsageText(program_path),
                      http::Clock::now() + kOutputWait);
        return stop.exit_status;
    }

    // The log: standard output, each line headed by the local time.
    tzset();
    DiagnosticLog log(STDOUT_FILENO);

    // A version request needs nothing else.
    if (scanned->show_version) {
        (void)WriteBy(STDOUT_FILENO, std::string(program_path) + ", Version: " + std::string(kVersion) + "\r\n",
                      http::Clock::now() + kOutputWait);
        // With -d, what a plant's inventory needs to tell two builds of one version apart: the package's
        // revision, the commit, the linking, and the OpenSSL and zlib actually running (the shared ones a
        // Debian package loads are updated without Vantrel).
        if (scanned->debug) {
            const std::pair<std::string_view, std::string_view> lines[] = {
                {"Release", kPackageRelease}, {"Commit", kSourceCommit},
                {"Linking", kLinking},        {"OpenSSL", OpenSSL_version(OPENSSL_VERSION)},
                {"zlib", zlibVersion()},
            };
            for (const auto& [name, value] : lines)
                log.Write("[MSG]  " + std::string(name) + ":\t" + std::string(value) + "\r\n");
        }
        return 0;
    }

    // The run's one failure exit: the error that ended it, as its one [ERR] line.
    if (const auto stored = CallAndStore(*scanned, log, start); !stored) {
        log.Write(ErrorLine(stored.error()));
        return scanned->sent_status && stored.error().sent != Sent::kNo ? kSentExitStatus : 1;
    }
    return 0;
}

}  // namespace

int RunVantrel(int argc, char** argv) {
    // A closed standard descriptor that nothing can take would let a file of the run take its number and
    // the log write into it: nothing is done then.
    if (!PrepareProcess()) return 1;
    // Whatever a stage could not turn into an error value ends the run here with one line, not with a
    // signal; the temporary result file has gone with the unwinding.
    try {
        return RunSequence(argc, argv);
    } catch (const std::bad_alloc&) {
        DiagnosticLog(STDOUT_FILENO).Write(kOutOfMemory);
    } catch (...) {
        DiagnosticLog(STDOUT_FILENO).Write(kInternalError);
    }
    return FailureExitStatus();
}

}  // namespace vantrel
