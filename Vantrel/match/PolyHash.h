#pragma once
// Polynomial hashes of byte strings modulo the prime 2^61 - 1, with a base drawn for each hasher, so that
// text cannot be built to collide (as it can for any fixed base modulo 2^64): two different strings of
// length n collide with a probability of at most n / 2^61. The hash of bytes c_1..c_n is the sum of
// (c_i + 1) * base^(n - i). Each step (append, prepend, drop the first byte, join two strings) costs a
// multiplication or two, so that a hash slides along a text at constant cost a byte. A check that relies
// on such a hash either verifies what it finds or, on a collision, only does work it could have saved.

#include <cstdint>

namespace vantrel::match {

class PolyHash {
public:
    static constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

    // Draws the base from the system's random source (or, failing that, the clock).
    PolyHash();

    std::uint64_t Base() const { return base_; }
    // The base's inverse (Fermat: base^(p - 2)), for hashes that shrink from the front.
    std::uint64_t InverseBase() const;

    // The hash of a string with c appended or prepended (power: the base to the string's length).
    std::uint64_t Append(std::uint64_t hash, unsigned char c) const { return Add(Mul(hash, base_), c + 1u); }
    static std::uint64_t Prepend(std::uint64_t hash, unsigned char c, std::uint64_t power) {
        return Add(hash, Mul(c + 1u, power));
    }
    // The hash without the first character c of a string of length + 1 characters (power: base^length).
    static std::uint64_t DropFirst(std::uint64_t hash, unsigned char c, std::uint64_t power) {
        const std::uint64_t part = Mul(c + 1u, power);
        return hash >= part ? hash - part : hash + kModulus - part;
    }
    // The hash of a string a followed by a string b (power: the base to b's length).
    static std::uint64_t Combine(std::uint64_t a, std::uint64_t b, std::uint64_t power) {
        return Add(Mul(a, power), b);
    }
    // a * b modulo the prime, for a and b below it.
    static std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        const std::uint64_t sum =
            (static_cast<std::uint64_t>(product) & kModulus) + static_cast<std::uint64_t>(product >> 61);
        return sum >= kModulus ? sum - kModulus : sum;
    }

private:
    static std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t sum = a + b;
        return sum >= kModulus ? sum - kModulus : sum;
    }
    std::uint64_t base_;
};

}  // namespace vantrel::match
