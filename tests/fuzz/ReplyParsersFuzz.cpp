// Feeds arbitrary bytes to both reply parsers and to the character-reference decoder, and puts every
// way of matching each pattern through the comparative tester: on the input, every strategy against
// PCRE2; on the input three times over, where names and closing names share the long prefixes that make
// the suffix-sorting search do more than check a few bytes, the strategies against each other (PCRE2 is
// quadratic there), and each match checked to really be one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../match/MatcherTester.h"
#include "ReplyParsers.h"
#include "Text.h"
#include "match/ReplyMatcher.h"

namespace {

using vantrel::PatternMatch;
using vantrel::ReplyPattern;
using vantrel::match_testing::Engine;
using vantrel::match_testing::MatcherTester;

void Check(bool condition) {
    if (!condition) std::abort();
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

void CheckNames(MatcherTester& tester, ReplyPattern pattern, std::string_view text, bool with_pcre2) {
    Check(tester.Compare(text, with_pcre2).empty());
    std::size_t end = 0;
    for (const auto& m : tester.Run(Engine::kIndexed)->matches) {
        CheckShape(text, m, pattern == ReplyPattern::kLeaf ? 2 : 1, end);
        end = m.end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MatcherTester leaf(ReplyPattern::kLeaf), verdict(ReplyPattern::kVerdict), pair(ReplyPattern::kPair);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)vantrel::ParseWebServiceResult(input, "Complete");
    (void)vantrel::ParseInfoNameValues(input, "GetKeyInfoFromView");

    const std::string decoded = vantrel::DecodeCharacterReferences(input);
    if (input.find('&') == std::string_view::npos) Check(decoded == input);

    const std::string text = vantrel::SanitizeUtf8(input);
    Check(vantrel::IsWellFormedUtf8(text) && vantrel::IsWellFormedUtf8(input) == (text == input));
    Check(vantrel::IsWellFormedUtf8(vantrel::DecodeCharacterReferences(text)));
    const std::string tripled = text + text + text;
    CheckNames(leaf, ReplyPattern::kLeaf, text, true);
    CheckNames(leaf, ReplyPattern::kLeaf, tripled, false);
    CheckNames(verdict, ReplyPattern::kVerdict, text, true);
    CheckNames(verdict, ReplyPattern::kVerdict, tripled, false);
    Check(pair.Compare(text).empty());
    return 0;
}
