/*
 * Draws a random hash base for each hasher and computes its inverse modulo the prime by square and
 * multiply.
 */
#include "PolyHash.h"

#include <chrono>
#include <exception>
#include <random>

namespace vantrel::match {

PolyHash::PolyHash() {
    std::uint64_t seed;
    try {
        std::random_device device;
        seed = std::uint64_t{device()} << 32 ^ device();
    } catch (const std::exception&) {
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // The modulus and offset put the base in [65536, 2^61 - 2], never zero or one.
    base_ = (seed * 0x9E3779B97F4A7C15ULL >> 4) % (kModulus - 65536) + 65536;
}

std::uint64_t PolyHash::InverseBase() const {
    std::uint64_t result = 1, power = base_;
    // Walks the bits of p - 2, lowest first.
    for (std::uint64_t exponent = kModulus - 2; exponent; exponent >>= 1, power = Mul(power, power)) {
        if (exponent & 1) result = Mul(result, power);
    }
    return result;
}

}  // namespace vantrel::match
