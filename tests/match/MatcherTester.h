#pragma once
// The comparative tester: every way of matching a pattern, run on the same text and checked against the
// others. The engines are PCRE2, a backtracking engine and the reference, and each of the matcher's
// strategies: the indexed search alone, the suffix-sorting search alone, and the adaptive one, which
// starts indexed and may switch to suffix sorting part-way. A new strategy joins by a row in kEngines;
// every text that the tests and the fuzzer give the tester then proves it.
//
// Besides the texts the tests choose, ForEachText gives every text up to a length over a small alphabet
// of the pieces the markup reads (the exhaustive run), and a run can be narrowed to some engines by name
// (VANTREL_MATCHER_ENGINES="pcre2,suffix-sort"), to chase a fault in one of them.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ReplyPatternOracle.h"
#include "match/ReplyMatcher.h"

namespace vantrel::match_testing {

enum class Engine { kPcre2, kIndexed, kSuffixSort, kAdaptive };

// The engines, the reference first; each of the matcher's with the strategy it runs.
struct EngineRow {
    Engine engine;
    std::string_view name;
    std::string_view key;    // its name in an engine filter
    MatchStrategy strategy;  // not for PCRE2
};
inline constexpr EngineRow kEngines[] = {
    {Engine::kPcre2, "PCRE2", "pcre2", MatchStrategy::kAdaptive},
    {Engine::kIndexed, "indexed", "indexed", MatchStrategy::kIndexed},
    {Engine::kSuffixSort, "suffix sorting", "suffix-sort", MatchStrategy::kSuffixSort},
    {Engine::kAdaptive, "adaptive", "adaptive", MatchStrategy::kAdaptive},
};

// The engines a filter names, keys separated by commas ("indexed,adaptive"), in kEngines' order; every
// engine for an empty filter. Nothing for a key no engine has, or for fewer than two engines, which
// leave nothing to compare.
inline std::optional<std::vector<Engine>> ParseEngineFilter(std::string_view filter) {
    std::vector<bool> named(std::size(kEngines), filter.empty());
    while (!filter.empty()) {
        const std::size_t comma = filter.find(',');
        const std::string_view key = filter.substr(0, comma);
        filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
        std::size_t row = 0;
        while (row < std::size(kEngines) && kEngines[row].key != key) ++row;
        if (row == std::size(kEngines)) return std::nullopt;
        named[row] = true;
    }
    std::vector<Engine> engines;
    for (std::size_t row = 0; row < std::size(kEngines); ++row) {
        if (named[row]) engines.push_back(kEngines[row].engine);
    }
    if (engines.size() < 2) return std::nullopt;
    return engines;
}

// The filter VANTREL_MATCHER_ENGINES gives (every engine when it is unset), or nothing if it is wrong.
inline std::optional<std::vector<Engine>> EnginesFromEnvironment() {
    const char* filter = std::getenv("VANTREL_MATCHER_ENGINES");
    return ParseEngineFilter(filter ? filter : "");
}

// Calls visit(text) for every text of up to max_pieces pieces of alphabet, the empty one first, then by
// length, each length in the alphabet's order: an alphabet of a pieces gives 1 + a + a^2 + ... texts.
template <typename Visit>
void ForEachText(std::span<const std::string_view> alphabet, std::size_t max_pieces, Visit visit) {
    std::vector<std::size_t> digits;  // the pieces of the text, as indexes into alphabet
    std::string text;
    for (;;) {
        visit(std::string_view(text));
        // The next text: count up in base a, growing by a piece when every digit has rolled over.
        std::size_t d = digits.size();
        while (d > 0 && digits[d - 1] + 1 == alphabet.size()) --d;
        if (d == 0) {
            if (digits.size() == max_pieces || alphabet.empty()) return;
            digits.assign(digits.size() + 1, 0);
        } else {
            ++digits[d - 1];
            for (std::size_t i = d; i < digits.size(); ++i) digits[i] = 0;
        }
        text.clear();
        for (const std::size_t digit : digits) text += alphabet[digit];
    }
}

// Matches as "[begin,end) g0 g1 g2; ..." with "-" for a group that took no part.
inline std::string Describe(const std::vector<PatternMatch>& matches) {
    std::string out;
    for (const auto& m : matches) {
        out += "[" + std::to_string(m.begin) + "," + std::to_string(m.end) + ")";
        for (const auto& g : m.groups) {
            out +=
                g.begin == std::string_view::npos ? " -" : " " + std::to_string(g.begin) + ":" + std::to_string(g.end);
        }
        out += "; ";
    }
    return out;
}

// What one engine found in a text.
struct EngineRun {
    Engine engine;
    std::string_view name;
    std::vector<PatternMatch> matches;
    bool switched = false;               // the matcher ended up sorting suffixes
    bool matched_before_switch = false;  // and found a match before it did
};

class MatcherTester {
public:
    // Runs the engines allowed (every one unless a filter narrows them).
    explicit MatcherTester(ReplyPattern pattern, std::vector<Engine> allowed = {})
        : pattern_(pattern), oracle_(pattern), allowed_(std::move(allowed)) {}

