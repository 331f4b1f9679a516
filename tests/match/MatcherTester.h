#pragma once
// The comparative tester: every way of matching a pattern, run on the same text and checked against the
// others. The engines are PCRE2, a backtracking engine and the reference, and each of the matcher's
// strategies: the indexed search alone, the suffix-sorting search alone, and the adaptive one, which
// starts indexed and may switch to suffix sorting part-way. A new strategy joins by a row in kEngines;
// every text that the tests and the fuzzer give the tester then proves it.

#include <string>
#include <string_view>
#include <vector>

#include "ReplyPatternOracle.h"
#include "match/ReplyMatcher.h"

namespace vantrel::match_testing {

enum class Engine { kPcre2, kIndexed, kSuffixSort, kAdaptive };

// The engines, the reference first; each of the matcher's with the strategy it runs.
struct EngineRow {
    Engine engine;
    std::string_view name;
    MatchStrategy strategy;  // not for PCRE2
};
inline constexpr EngineRow kEngines[] = {
    {Engine::kPcre2, "PCRE2", MatchStrategy::kAdaptive},
    {Engine::kIndexed, "indexed", MatchStrategy::kIndexed},
    {Engine::kSuffixSort, "suffix sorting", MatchStrategy::kSuffixSort},
    {Engine::kAdaptive, "adaptive", MatchStrategy::kAdaptive},
};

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
    explicit MatcherTester(ReplyPattern pattern) : pattern_(pattern), oracle_(pattern) {}

    // The engines that can answer the pattern. The pair pattern has fixed names: the matcher has one way
    // of matching it, whatever the strategy.
    std::vector<EngineRow> Engines() const {
        std::vector<EngineRow> rows;
        for (const EngineRow& row : kEngines) {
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
    std::vector<EngineRun> runs_;
};

}  // namespace vantrel::match_testing
