#pragma once
// The comparative tester: every way of matching a pattern, run on the same text and checked against the
// others. The engines are PCRE2, a backtracking engine and the reference, and each of the matcher's
// strategies: the indexed search alone, the suffix-sorting search alone, and the adaptive one, which
// starts indexed and may switch to suffix sorting part-way. A new strategy joins by a row in Engines();
// every text that the tests and the fuzzer give the tester then proves it.

#include <string>
#include <string_view>
#include <vector>

#include "ReplyPatternOracle.h"
#include "match/ReplyMatcher.h"

namespace vantrel::match_testing {

enum class Engine { kPcre2, kIndexed, kSuffixSort, kAdaptive };

inline std::string_view EngineName(Engine engine) {
    switch (engine) {
        case Engine::kPcre2: return "PCRE2";
        case Engine::kIndexed: return "indexed";
        case Engine::kSuffixSort: return "suffix sorting";
        case Engine::kAdaptive: return "adaptive";
    }
    return "?";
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
    std::vector<PatternMatch> matches;
    bool switched = false;               // the matcher ended up sorting suffixes
    bool matched_before_switch = false;  // and found a match before it did
};

class MatcherTester {
public:
    explicit MatcherTester(ReplyPattern pattern) : pattern_(pattern), oracle_(pattern) {}

    // The engines that can answer the pattern, the reference first: the pair pattern has fixed names, and
    // the matcher one way of matching it.
    std::vector<Engine> Engines() const {
        if (pattern_ == ReplyPattern::kPair) return {Engine::kPcre2, Engine::kAdaptive};
        return {Engine::kPcre2, Engine::kIndexed, Engine::kSuffixSort, Engine::kAdaptive};
    }

    // Runs every engine on text (well-formed UTF-8), PCRE2 only if with_pcre2: it is quadratic on long
    // one-line texts. Each engine is compared with the first that ran; the result has a line for each
    // that disagrees, with both sets of matches, and is empty when all agree.
    std::string Compare(std::string_view text, bool with_pcre2 = true) {
        runs_.clear();
        std::string report;
        for (const Engine engine : Engines()) {
            if (engine == Engine::kPcre2 && !with_pcre2) continue;
            runs_.push_back(RunEngine(engine, text));
            const EngineRun &reference = runs_.front(), &run = runs_.back();
            if (run.matches != reference.matches) {
                report += std::string(EngineName(run.engine)) + " found " + Describe(run.matches) + "where " +
                          std::string(EngineName(reference.engine)) + " found " + Describe(reference.matches) + "\n";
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
    EngineRun RunEngine(Engine engine, std::string_view text) const {
        EngineRun run{engine, {}};
        if (engine == Engine::kPcre2) {
            run.matches = oracle_.FindAll(text);
            return run;
        }
        const MatchStrategy strategy = engine == Engine::kIndexed      ? MatchStrategy::kIndexed
                                       : engine == Engine::kSuffixSort ? MatchStrategy::kSuffixSort
                                                                       : MatchStrategy::kAdaptive;
        ReplyMatcher matcher(pattern_, text, strategy);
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
