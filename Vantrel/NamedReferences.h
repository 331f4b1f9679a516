#pragma once
// The HTML standard's named character references. Generated table; see tools/gen_named_references.py.

#include <cstddef>
#include <span>
#include <string_view>

namespace vantrel {

struct NamedReference {
    std::string_view name;  // as listed: with its ';', or without it for the legacy forms
    char32_t first;
    char32_t second;  // 0 when the reference gives one code point
};

// Length of the longest name, ';' included, and of the longest name listed without ';'.
inline constexpr std::size_t kLongestReferenceName = 32;
inline constexpr std::size_t kLongestLegacyReferenceName = 6;

// The whole table, sorted by name in byte order.
std::span<const NamedReference> NamedReferences();

// The entry spelled exactly name (';' included when it has one), or null.
const NamedReference* FindNamedReference(std::string_view name);

}  // namespace vantrel