    // The engines allowed that can answer the pattern. The pair pattern has fixed names: the matcher has
    // one way of matching it, whatever the strategy.
    std::vector<EngineRow> Engines() const {
        std::vector<EngineRow> rows;
        for (const EngineRow& row : kEngines) {
            if (!allowed_.empty() && std::find(allowed_.begin(), allowed_.end(), row.engine) == allowed_.end())
                continue;
            if (pattern_ != ReplyPattern::kPair || row.engine == Engine::kPcre2 || row.engine == Engine::kAdaptive)
                rows.push_back(row);
        }
        return rows;
    }

    // Runs every engine on text (well-formed UTF-8), PCRE2 only if with_pcre2: it is quadratic on long
    // one-line texts. Each engine is compared with the first that ran; the result has a line for each
    // that disagrees, with both sets of matches, and is empty when all agree.
    std::string Compare(std::string_view text, bool with_pcre2 = true) {
        runs_.clear();
        std::string report;
        for (const EngineRow& row : Engines()) {
            if (row.engine == Engine::kPcre2 && !with_pcre2) continue;
            runs_.push_back(RunEngine(row, text));
            const EngineRun &reference = runs_.front(), &run = runs_.back();
            if (run.matches != reference.matches) {
                report += std::string(run.name) + " found " + Describe(run.matches) + "where " +
                          std::string(reference.name) + " found " + Describe(reference.matches) + "\n";
            }
        }
        return report;
    }

    // What the first engine that ran found in the last Compare, the one the others were held against, or
    // nullptr if none ran.
    const EngineRun* Reference() const { return runs_.empty() ? nullptr : &runs_.front(); }

    // What an engine found in the last Compare, or nullptr if it did not run.
    const EngineRun* Run(Engine engine) const {
        for (const EngineRun& run : runs_) {
            if (run.engine == engine) return &run;
        }
        return nullptr;
    }

private:
    EngineRun RunEngine(const EngineRow& row, std::string_view text) const {
        EngineRun run{row.engine, row.name, {}};
        if (row.engine == Engine::kPcre2) {
            run.matches = oracle_.FindAll(text);
            return run;
        }
        ReplyMatcher matcher(pattern_, text, row.strategy);
        while (const auto m = matcher.Next()) {
            run.matches.push_back(*m);
            run.matched_before_switch |= !matcher.UsesSuffixSort();
        }
        run.switched = matcher.UsesSuffixSort();
        return run;
    }

    ReplyPattern pattern_;
    OraclePattern oracle_;
    std::vector<Engine> allowed_;  // empty: every engine
    std::vector<EngineRun> runs_;
};

}  // namespace vantrel::match_testing
