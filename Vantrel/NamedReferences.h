#pragma once
// The HTML standard's named character references. Generated table; see tools/gen_named_references.py.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel {

// The name is kept as a place in one string of all names rather than as a pointer, so that the table
// needs no relocation when the program is loaded (tools/gen_named_references.py says why).
struct NamedReference {
    std::uint16_t name_offset;
    std::uint8_t name_length;
    char32_t first;
    char32_t second;  // 0 when the reference gives one code point

    // As listed: with its ';', or without it for the legacy forms.
    std::string_view name() const;
};

// Length of the longest name, ';' included, and of the longest name listed without ';'.
inline constexpr std::size_t kLongestReferenceName = 32;
inline constexpr std::size_t kLongestLegacyReferenceName = 6;

// The whole table, sorted by name in byte order.
std::span<const NamedReference> NamedReferences();

// The entry spelled exactly name (';' included when it has one), or null.
const NamedReference* FindNamedReference(std::string_view name);

}  // namespace vantrel
