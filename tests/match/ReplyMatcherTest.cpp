#include "match/ReplyMatcher.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../ReplySamples.h"
#include "MatcherTester.h"
#include "Text.h"

namespace vantrel {
namespace {

using match_testing::Engine;
using match_testing::MatcherTester;

std::size_t EnvironmentCount(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Random small replies of four kinds: a tiny alphabet of markup characters, where odd back-references
// and runs across markup are common; a soup of reply fragments; reply-like element sequences with a few
// random edits; and a short piece of any of these repeated, with edits, so that names and closing names
// share long prefixes, as they must for the suffix-sorting search to do more than check a few bytes.
class ReplyGenerator {
public:
    explicit ReplyGenerator(std::uint64_t seed) : random_(seed) {}

    std::string Next() {
        switch (Pick(4)) {
            case 0: return TinyAlphabet();
            case 1: return Soup();
            case 2: return Edited(Structured());
            default: return Repeated();
        }
    }

private:
    std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    template <std::size_t N>
    std::string_view PickOf(const std::string_view (&items)[N]) {
        return items[Pick(N)];
    }

    std::string TinyAlphabet() {
        static constexpr std::string_view kChars[] = {"<",  "<",  "<",        ">",    ">",  ">",   "/",
                                                      "/",  "a",  "a",        "b",    ":",  " ",   "\n",
                                                      "\r", "\t", "\xC2\xA0", "\xFF", "</", "</a>"};
        std::string out;
        for (std::size_t n = Pick(40); n > 0; --n) out += PickOf(kChars);
        return out;
    }

    std::string Soup() {
        static constexpr std::string_view kTokens[] = {"<",
                                                       ">",
                                                       "/",
                                                       "</",
                                                       ":",
                                                       "=",
                                                       " ",
                                                       "\r",
                                                       "\n",
                                                       "\t",
                                                       "\r\n",
                                                       " xmlns=",
                                                       "xmlns=",
                                                       "\"u\"",
                                                       "<a>",
                                                       "</a>",
                                                       "<A ",
                                                       "a",
                                                       "A",
                                                       "x",
                                                       "y",
                                                       "<InfoName>",
                                                       "</InfoName>",
                                                       "<InfoValue>",
                                                       "</InfoValue>",
                                                       "InfoName",
                                                       "Result",
                                                       "result",
                                                       "faultstring",
                                                       "CompleteResult",
                                                       "GetKeyInfoFromViewResult",
                                                       "&amp;",
                                                       "&lt;",
                                                       "&#65;",
                                                       "&#x80;",
                                                       "&not",
                                                       "&",
                                                       "\xC3\xA9",
                                                       "\xC2\xA0",
                                                       "\xE3\x80\x80",
                                                       "\xE2\x80\xA8",
                                                       "\xC2\x85",
                                                       "\xFF",
                                                       "\xE2\x82",
                                                       "\xC0\xAF",
                                                       "\xED\xA0\x80",
                                                       "\xEF\xBB\xBF",
                                                       "soap:",
                                                       "<a:b>",
                                                       "</a:b>"};
        std::string out;
        for (std::size_t n = Pick(24); n > 0; --n) out += PickOf(kTokens);
        return out;
    }

    std::string Structured() {
        static constexpr std::string_view kNames[] = {"a",
                                                      "A",
                                                      "Result",
                                                      "result",
                                                      "faultstring",
                                                      "CompleteResult",
                                                      "a:b",
                                                      "x>y",
                                                      "Info",
                                                      "\xC3\xA9",
                                                      "LongNameLongNameLongNameLongNameLongName"};
        static constexpr std::string_view kTexts[] = {"v", "OK", "x &lt; y", "a b", "1\r\n2", "\xC2\xA0", "&amp;", ""};
        static constexpr std::string_view kGaps[] = {"", "", "\n", "\r\n  ", " ", "\t"};
        std::string out;
        for (std::size_t n = 1 + Pick(6); n > 0; --n) {
            const std::string name(PickOf(kNames)), text(PickOf(kTexts));
            switch (Pick(5)) {
                case 0: out += "<" + name + ">" + text + "</" + name + ">"; break;
                case 1: out += "<" + name + " xmlns=\"u\">" + text + "</" + name + ">"; break;
                case 2:
                    out += "<InfoName>" + text + "</InfoName>" + std::string(PickOf(kGaps)) + "<InfoValue>" + text +
                           "</InfoValue>";
                    break;
                case 3: out += "<" + name + ">"; break;
                default: out += "</" + name + ">" + text; break;
            }
            out += PickOf(kGaps);
        }
        return out;
    }

    std::string Repeated() {
        std::string unit;
        switch (Pick(3)) {
            case 0: unit = TinyAlphabet().substr(0, 1 + Pick(12)); break;
            case 1: unit = Soup().substr(0, 1 + Pick(24)); break;
            default: unit = Structured().substr(0, 1 + Pick(40)); break;
        }
        std::string out;
        for (std::size_t n = 2 + Pick(60); n > 0 && out.size() < 1500; --n) out += unit;
        return Edited(std::move(out));
    }

    std::string Edited(std::string text) {
        static constexpr std::string_view kEdits[] = {"<", ">", "/", " ", "\n", ":", "a", "\xFF", "\xC2\xA0"};
        for (std::size_t n = Pick(3); n > 0 && !text.empty(); --n) {
            const std::size_t at = Pick(text.size());
            switch (Pick(3)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, PickOf(kEdits)); break;
                default: text.replace(at, 1, PickOf(kEdits)); break;
            }
        }
        return text;
    }

    std::mt19937_64 random_;
};

// Every strategy must find exactly the matches, with exactly the groups, that a backtracking engine
// finds. VANTREL_DIFFERENTIAL_REPLIES raises the count (and VANTREL_DIFFERENTIAL_SEED changes the replies);
// VANTREL_MATCHER_ENGINES narrows the engines.
TEST(ReplyMatcherTest, AgreesWithABacktrackingEngine) {
    const std::size_t count = EnvironmentCount("VANTREL_DIFFERENTIAL_REPLIES", 10000);
    const std::uint64_t seed = EnvironmentCount("VANTREL_DIFFERENTIAL_SEED", 20240601);
    const auto engines = match_testing::EnginesFromEnvironment();
    ASSERT_TRUE(engines) << "VANTREL_MATCHER_ENGINES names fewer than two engines, or one that does not exist";
    MatcherTester testers[] = {MatcherTester(ReplyPattern::kLeaf, *engines),
                               MatcherTester(ReplyPattern::kVerdict, *engines),
                               MatcherTester(ReplyPattern::kPair, *engines)};
    ReplyGenerator generator(seed);
    std::size_t mismatches = 0, matches = 0;
    for (std::size_t i = 0; i < count && mismatches < 5; ++i) {
        const std::string reply = generator.Next();
        const std::string text = SanitizeUtf8(reply);
        for (std::size_t p = 0; p < std::size(testers); ++p) {
            const std::string disagreements = testers[p].Compare(text);
            if (const match_testing::EngineRun* reference = testers[p].Reference())
                matches += reference->matches.size();
            if (!disagreements.empty()) {
                ++mismatches;
                ADD_FAILURE() << "pattern " << p << " on " << Quote(reply) << "\n" << disagreements;
            }
        }
    }
    std::printf("%zu random replies (seed %llu), %zu matches, %zu mismatches\n", count,
                static_cast<unsigned long long>(seed), matches, mismatches);
}

// Every small reply over the pieces the markup reads, each pattern with its own: the brackets, a name's
// byte, a whole closing tag, and what ends a name (for the leaf pattern a line feed, which also ends the
// namespace part, and the namespace part; for the verdict pattern ':'), or the pair pattern's four tags
// and a value. Strategies that agree on random replies can still differ on one short arrangement that
// random replies seldom make. VANTREL_EXHAUSTIVE_PIECES sets the length (each piece more multiplies the
// count by six or seven); VANTREL_MATCHER_ENGINES narrows the engines.
void ExpectAgreementOnEverySmallReply(ReplyPattern pattern, const std::vector<std::string_view>& pieces,
                                      std::size_t max_pieces) {
    max_pieces = EnvironmentCount("VANTREL_EXHAUSTIVE_PIECES", max_pieces);
    const auto engines = match_testing::EnginesFromEnvironment();
    ASSERT_TRUE(engines) << "VANTREL_MATCHER_ENGINES names fewer than two engines, or one that does not exist";
    MatcherTester tester(pattern, *engines);
    std::size_t texts = 0, matched = 0, mismatches = 0;
    match_testing::ForEachText(pieces, max_pieces, [&](std::string_view text) {
        ++texts;
        if (mismatches >= 5) return;
        const std::string disagreements = tester.Compare(text);
        if (const match_testing::EngineRun* reference = tester.Reference()) matched += !reference->matches.empty();
        if (!disagreements.empty()) {
            ++mismatches;
            ADD_FAILURE() << "on " << Quote(text) << "\n" << disagreements;
        }
    });
    std::printf("%zu texts of up to %zu pieces, %zu with a match\n", texts, max_pieces, matched);
}

TEST(ReplyMatcherTest, AgreesOnEverySmallLeafReply) {
    ExpectAgreementOnEverySmallReply(ReplyPattern::kLeaf, {"<", "a", ">", "</", "</a>", "\n", " xmlns="}, 6);
}

TEST(ReplyMatcherTest, AgreesOnEverySmallVerdictReply) {
    ExpectAgreementOnEverySmallReply(ReplyPattern::kVerdict, {"<", "a", ">", "</", "</a>", ":"}, 6);
}

TEST(ReplyMatcherTest, AgreesOnEverySmallPairReply) {
    ExpectAgreementOnEverySmallReply(ReplyPattern::kPair,
                                     {"<InfoName>", "</InfoName>", "<InfoValue>", "</InfoValue>", "v", " "}, 7);
}

// The enumeration gives each text once, by length and then in the alphabet's order.
TEST(ReplyMatcherTest, SmallRepliesComeOnceEachInOrder) {
    const std::vector<std::string_view> alphabet = {"a", "<b"};
    std::vector<std::string> texts;
    match_testing::ForEachText(alphabet, 2, [&](std::string_view text) { texts.emplace_back(text); });
    EXPECT_EQ(texts, (std::vector<std::string>{"", "a", "<b", "aa", "a<b", "<ba", "<b<b"}));
    std::size_t count = 0;
    match_testing::ForEachText(alphabet, 0, [&](std::string_view) { ++count; });
    EXPECT_EQ(count, 1U);
}

// An engine filter names engines by key, in any order; a wrong key or a single engine is refused.
TEST(ReplyMatcherTest, EngineFilterNamesTheEnginesToRun) {
    struct Case {
        std::string_view filter;
        std::optional<std::vector<Engine>> engines;
    };
    const Case cases[] = {
        {"", std::vector{Engine::kPcre2, Engine::kIndexed, Engine::kSuffixSort, Engine::kAdaptive}},
        {"adaptive,pcre2", std::vector{Engine::kPcre2, Engine::kAdaptive}},
        {"suffix-sort,indexed,suffix-sort", std::vector{Engine::kIndexed, Engine::kSuffixSort}},
        {"indexed", std::nullopt},
        {"pcre2,suffix sorting", std::nullopt},
        {"pcre2,", std::nullopt},
        {"PCRE2,indexed", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(match_testing::ParseEngineFilter(c.filter), c.engines) << c.filter;
    // The filtered tester runs only those, the first as the reference.
    MatcherTester tester(ReplyPattern::kLeaf, {Engine::kSuffixSort, Engine::kAdaptive});
    EXPECT_EQ(tester.Compare("<a>x</a>"), "");
    ASSERT_NE(tester.Reference(), nullptr);
    EXPECT_EQ(tester.Reference()->engine, Engine::kSuffixSort);
    EXPECT_EQ(tester.Run(Engine::kPcre2), nullptr);
    EXPECT_EQ(tester.Reference()->matches.size(), 1U);
}

// Long texts built to make the indexed search slow: the adaptive search must hand over to suffix sorting
// part-way and still find what the other two strategies find, and what PCRE2 finds where it is quick
// enough to ask.
TEST(ReplyMatcherTest, HostileRepliesGiveTheSameMatchesAnyWay) {
    using samples::Hostile;
    enum Path { kAny, kIndexedOnly, kSwitches };  // kSwitches: hostile enough to need suffix sorting
    struct Case {
        std::string name;
        std::string text;
        Path leaf, verdict;
    };
    const std::string prefix = samples::LeafReply(4000, true), suffix = samples::KeyInfoReply(4000);
    const auto hostile = [](Hostile kind, std::size_t size) { return samples::HostileText(kind, size, 6); };
    std::vector<Case> cases = {
        {"periodic", prefix + hostile(Hostile::kPeriodic, 12000) + suffix, kSwitches, kSwitches},
        {"reopened", prefix + hostile(Hostile::kReopened, 12000) + suffix, kSwitches, kSwitches},
        {"random", prefix + hostile(Hostile::kRandom, 12000) + suffix, kAny, kAny},
        {"nested", prefix + hostile(Hostile::kNested, 12000) + suffix, kIndexedOnly, kIndexedOnly},
        // Namespace queries find their closers through an index of their own; one that fits, before and
        // after the search has switched.
        {"namespaces",
         prefix + hostile(Hostile::kNamespaces, 12000) + "<b xmlns=>x</b>" + hostile(Hostile::kNamespaces, 6000) +
             suffix,
         kIndexedOnly, kAny},
        {"namespaces after a switch",
         prefix + hostile(Hostile::kPeriodic, 6000) + hostile(Hostile::kNamespaces, 12000) + "<b xmlns=>x</b>" +
             hostile(Hostile::kNamespaces, 6000) + suffix,
         kSwitches, kSwitches},
        {"realistic one line", samples::LeafReply(40000, true), kIndexedOnly, kIndexedOnly},
        {"realistic indented", samples::LeafReply(40000, false), kIndexedOnly, kIndexedOnly},
        {"key information", samples::KeyInfoReply(40000), kIndexedOnly, kIndexedOnly},
    };
    for (const Hostile kind :
         {Hostile::kRandom, Hostile::kPeriodic, Hostile::kReopened, Hostile::kNested, Hostile::kNamespaces}) {
        cases.push_back(
            {"small " + std::to_string(static_cast<int>(kind)), samples::HostileText(kind, 3000, 5), kAny, kAny});
    }
    // Shapes where names and closing names share long prefixes, so that the suffix-sorting search cannot
    // answer most starts directly: from the first byte on, at a few sizes, the small ones checked
    // against PCRE2 too.
    const auto repeat = [](const std::string& unit, std::size_t size) {
        std::string text;
        while (text.size() < size) text += unit;
        return text;
    };
    const std::string lts(40, '<'), name(40, 'n'), longer(100, 'n'), text(100, 't');
    const auto staircase = [&](std::size_t size) {
        std::string steps;
        for (std::size_t m = 1; steps.size() < size; ++m) steps += "x</" + std::string(m % 50, '<') + ">";
        return steps;
    };
    // Namespace queries whose closing names of every length come later, on the same line or not.
    const auto namespace_staircase = [&](std::size_t size, std::string_view line_end) {
        std::string steps;
        for (std::size_t m = 1; steps.size() < size; ++m) {
            steps +=
                std::string(m % 60, '<') + "a xmlns=>x</" + std::string(m * 7 % 60, '<') + "a>" + std::string(line_end);
        }
        return steps;
    };
    for (const std::size_t size : {std::size_t{3000}, std::size_t{12000}}) {
        const std::string at = " at " + std::to_string(size);
        cases.push_back({"long names" + at, repeat("<" + name + ">t</" + name + ">", size), kAny, kAny});
        cases.push_back({"longer names" + at, repeat("<" + longer + ">t</" + longer + ">", size), kAny, kAny});
        cases.push_back({"long name reopened" + at, "<" + name + ">" + repeat("y</" + name + ">", size), kAny, kAny});
        cases.push_back({"runs of starts" + at, repeat(lts + ">x</", size), kAny, kAny});
        cases.push_back({"staircase" + at, staircase(size), kAny, kAny});
        cases.push_back({"namespace staircase" + at, namespace_staircase(size, ""), kAny, kAny});
        cases.push_back({"namespace staircase over lines" + at, namespace_staircase(size, "\n"), kAny, kAny});
        // The closing name is the name of the run's first start.
        const std::string closing = "</" + lts.substr(1) + "a>";
        cases.push_back({"namespace runs" + at, repeat(lts + "a xmlns=>x" + closing, size), kAny, kAny});
        cases.push_back({"namespace runs over lines" + at,
                         repeat(lts + "a xmlns=>x" + closing + "\n" + lts + "a>", size), kAny, kAny});
        cases.push_back(
            {"namespace runs with long texts" + at, repeat(lts + "a xmlns=>" + text + closing, size), kAny, kAny});
    }
    for (const ReplyPattern pattern : {ReplyPattern::kLeaf, ReplyPattern::kVerdict}) {
        MatcherTester tester(pattern);
        for (const auto& c : cases) {
            EXPECT_EQ(tester.Compare(c.text, c.text.size() < 10000), "") << c.name;
            const match_testing::EngineRun& adaptive = *tester.Run(Engine::kAdaptive);
            const Path path = pattern == ReplyPattern::kLeaf ? c.leaf : c.verdict;
            if (path != kAny) {
                EXPECT_EQ(adaptive.switched, path == kSwitches) << c.name;
            }
            if (path == kSwitches) {
                EXPECT_TRUE(adaptive.matched_before_switch) << c.name << ": no match before the switch";
            }
        }
    }
}

// Offsets are 32-bit and the suffix sort needs one more index than the text has bytes: a longer text is
// refused before anything is read. A mapping of zero pages stands in for the text, taking no memory.
TEST(ReplyMatcherTest, RefusesTextsTooLongForItsOffsets) {
    const std::size_t size = ReplyMatcher::kMaxTextSize + 1;
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const std::string_view text(static_cast<const char*>(pages), size);
    for (const ReplyPattern pattern : {ReplyPattern::kLeaf, ReplyPattern::kVerdict, ReplyPattern::kPair}) {
        EXPECT_THROW(ReplyMatcher(pattern, text), std::length_error);
        EXPECT_NO_THROW(ReplyMatcher(pattern, text.substr(0, size - 1)));
    }
    munmap(pages, size);
}

}  // namespace
}  // namespace vantrel
