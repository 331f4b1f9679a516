/*
 * Gives the argument and result maps their detailed debug form, the same for both: a label, then
 * braces around every entry as quoted name, colon, quoted value, listed by name in byte order
 * whatever order the map itself keeps.
 */
#include "Sets.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "Text.h"

namespace vantrel {

namespace {

template <typename Map>
std::string DetailedMapForm(std::string_view label, const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    // Pointers are sorted instead of copied pairs; names are unique keys, so the order is total,
    // and {"b":"2","a":"1"} shows as label{"a":"1", "b":"2"}.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out(label);
    out += "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += Quote(entries[i]->first) + ":" + Quote(entries[i]->second);
    }
    return out + "}";
}

}  // namespace

std::string DetailedForm(const ArgumentSet& arguments) { return DetailedMapForm("vantrel.ArgumentSet", arguments); }
std::string DetailedForm(const ResultSet& results) { return DetailedMapForm("vantrel.ResultSet", results); }

}  // namespace vantrel
