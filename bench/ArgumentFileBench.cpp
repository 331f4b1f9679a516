// The argument file reader and the result file formatter: a station's usual small file, a large one,
// and a hostile file whose references double a value until the size bound stops it.

#include <benchmark/benchmark.h>

#include <string>

#include "ArgumentFile.h"
#include "ResultFile.h"

namespace {

using namespace vantrel;

// The station file exercises a byte-order mark, CR LF ends, a reference into [DEFAULT], an
// apostrophe-quoted value with a trailing comment, a backtick block and a triple-quoted value
// spanning two lines.
const std::string kStationFile =
    "\xEF\xBB\xBF; written by the station\r\n"
    "[DEFAULT]\r\nline = L3\r\n"
    "[SFC]\r\n"
    "UnitSerialNumber = SN0123456789\r\n"
    "Station = %(line)s-T07\r\n"
    "Operator = 'J. Doe' ; shift B\r\n"
    "TestData = `V1=3.30;V2=5.01`\r\n"
    "Remark = \"\"\"first line\r\nsecond line\"\"\"\r\n";

// Each key is distinct, so none overwrites another, and every line carries a trailing comment that
// the parser must cut.
std::string LargeFile(int keys) {
    std::string text = "[SFC]\n";
    for (int i = 0; i < keys; ++i)
        text += "Key" + std::to_string(i) + " = value number " + std::to_string(i) + " ; comment\n";
    return text;
}

void BM_ParseStationFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ParseArgumentText(kStationFile));
}
BENCHMARK(BM_ParseStationFile);

void BM_ParseLargeFile(benchmark::State& state) {
    const std::string text = LargeFile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ParseArgumentText(text));
    // Reporting bytes turns the timing into throughput, so the 1000 and 100000 key runs can be
    // compared per byte.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeFile)->Arg(1000)->Arg(100000);

// The default key x refers to itself twice, so each resolving step doubles its length until the 1
// MiB bound refuses the file. Success would mean the bound failed, so it aborts the run.
void BM_DoublingReferencesRefused(benchmark::State& state) {
    const std::string text = "x = %(x)s%(x)s\n[SFC]\nDoubled = %(x)s\n";
    for (auto _ : state) {
        const auto got = ParseArgumentText(text);
        if (got) state.SkipWithError("the doubling file was accepted");
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_DoublingReferencesRefused)->Unit(benchmark::kMillisecond);

// Every value holds a CR LF line break, so the formatter meets a break in each entry, and RESULT
// is added alongside the Info entries.
void BM_FormatResultFile(benchmark::State& state) {
    ResultSet results;
    for (int i = 0; i < state.range(0); ++i)
        results["Info" + std::to_string(i)] = "value\r\nwith a break " + std::to_string(i);
    results["RESULT"] = "OK";
    for (auto _ : state) benchmark::DoNotOptimize(FormatResultFile(results));
}
BENCHMARK(BM_FormatResultFile)->Arg(10)->Arg(1000);

}  // namespace
