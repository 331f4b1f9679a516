#pragma once
// The error value every stage hands back to the run sequence, the kinds of the run's own errors with their
// one table of labels, and the forms the log shows an error in.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// The kinds of the run's own errors. The HTTP client names its failures itself (http::FailureKind), and
// the service exchange's table gives those their labels.
enum class ErrorKind {
    kPlain,     // told by its message alone: the files, the arguments, the run's own checks
    kExchange,  // the exchange failed before the final reply's headers were in
    kMemory,    // too little memory to interpret the reply
};

// The label of a kind as the detailed form shows it ("vantrel.Error"). Stations read labels: a kind's
// label never changes.
[[nodiscard]] std::string_view Label(ErrorKind kind);

// How the run's one [ERR] line shows an error: a fixed message as it stands, with a line feed alone (the
// two messages stations have always matched so); the message, or the detailed form, ended by CR LF.
enum class ErrorForm { kFixed, kMessage, kDetailed };

// Whether the request can have reached the service when the run failed: what a station must know before
// it repeats a call that changes the unit's state. With -e, anything but kNo ends the run with status 3.
enum class Sent { kNo, kMaybe, kYes };

struct [[nodiscard]] Error {
    std::string_view label;  // from a table of labels, never written out by hand
    std::string message;     // default text form (%v)
    // Text fields of the detailed form, in the order shown.
    std::vector<std::pair<std::string, std::string>> fields;
    // A further error held by reference; the detailed form shows only its label and address.
    std::shared_ptr<const Error> cause;
    ErrorForm form = ErrorForm::kMessage;
    Sent sent = Sent::kNo;
};

// An error of the given kind that is its message (its detailed form shows it as the field Msg).
[[nodiscard]] Error MakeError(std::string message, ErrorKind kind = ErrorKind::kPlain);

// "OPERATION PATH: reason", the path exactly as passed and the system's reason for error_number.
[[nodiscard]] Error SystemError(std::string_view operation, std::string_view path, int error_number);

// The detailed source-like form (%#v) of an error record.
[[nodiscard]] std::string DetailedForm(const Error& error);

// The message of the run's one [ERR] line: the tag and the error in its form, with its line end.
[[nodiscard]] std::string ErrorLine(const Error& error);

}  // namespace vantrel
