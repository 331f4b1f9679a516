/*
 * Checks PolyHash against slow modular arithmetic. NaiveMul reduces a 128-bit product modulo
 * PolyHash::kModulus, NaiveHash evaluates the hash term by term, and Power raises the base by
 * repeated multiplication. One test compares Mul on values at zero, near the prime and in between.
 * The other builds each text's hash by appending, by prepending, by dropping the first byte and by
 * joining two halves, and each result must equal NaiveHash of the same string.
 */
#include "match/PolyHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Text.h"

namespace vantrel::match {
namespace {

// Two operands below the prime multiply without overflow in 128 bits, so the remainder is exact.
__extension__ using Wide = unsigned __int128;
constexpr std::uint64_t kPrime = PolyHash::kModulus;

std::uint64_t NaiveMul(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>(static_cast<Wide>(a) * b % kPrime);
}

// The definition: the sum of (c_i + 1) * base^(n - i), term by term.
std::uint64_t NaiveHash(std::string_view bytes, std::uint64_t base) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint64_t term = static_cast<unsigned char>(bytes[i]) + 1u;
        // Repeated multiplication makes this quadratic in the length, which stays cheap for texts
        // of at most 101 bytes.
        for (std::size_t k = i + 1; k < bytes.size(); ++k) term = NaiveMul(term, base);
        // The sum is taken in 128 bits because sum plus term can exceed 2^64 before it is reduced.
        sum = static_cast<std::uint64_t>((Wide{sum} + term) % kPrime);
    }
    return sum;
}

std::uint64_t Power(std::uint64_t base, std::size_t exponent) {
    std::uint64_t result = 1;
    while (exponent-- > 0) result = NaiveMul(result, base);
    return result;
}

TEST(PolyHashTest, MultipliesModuloThePrime) {
    const std::uint64_t values[] = {0, 1, 2, 256, kPrime - 1, kPrime - 2, std::uint64_t{1} << 60, 0x123456789ABCDEFULL};
    for (const std::uint64_t a : values) {
        for (const std::uint64_t b : values) EXPECT_EQ(PolyHash::Mul(a, b), NaiveMul(a, b)) << a << " * " << b;
    }
}

// Each way of growing, shrinking or joining a hash gives the hash of the string it stands for.
TEST(PolyHashTest, StepsAgreeWithTheDefinition) {
    const PolyHash hash;
    const std::uint64_t base = hash.Base();
    ASSERT_GE(base, 65536u);
    ASSERT_LT(base, kPrime);
    EXPECT_EQ(PolyHash::Mul(base, hash.InverseBase()), 1u);
    const std::string texts[] = {"", "a", std::string(1, '\0'), "\xFF", "<a>", "x</a", std::string(100, '<') + "z"};
    for (const std::string& text : texts) {
        std::uint64_t appended = 0, prepended = 0;
        for (const char c : text) appended = hash.Append(appended, static_cast<unsigned char>(c));
        // Walks from the last byte back, giving byte i the power n - 1 - i: for "<a>", '>' takes
        // base^0, 'a' base^1 and '<' base^2.
        for (std::size_t i = text.size(); i-- > 0;)
            prepended =
                PolyHash::Prepend(prepended, static_cast<unsigned char>(text[i]), Power(base, text.size() - 1 - i));
        const std::uint64_t expected = NaiveHash(text, base);
        EXPECT_EQ(appended, expected) << Quote(text);
        EXPECT_EQ(prepended, expected) << Quote(text);
        if (!text.empty()) {
            EXPECT_EQ(PolyHash::DropFirst(expected, static_cast<unsigned char>(text[0]), Power(base, text.size() - 1)),
                      NaiveHash(text.substr(1), base))
                << Quote(text);
        }
        // The step 1 + n/4 cuts a 3-byte text at 0, 1, 2 and 3, and the 101-byte text at 0, 26, 52
        // and 78.
        for (std::size_t cut = 0; cut <= text.size(); cut += 1 + text.size() / 4) {
            const std::string_view a = std::string_view(text).substr(0, cut), b = std::string_view(text).substr(cut);
            EXPECT_EQ(PolyHash::Combine(NaiveHash(a, base), NaiveHash(b, base), Power(base, b.size())), expected)
                << Quote(text) << " cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace vantrel::match
