/*
 * Masks or hides passwords by searching for characters alone, without parsing, so it also works on
 * text that is not a valid URL. MaskPassword confines its search to the authority, which runs from
 * "://" to the first '/', '?' or '#'. UserPassword searches for the last '@' anywhere in the text
 * and, when there is no "://", starts from the beginning. MaskUserPassword splices "xxxxx" in
 * where UserPassword's view points. HidePassword works on free text and needs the password itself.
 */
#include "PasswordMasking.h"

#include <algorithm>

#include "Text.h"

namespace vantrel::http {

std::string MaskPassword(std::string_view text) {
    const std::size_t start = text.find("://");
    if (start == std::string_view::npos) return std::string(text);
    const std::size_t authority = start + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(text);
    const std::size_t colon = text.find(':', authority);
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

std::string_view UserPassword(std::string_view address) {
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at < start) return {};
    const std::size_t colon = address.find(':', start);
    if (colon == std::string_view::npos || colon > at) return {};
    return address.substr(colon + 1, at - colon - 1);
}

std::string MaskUserPassword(std::string_view address) {
    const std::string_view password = UserPassword(address);
    if (password.empty()) return std::string(address);
    // The password is a view into address, so its offset is found by subtracting the two pointers.
    const std::size_t begin = static_cast<std::size_t>(password.data() - address.data());
    return Concat({address.substr(0, begin), "xxxxx", address.substr(begin + password.size())});
}

std::string HidePassword(std::string_view message, std::string_view password) {
    std::string out(message);
    if (password.empty()) return out;
    const auto hide = [&out](std::string_view secret) {
        // The search resumes just past the "xxxxx" it inserted, so the mask itself is never
        // searched again.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 5))
            out.replace(at, secret.size(), "xxxxx");
    };
    hide(password);
    // For "a/b?c", the pieces "a", "b" and "c" are each hidden. A password with no such separator
    // is skipped here, because it was already hidden whole.
    for (std::string_view rest = password; !rest.empty();) {
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        if (end > 0 && end < password.size()) hide(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

}  // namespace vantrel::http
