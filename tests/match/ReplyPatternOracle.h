#pragma once
// PCRE2 as an independent oracle for the reply matcher (tests, the fuzzer and benchmarks only): the same
// three patterns in its syntax, with the white-space set written out, run the way the parsers run them.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "match/ReplyMatcher.h"

namespace vantrel {

inline std::string OracleSource(ReplyPattern pattern) {
    const std::string space =
        R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
    switch (pattern) {
        case ReplyPattern::kLeaf: return "<([^" + space + "]{1,})( xmlns=.*){0,1}>([^<>]{1,})</\\1>";
        case ReplyPattern::kVerdict: return "<([^:]{1,})>([^<>]{1,})</\\1>";
        case ReplyPattern::kPair:
            return "<InfoName>([^<>]{1,})</InfoName>[" + space + "]*<InfoValue>([^<>]{1,})</InfoValue>";
    }
    return {};
}

class OraclePattern {
public:
    explicit OraclePattern(ReplyPattern pattern, bool jit = true) {
        const std::string source = OracleSource(pattern);
        compile_ = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(compile_, PCRE2_NEWLINE_LF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF, &error, &offset,
                              compile_);
        if (!code_) throw std::runtime_error("pattern does not compile: " + source);
        if (jit && pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) != 0) throw std::runtime_error("no JIT");
        match_context_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(match_context_, UINT32_MAX);
        pcre2_set_depth_limit(match_context_, UINT32_MAX);
        pcre2_set_heap_limit(match_context_, UINT32_MAX);
        stack_ = pcre2_jit_stack_create(32 * 1024, 256 * 1024 * 1024, nullptr);
        pcre2_jit_stack_assign(match_context_, nullptr, stack_);
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~OraclePattern() {
        pcre2_match_data_free(data_);
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(match_context_);
        pcre2_code_free(code_);
        pcre2_compile_context_free(compile_);
    }
    OraclePattern(const OraclePattern&) = delete;
    OraclePattern& operator=(const OraclePattern&) = delete;

    // Every successive match in text, which must be well-formed UTF-8; throws if PCRE2 gives up.
    std::vector<PatternMatch> FindAll(std::string_view text) const {
        std::vector<PatternMatch> matches;
        for (std::size_t start = 0; start <= text.size();) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                                       PCRE2_NO_UTF_CHECK, data_, match_context_);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) throw std::runtime_error("PCRE2 match error " + std::to_string(rc));
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
            PatternMatch m;
            m.begin = ov[0];
            m.end = ov[1];
            for (std::size_t g = 1; static_cast<int>(g) < rc && g <= 3; ++g) {
                if (ov[2 * g] != PCRE2_UNSET) m.groups[g - 1] = {ov[2 * g], ov[2 * g + 1]};
            }
            matches.push_back(m);
            start = m.end;
        }
        return matches;
    }

private:
    pcre2_compile_context* compile_ = nullptr;
    pcre2_code* code_ = nullptr;
    pcre2_match_context* match_context_ = nullptr;
    pcre2_jit_stack* stack_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

}  // namespace vantrel
