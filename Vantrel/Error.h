#pragma once
// The error value every stage hands back to the run sequence, and its two printed forms.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

struct Error {
    std::string label;    // type label shown by the detailed form
    std::string message;  // default text form (%v)
    // Text fields of the detailed form, in the order shown.
    std::vector<std::pair<std::string, std::string>> fields;
    // A further error held by reference; the detailed form shows only its label and address.
    std::shared_ptr<const Error> cause;
};

// A plain error that is just its message.
Error MakeError(std::string message);

// "OPERATION PATH: reason", the path exactly as passed and the system's reason for error_number.
Error SystemError(std::string_view operation, std::string_view path, int error_number);

// The detailed source-like form (%#v) of an error record.
std::string DetailedForm(const Error& error);

}  // namespace vantrel
