#pragma once
// The error value every stage hands back to the run sequence, the kinds of failure the program can report
// with their one table (label, form, whether the request was sent), and the forms the log shows them in.

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// Every failure the program can report. The exchange's kinds mirror the HTTP client's own
// (http::FailureKind, mapped by the service exchange); all others are the run's own.
enum class ErrorKind {
    // The run's own checks of its settings.
    kMissingFunction,  // "Missing Function Name."
    kMissingFiles,     // "Missing Input and/or Output Filename."
    // The argument file.
    kArgumentOpen,       // it cannot be opened
    kArgumentRead,       // reading it failed, its byte-order mark's bytes included
    kArgumentTooLarge,   // it is over 4 MiB
    kArgumentSyntax,     // a line that is not INI
    kArgumentReference,  // resolving value references grows a value or the arguments beyond their bound
    kInvalidConfig,      // no arguments in its [SFC] section
    // The result file: tried before the call, written after it.
    kResultOpen,
    kResultStore,
    // A failed call: the record that names the operation and URL, and the kinds its cause names.
    kExchange,
    kUrl,
    kHeader,
    kScheme,
    kProxy,
    kLookup,
    kConnect,
    kConnectTimeout,
    kTls,
    kConnection,
    kReply,
    kTimeLimit,
    kRedirect,
    kLocation,
    kBody,
    kGzip,
    kBodyLimit,
    kMemory,  // too little memory to read or to interpret the reply
    kClient,
    // The last-resort lines of a run that could not go on (written without allocating, so not from here).
    kRunMemory,    // "not enough memory"
    kRunInternal,  // "internal error"; keep last
};

// Every kind, in declaration order.
inline constexpr ErrorKind kErrorKinds[] = {
    ErrorKind::kMissingFunction,
    ErrorKind::kMissingFiles,
    ErrorKind::kArgumentOpen,
    ErrorKind::kArgumentRead,
    ErrorKind::kArgumentTooLarge,
    ErrorKind::kArgumentSyntax,
    ErrorKind::kArgumentReference,
    ErrorKind::kInvalidConfig,
    ErrorKind::kResultOpen,
    ErrorKind::kResultStore,
    ErrorKind::kExchange,
    ErrorKind::kUrl,
    ErrorKind::kHeader,
    ErrorKind::kScheme,
    ErrorKind::kProxy,
    ErrorKind::kLookup,
    ErrorKind::kConnect,
    ErrorKind::kConnectTimeout,
    ErrorKind::kTls,
    ErrorKind::kConnection,
    ErrorKind::kReply,
    ErrorKind::kTimeLimit,
    ErrorKind::kRedirect,
    ErrorKind::kLocation,
    ErrorKind::kBody,
    ErrorKind::kGzip,
    ErrorKind::kBodyLimit,
    ErrorKind::kMemory,
    ErrorKind::kClient,
    ErrorKind::kRunMemory,
    ErrorKind::kRunInternal,
};
static_assert(std::size(kErrorKinds) == static_cast<std::size_t>(ErrorKind::kRunInternal) + 1);

// How the run's one [ERR] line shows an error: a fixed message as it stands, with a line feed alone (the
// two messages stations have always matched so); the message, or the detailed form, ended by CR LF.
enum class ErrorForm { kFixed, kMessage, kDetailed };

// Whether the request can have reached the service when the run failed: what a station must know before
// it repeats a call that changes the unit's state. With -e, anything but kNo ends the run with status 3.
enum class Sent { kNo, kMaybe, kYes };

// A kind's row of the table. The label is what the detailed form shows ("vantrel.LookupError"); stations
// read labels, so a kind's label never changes. Sent is the kind's own answer; an exchange's kMaybe is
// narrowed by how far the call got.
struct KindDescription {
    std::string_view label;
    ErrorForm form;
    Sent sent;
};
[[nodiscard]] KindDescription Describe(ErrorKind kind);
[[nodiscard]] inline std::string_view Label(ErrorKind kind) { return Describe(kind).label; }

struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::kRunInternal;  // its label and form are the kind's
    std::string message;                       // default text form (%v)
    // Text fields of the detailed form, in the order shown.
    std::vector<std::pair<std::string, std::string>> fields;
    // A further error held by reference; the detailed form shows only its label and address.
    std::shared_ptr<const Error> cause;
    Sent sent = Sent::kNo;  // the kind's answer at first; the stage that knows more narrows it
};

// An error of the given kind that is its message (its detailed form shows it as the field Msg).
[[nodiscard]] Error MakeError(std::string message, ErrorKind kind);

// "OPERATION PATH: reason", the path exactly as passed and the system's reason for error_number.
[[nodiscard]] Error SystemError(ErrorKind kind, std::string_view operation, std::string_view path, int error_number);
// The same for the result file: an "open" is its preparation before the call (kResultOpen), any other
// operation its storing after the call (kResultStore).
[[nodiscard]] Error SystemError(std::string_view operation, std::string_view path, int error_number);

// The detailed source-like form (%#v) of an error record.
[[nodiscard]] std::string DetailedForm(const Error& error);

// The message of the run's one [ERR] line: the tag and the error in its kind's form, with its line end.
[[nodiscard]] std::string ErrorLine(const Error& error);

}  // namespace vantrel
