// Both reply parsers against the same parsers built on PCRE2 (JIT, no limits), on realistic replies and
// on hostile texts. Each run also reports the heap the parse needed at its peak, beyond the reply text,
// as peak_heap_per_byte of reply. PCRE2 is quadratic on one-line replies: its runs on 1 MB inputs and on
// the hostile texts above 10 KB take minutes to hours and only run with VANTREL_BENCH_SLOW=1.
//
// The matcher alone runs on the worst hostile shapes at the largest reply a station accepts (16 MiB),
// for the leaf and verdict patterns, reporting its own peak working memory as matcher_heap_per_byte and
// whether it had to sort suffixes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "../tests/ReplySamples.h"
#include "../tests/match/ReplyPatternOracle.h"
#include "ReplyParsers.h"
#include "Text.h"
#include "match/ReplyMatcher.h"

namespace {

std::atomic<std::size_t> g_heap{0}, g_peak{0};

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t now = g_heap += malloc_usable_size(p);
    for (std::size_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_heap -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vantrel {
namespace {

bool IsVerdict(std::string_view name, std::string_view fn) {
    return name == "Result" || name == "result" || name == "faultstring" ||
           (name.size() == fn.size() + 6 && name.starts_with(fn) && name.ends_with("Result"));
}

// The same parsers with PCRE2 doing the matching, the patterns prepared on each call as the parsers do.
ResultSet ParseWithPcre2(std::string_view reply, std::string_view fn) {
    const std::string text = SanitizeUtf8(reply);
    ResultSet results;
    for (const auto& m : OraclePattern(ReplyPattern::kLeaf).FindAll(text)) {
        std::string name = DecodeCharacterReferences(
            std::string_view(text).substr(m.groups[0].begin, m.groups[0].end - m.groups[0].begin));
        std::string value = DecodeCharacterReferences(
            std::string_view(text).substr(m.groups[2].begin, m.groups[2].end - m.groups[2].begin));
        results.insert_or_assign(IsVerdict(name, fn) ? "RESULT" : std::move(name), std::move(value));
    }
    return results;
}

ResultSet ParseInfoWithPcre2(std::string_view reply, std::string_view fn) {
    const std::string text = SanitizeUtf8(reply);
    const std::string_view view = text;
    const auto group = [&](const PatternMatch& m, std::size_t g) {
        return view.substr(m.groups[g].begin, m.groups[g].end - m.groups[g].begin);
    };
    ResultSet results;
    for (const auto& m : OraclePattern(ReplyPattern::kVerdict).FindAll(text)) {
        if (IsVerdict(group(m, 0), fn)) results.insert_or_assign("RESULT", std::string(group(m, 1)));
    }
    for (const auto& m : OraclePattern(ReplyPattern::kPair).FindAll(text)) {
        std::string name = DecodeCharacterReferences(group(m, 0));
        if (!Trim(name).empty()) results.insert_or_assign(std::move(name), DecodeCharacterReferences(group(m, 1)));
    }
    return results;
}

// PCRE2 with the pattern compiled once, outside the timing: the fairest case for it on small replies.
ResultSet ParseWithPrecompiledPcre2(std::string_view reply, std::string_view fn) {
    static const OraclePattern leaf(ReplyPattern::kLeaf);
    const std::string text = SanitizeUtf8(reply);
    ResultSet results;
    for (const auto& m : leaf.FindAll(text)) {
        std::string name = DecodeCharacterReferences(
            std::string_view(text).substr(m.groups[0].begin, m.groups[0].end - m.groups[0].begin));
        std::string value = DecodeCharacterReferences(
            std::string_view(text).substr(m.groups[2].begin, m.groups[2].end - m.groups[2].begin));
        results.insert_or_assign(IsVerdict(name, fn) ? "RESULT" : std::move(name), std::move(value));
    }
    return results;
}

using Parser = std::function<ResultSet(std::string_view, std::string_view)>;

// Besides the time: the heap the parse needed at its peak, and the part of it the result set keeps,
// both per byte of reply.
void RunParse(benchmark::State& state, const std::string& reply, const std::string& fn, const Parser& parse) {
    std::size_t entries = 0, peak = 0, kept = 0;
    for (auto _ : state) {
        const std::size_t base = g_heap;
        g_peak = base;
        ResultSet results = parse(reply, fn);
        peak = std::max(peak, g_peak - base);
        kept = g_heap - base;
        entries = results.size();
        benchmark::DoNotOptimize(results);
    }
    const auto per_byte = [&](std::size_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(reply.size());
    };
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_heap_per_byte"] = per_byte(peak);
    state.counters["result_heap_per_byte"] = per_byte(kept);
}

const Parser kOurs = [](std::string_view r, std::string_view f) { return *ParseWebServiceResult(r, f); };
const Parser kOursInfo = [](std::string_view r, std::string_view f) { return *ParseInfoNameValues(r, f); };
const Parser kPcre2 = ParseWithPcre2;
const Parser kPcre2Info = ParseInfoWithPcre2;

struct Input {
    std::string label;
    std::string reply;
    std::string function;
    bool info;        // a GetKeyInfoFromView reply, parsed by both parsers' key-information form
    bool pcre2_slow;  // PCRE2 takes too long to run by default
};

void Register(const Input& input) {
    const bool slow_enabled = std::getenv("VANTREL_BENCH_SLOW") != nullptr;
    const auto add = [&](const std::string& name, const Parser& parse) {
        benchmark::RegisterBenchmark(
            (name + "/" + input.label).c_str(),
            [input, parse](benchmark::State& state) { RunParse(state, input.reply, input.function, parse); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2);
    };
    if (input.info) {
        add("ParseInfoNameValues/ours", kOursInfo);
        if (!input.pcre2_slow || slow_enabled) add("ParseInfoNameValues/pcre2", kPcre2Info);
    }
    add("ParseWebServiceResult/ours", kOurs);
    if (!input.pcre2_slow || slow_enabled) add("ParseWebServiceResult/pcre2", kPcre2);
}

// Texts of a given size that make the matcher sort suffixes, each worst in its own way: the shapes of
// the samples, and shapes where many names share long prefixes with closing names, so that the
// suffix-sorting search must keep them (runs of starts, a staircase of closing names, long names) or
// answer them as namespace queries (the namespace staircase is the slowest and largest found).
std::string Repeat(const std::string& unit, std::size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    return text;
}

std::string WorstText(std::string_view shape, std::size_t size) {
    using samples::Hostile;
    if (shape == "periodic") return samples::HostileText(Hostile::kPeriodic, size);
    if (shape == "reopened") return samples::HostileText(Hostile::kReopened, size);
    if (shape == "random") return samples::HostileText(Hostile::kRandom, size);
    if (shape == "namespaces") return samples::HostileText(Hostile::kNamespaces, size);
    if (shape == "nested_pairs") return Repeat("<a><a>x</a>", size);
    if (shape == "runs_of_starts") return Repeat(std::string(1000, '<') + ">x</", size);
    if (shape == "long_names") return Repeat("<" + std::string(40, 'n') + ">t</" + std::string(40, 'n') + ">", size);
    if (shape == "namespace_runs") return Repeat(std::string(1000, '<') + " xmlns=>x</", size);
    std::string text;
    text.reserve(size + 4096);
    if (shape == "staircase") {  // closing names of every length of '<' up to 300, over and over
        for (std::size_t m = 1; text.size() < size; ++m) text += "x</" + std::string(m % 300, '<') + ">";
        return text;
    }
    // namespace_staircase: the same for namespace queries, all on one line, after a periodic sixteenth
    // that makes the indexed search give up
    text = samples::HostileText(Hostile::kPeriodic, size / 16);
    for (std::size_t m = 1; text.size() < size; ++m) {
        text += std::string(m % 300, '<') + "a xmlns=>x</" + std::string(m * 7 % 300, '<') + "a>";
    }
    return text;
}

void RunMatcher(benchmark::State& state, std::string_view shape, std::size_t size, ReplyPattern pattern) {
    const std::string text = WorstText(shape, size);
    std::size_t matches = 0, peak = 0;
    bool sorted = false;
    for (auto _ : state) {
        const std::size_t base = g_heap;
        g_peak = base;
        ReplyMatcher matcher(pattern, text);
        matches = 0;
        while (matcher.Next()) ++matches;
        sorted = matcher.UsesSuffixSort();
        peak = std::max(peak, g_peak - base);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["suffix_sorted"] = sorted ? 1 : 0;
    state.counters["matcher_heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

int RegisterAll() {
    using samples::Hostile;
    constexpr std::size_t kB = 1000, MB = 1000 * 1000;
    Register({"complete", samples::CompleteReply(), "Complete", false, false});
    benchmark::RegisterBenchmark("ParseWebServiceResult/pcre2_compiled_once/complete",
                                 [](benchmark::State& state) {
                                     (void)ParseWithPrecompiledPcre2("", "");
                                     RunParse(state, samples::CompleteReply(), "Complete", ParseWithPrecompiledPcre2);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
    Register({"leaf_indented_1MB", samples::LeafReply(MB, false), "GetUnitData", false, false});
    Register({"leaf_one_line_100kB", samples::LeafReply(100 * kB, true), "GetUnitData", false, false});
    Register({"leaf_one_line_1MB", samples::LeafReply(MB, true), "GetUnitData", false, true});
    Register({"key_info_one_line_100kB", samples::KeyInfoReply(100 * kB), "GetKeyInfoFromView", true, false});
    Register({"key_info_one_line_1MB", samples::KeyInfoReply(MB), "GetKeyInfoFromView", true, true});
    const std::pair<const char*, Hostile> kinds[] = {{"random", Hostile::kRandom},
                                                     {"periodic", Hostile::kPeriodic},
                                                     {"reopened", Hostile::kReopened},
                                                     {"nested", Hostile::kNested},
                                                     {"namespaces", Hostile::kNamespaces}};
    for (const auto& [name, kind] : kinds) {
        for (const auto& [size_name, size] : {std::pair{"10kB", 10 * kB}, {"100kB", 100 * kB}, {"1MB", MB}}) {
            Register({std::string("hostile_") + name + "_" + size_name, samples::HostileText(kind, size), "Complete",
                      true, size > 10 * kB});
        }
    }
    // Each text is made inside its run, so that only one is held at a time.
    constexpr std::size_t MiB = 1024 * 1024;
    for (const char* shape : {"periodic", "reopened", "random", "namespaces", "nested_pairs", "runs_of_starts",
                              "long_names", "namespace_runs", "staircase", "namespace_staircase"}) {
        for (const auto& [pattern_name, pattern] :
             {std::pair{"leaf", ReplyPattern::kLeaf}, {"verdict", ReplyPattern::kVerdict}}) {
            const std::string label = std::string("ReplyMatcher/") + pattern_name + "/" + shape + "_16MiB";
            benchmark::RegisterBenchmark(
                label.c_str(),
                [shape, pattern](benchmark::State& state) { RunMatcher(state, shape, 16 * MiB, pattern); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    return 0;
}

const int registered = RegisterAll();

}  // namespace
}  // namespace vantrel
