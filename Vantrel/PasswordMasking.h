#pragma once
// Passwords kept out of messages: in URLs, in addresses as a person writes them, and in any text that
// may quote one.

#include <string>
#include <string_view>

namespace vantrel::http {

// A URL's text with its password shown as xxxxx, also when the text does not parse as a whole.
[[nodiscard]] std::string MaskPassword(std::string_view text);

// The password of an address as a person writes it (a server option, a proxy variable): in its user
// part, what stands after a "scheme://" and before the last "@", everything after the first ":". Empty
// when there is none. Found by these characters alone, whether or not the address is a valid URL.
[[nodiscard]] std::string_view UserPassword(std::string_view address);

// The address with its password (as UserPassword finds it) shown as xxxxx.
[[nodiscard]] std::string MaskUserPassword(std::string_view address);

// A message with a password hidden: the password, and each piece of it between the characters that end
// a URL's authority ('/', '?', '#'), which a parser may quote on their own.
[[nodiscard]] std::string HidePassword(std::string_view message, std::string_view password);

}  // namespace vantrel::http
