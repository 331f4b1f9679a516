// Feeds arbitrary bytes to both reply parsers and to the character-reference decoder, and checks that
// the matcher's strategies agree on every match and that each match really is one, on the input and on
// the input three times over, where names and closing names share the long prefixes that make the
// suffix-sorting search do more than check a few bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ReplyParsers.h"
#include "Text.h"
#include "match/ReplyMatcher.h"

namespace {

using vantrel::MatchStrategy;
using vantrel::PatternMatch;
using vantrel::ReplyMatcher;
using vantrel::ReplyPattern;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::vector<PatternMatch> All(ReplyPattern pattern, std::string_view text, MatchStrategy strategy) {
    std::vector<PatternMatch> matches;
    ReplyMatcher matcher(pattern, text, strategy);
    while (auto m = matcher.Next()) matches.push_back(*m);
    return matches;
}

// A name, its closing tag and the text between as the pattern has them; the match order is the
// strategies' business.
void CheckShape(std::string_view text, const PatternMatch& m, std::size_t text_group, std::size_t previous_end) {
    const auto name = m.groups[0], body = m.groups[text_group];
    Check(m.begin >= previous_end && m.end <= text.size() && text[m.begin] == '<');
    Check(name.begin == m.begin + 1 && name.end > name.begin && body.end > body.begin);
    Check(text.substr(body.begin, body.end - body.begin).find_first_of("<>") == std::string_view::npos);
    const std::string_view closing = text.substr(body.end, m.end - body.end);
    Check(closing == "</" + std::string(text.substr(name.begin, name.end - name.begin)) + ">");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)vantrel::ParseWebServiceResult(input, "Complete");
    (void)vantrel::ParseInfoNameValues(input, "GetKeyInfoFromView");

    const std::string decoded = vantrel::DecodeCharacterReferences(input);
    if (input.find('&') == std::string_view::npos) Check(decoded == input);

    const std::string text = vantrel::SanitizeUtf8(input);
    Check(vantrel::IsWellFormedUtf8(text));
    Check(vantrel::IsWellFormedUtf8(vantrel::DecodeCharacterReferences(text)));
    for (const std::string& matched : {text, text + text + text}) {
        for (const ReplyPattern pattern : {ReplyPattern::kLeaf, ReplyPattern::kVerdict}) {
            const auto indexed = All(pattern, matched, MatchStrategy::kIndexed);
            Check(All(pattern, matched, MatchStrategy::kSuffixSort) == indexed);
            Check(All(pattern, matched, MatchStrategy::kAdaptive) == indexed);
            std::size_t end = 0;
            for (const auto& m : indexed) {
                CheckShape(matched, m, pattern == ReplyPattern::kLeaf ? 2 : 1, end);
                end = m.end;
            }
        }
    }
    std::size_t end = 0;
    for (const auto& m : All(ReplyPattern::kPair, text, MatchStrategy::kAdaptive)) {
        Check(m.begin >= end && text.substr(m.begin).starts_with("<InfoName>") &&
              text.substr(0, m.end).ends_with("</InfoValue>"));
        end = m.end;
    }
    return 0;
}
