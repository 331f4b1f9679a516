// Vantrel: one SOAP call to the shop-floor-control service per run, for a test station.
// This file is the run sequence; the command line is CommandLine.*, the process edge ProcessEdge.*.
// Only the run sequence below prints or ends the process; every stage hands back a value or an error.

#include "Vantrel.h"

#include <openssl/crypto.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "ArgumentFile.h"
#include "BuildInfo.h"
#include "CommandLine.h"
#include "ProcessEdge.h"
#include "ProxyChoice.h"
#include "ResultFile.h"
#include "ServiceExchange.h"
#include "Text.h"
#include "TrustStore.h"

namespace vantrel {

namespace {

// ---- Run sequence ----------------------------------------------------------------------------------

// What the exchange takes from the process: the environment's proxy variables and trusted certificates,
// the system's name lookup and clock, read here once for a call that must end by deadline.
ExchangeInput SystemExchangeInput(ServiceAddress service, std::optional<http::Clock::time_point> deadline) {
    ExchangeInput input{.service = std::move(service), .options = {}};
    input.options.deadline = deadline;
    input.options.environment = http::ReadProxyEnvironment();
    input.options.trust_store = SystemTrustStoreProbe();
    input.options.lookup = http::SystemLookup;
    input.options.clock = http::Clock::now;
    return input;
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
std::expected<void, Error> CheckSetUp(const RunSettings& settings, const ArgumentSet& arguments,
                                      PreparedResultFile& result_file, const ExchangeInput& input,
                                      const std::optional<std::string>& route, DiagnosticLog& log) {
    if (settings.debug) {
        log.Write(Concat({"[MSG]  Check:\trequest of ",
                          std::to_string(BuildEnvelope(settings.function_name,
                                                       BuildArgumentFragment(settings.function_name, arguments))
                                             .size()),
                          " bytes for ", settings.function_name, "\r\n"}));
        log.Write(Concat(
            {"[MSG]  Check:\tresult file ", settings.output_path, ": would be ", WayText(result_file.way()), "\r\n"}));
        if (route) log.Write("[MSG]  Route:\t" + *route + "\r\n");
    }
    auto checked = CheckService(settings.function_name, input);
    if (!checked.report) {
        if (settings.debug && !checked.notes.cause.empty()) log.Write("[MSG]  Cause:\t" + checked.notes.cause + "\r\n");
        checked.report.error().sent = Sent::kNo;
        return std::unexpected(std::move(checked.report.error()));
    }
    if (settings.debug) {
        log.Write("[MSG]  Check:\tconnected to " + checked.report->connected_to + ", nothing sent\r\n");
        if (!checked.report->certificate.empty())
            log.Write("[MSG]  Check:\tcertificate trusted: " + checked.report->certificate + "\r\n");
    }
    return {};
}

// The debug lines on a finished call: the redirects followed, the final reply, and the cause of a failure
// or the result set.
void WriteExchangeNotes(const ExchangeOutcome& exchange, DiagnosticLog& log) {
    for (const std::string& redirect : exchange.notes.redirects) log.Write("[MSG]  Redirect:\t" + redirect + "\r\n");
    if (!exchange.notes.reply.empty()) log.Write("[MSG]  Reply:\t" + exchange.notes.reply + "\r\n");
    if (!exchange.results && !exchange.notes.cause.empty())
        log.Write("[MSG]  Cause:\t" + exchange.notes.cause + "\r\n");
    if (exchange.results) log.Write("[MSG]  Result:\t" + DetailedForm(*exchange.results) + "\r\n");
}

// The run after its settings and its log are in place: one stage per step, in the order of the run. Each
// stage hands back its product or the error that ends the run; only the debug lines are written here.
// The time limit runs from the start of the run, so that waiting for an argument file's writer, for
// the log's reader or for a FIFO's reader counts against it too.
std::expected<void, Error> CallAndStore(const RunSettings& settings, DiagnosticLog& log,
                                        http::Clock::time_point start) {
    const auto deadline = http::DeadlineAfter(settings.timeout_seconds, start);
    const http::Clock::time_point bound = deadline.value_or(start + kUnlimitedWait);
    log.Bound(bound);
    if (settings.function_name.empty())
        return std::unexpected(MakeError("Missing Function Name.", ErrorKind::kMissingFunction));
    if (settings.input_path.empty() || settings.output_path.empty())
        return std::unexpected(MakeError("Missing Input and/or Output Filename.", ErrorKind::kMissingFiles));
    ServiceAddress service = ServiceAddressOf(settings);

    // The arguments, from the argument file's [SFC] section; without any there is no call to make.
    auto arguments = ReadArgumentFile(settings.input_path, bound);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    if (arguments->empty())
        return std::unexpected(MakeError("Invalid Config: " + settings.input_path, ErrorKind::kInvalidConfig));

    if (settings.debug) {
        log.Write("[MSG]  WebSvcUrl:\t" + service.shown_url + "\r\n");
        log.Write("[MSG]  Function:\t" + settings.function_name + "\r\n");
        log.Write("[MSG]  Arguments:\t" + DetailedForm(*arguments) + "\r\n");
    }
    // Where and how the result goes is settled and tried before the call: a result that could not be
    // stored must not turn a call the service has recorded into a failed run, which the station would
    // repeat.
    ResultFileCalls system_calls;
    auto result_file = PrepareResultFile(settings.output_path, system_calls, bound, settings.check_only);
    if (!result_file) return std::unexpected(std::move(result_file.error()));

    const ExchangeInput input = SystemExchangeInput(std::move(service), deadline);
    const auto route = ServiceRoute(input);
    if (settings.check_only) return CheckSetUp(settings, *arguments, *result_file, input, route, log);
    if (settings.debug && route) log.Write("[MSG]  Route:\t" + *route + "\r\n");

    // The call. A failed call leaves the result file as it was; whether the service can have the
    // request decides whether a station may simply retry, which the Cause line and, with -e, the exit
    // status tell. From here on even a run that cannot report its error may have sent it.
    if (settings.sent_status) SetFailureExitStatus(kSentExitStatus);
    auto exchange = OstrandWebService(settings.function_name, *arguments, input);
    // What is left to say gets the time the result gets once the reply is in.
    log.Bound(http::Clock::now() + kFifoWriteLimit);
    if (settings.debug) WriteExchangeNotes(exchange, log);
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
    // signal; the temporary result file has gone with the unwinding. The lines are those of the kinds
    // kRunMemory and kRunInternal, written from constants that need no memory to form.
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
