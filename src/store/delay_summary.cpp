#include "store/delay_summary.h"

#include <limits>

namespace {

using u128 = unsigned __int128;

// A 256-bit unsigned value, arithmetic modulo 2^256: enough for the exact sum of squared
// deviations, which lies below 2^191.
struct u256 {
    u128 low = 0;
    u128 high = 0;
};

u256 subtract(u256 a, u256 b) {
    u256 r;
    r.low = a.low - b.low;
    r.high = a.high - b.high - (a.low < b.low ? 1 : 0);
    return r;
}

// The full product of two 128-bit values, each below 2^127 here or not.
u256 multiply(u128 a, u128 b) {
    const std::uint64_t mask = ~std::uint64_t{0};
    const u128 a0 = a & mask, a1 = a >> 64, b0 = b & mask, b1 = b >> 64;
    const u128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // The middle column: the high half of p00 and the low halves of the cross products.
    const u128 middle = (p00 >> 64) + (p01 & mask) + (p10 & mask);
    u256 r;
    r.low = (middle << 64) | (p00 & mask);
    r.high = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
    return r;
}

u128 magnitude(__int128 v) {
    return v < 0 ? -static_cast<u128>(v) : static_cast<u128>(v);
}

}  // namespace

delay_figures delay_summary::figures() const {
    delay_figures f;
    if (count_ == 0) {
        return f;
    }
    f.has_delays = true;
    f.min = min_;
    f.max = max_;
    const auto n = static_cast<__int128>(count_);
    // The mean of 64-bit values fits in 64 bits; division truncates toward zero.
    const __int128 sum = this->sum();
    const __int128 mean = sum / n;
    f.avg = static_cast<std::int64_t>(mean);

    // With sum = n * mean + rest, the squared deviations from the mean add up to
    //   squares - 2 * mean * sum + n * mean^2  =  squares - n * mean^2 - 2 * mean * rest,
    // exactly, in integers. mean and rest never have opposite signs (truncation), so
    // mean * rest >= 0; every term is below 2^191.
    const __int128 rest = sum - n * mean;
    const u128 mean_magnitude = magnitude(mean);  // <= 2^63
    const u256 squares{squares_low(), squares_[2]};
    const u256 n_mean_squared =
        multiply(static_cast<u128>(count_), mean_magnitude * mean_magnitude);
    const u256 twice_mean_rest = multiply(2 * mean_magnitude, magnitude(rest));
    const u256 deviations = subtract(subtract(squares, n_mean_squared), twice_mean_rest);

    // A sum of 2^128 or more saturates to 2^128 - 1, whose quotient by any 64-bit count is
    // above the cap, as the exact quotient is.
    const auto cap = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    if (deviations.high != 0) {
        f.variance = std::numeric_limits<std::int64_t>::max();
        return f;
    }
    const u128 variance = deviations.low / static_cast<u128>(count_);
    f.variance = static_cast<std::int64_t>(variance > cap ? cap : variance);
    return f;
}
