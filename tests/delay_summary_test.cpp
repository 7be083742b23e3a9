#include "store/delay_summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The figures by two passes over every delay: the mean first, then the squared deviations
// from it summed with saturation. The running sums must give exactly these.
delay_figures two_pass(const std::vector<std::int64_t>& delays) {
    delay_figures f;
    if (delays.empty()) return f;
    const auto n = static_cast<std::int64_t>(delays.size());
    __int128 sum = 0;
    f.has_delays = true;
    f.min = f.max = delays.front();
    for (std::int64_t d : delays) {
        sum += d;
        if (d < f.min) f.min = d;
        if (d > f.max) f.max = d;
    }
    f.avg = static_cast<std::int64_t>(sum / n);
    using u128 = unsigned __int128;
    const u128 u128_max = ~static_cast<u128>(0);
    u128 squares = 0;
    for (std::int64_t d : delays) {
        const __int128 dev = static_cast<__int128>(d) - f.avg;
        const u128 magnitude = static_cast<u128>(dev < 0 ? -dev : dev);
        const u128 square = magnitude * magnitude;
        squares = (squares > u128_max - square) ? u128_max : squares + square;
    }
    const u128 variance = squares / static_cast<u128>(n);
    const auto cap = static_cast<u128>(kMax);
    f.variance = static_cast<std::int64_t>(variance > cap ? cap : variance);
    return f;
}

delay_figures running(const std::vector<std::int64_t>& delays) {
    delay_summary s;
    for (std::int64_t d : delays) s.add(std::chrono::microseconds(d));
    return s.figures();
}

void expect_same(const delay_figures& got, const delay_figures& want, const std::string& what) {
    EXPECT_EQ(got.has_delays, want.has_delays) << what;
    EXPECT_EQ(got.avg, want.avg) << what;
    EXPECT_EQ(got.variance, want.variance) << what;
    EXPECT_EQ(got.min, want.min) << what;
    EXPECT_EQ(got.max, want.max) << what;
}

std::string describe(const std::vector<std::int64_t>& delays) {
    std::string text;
    for (std::int64_t d : delays) text += std::to_string(d) + " ";
    return text;
}

struct SumsCase {
    std::string name;
    std::vector<std::int64_t> delays;
};

class DelaySummary : public ::testing::TestWithParam<SumsCase> {};

// Hand-picked edges: the truncated mean of each sign, and the sums whose 128-bit forms
// overflow (squares past 2^128, deviations past the 64-bit cap, the saturated sum).
TEST_P(DelaySummary, MatchesTwoPasses) {
    const std::vector<std::int64_t>& delays = GetParam().delays;
    expect_same(running(delays), two_pass(delays), describe(delays));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DelaySummary,
    ::testing::Values(
        SumsCase{"None", {}}, SumsCase{"One", {7}}, SumsCase{"TruncatedUp", {-1, -2}},
        SumsCase{"TruncatedDown", {1, 2}}, SumsCase{"MixedSigns", {-7, 3, 2}},
        SumsCase{"AllLowest", {kMin, kMin, kMin, kMin, kMin}},
        SumsCase{"AllHighest", {kMax, kMax, kMax, kMax, kMax}},
        SumsCase{"SquaresPast2p128", {kMax, kMax, kMax, kMax, kMax, kMax, 0}},
        SumsCase{"BothExtremes", {kMin, kMax}},
        SumsCase{"SaturatedDeviations", {kMin, kMax, kMin, kMax, kMin, kMax, kMin, kMax}},
        SumsCase{"DeviationsJustPastTheCap", {-(std::int64_t{1} << 62), std::int64_t{1} << 62}},
        SumsCase{"LargeButEqual", {kMax - 1, kMax - 1, kMax - 1}},
        SumsCase{"OneOutlier", {kMin, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

// Random lists of several shapes, from capture-like delays to values near the 64-bit
// limits, compared with the two passes after every added delay.
TEST(DelaySummaryRandom, MatchesTwoPassesAfterEveryDelay) {
    std::mt19937_64 rng(20261220);
    auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    for (int iteration = 0; iteration < 600; ++iteration) {
        const int shape = iteration % 5;
        const int count = static_cast<int>(pick(1, iteration % 20 == 0 ? 400 : 40));
        std::vector<std::int64_t> delays;
        delay_summary s;
        for (int k = 0; k < count; ++k) {
            std::int64_t d = 0;
            switch (shape) {
                case 0:  // a capture's delays: mostly small and positive, a few late
                    d = pick(0, 9) == 0 ? -pick(0, 50000) : pick(0, 2000000);
                    break;
                case 1:  // anywhere in the range
                    d = pick(kMin, kMax);
                    break;
                case 2:  // near the limits
                    d = pick(0, 1) ? kMax - pick(0, 3) : kMin + pick(0, 3);
                    break;
                case 3:  // large, one sign
                    d = pick(kMax / 2, kMax);
                    break;
                default:  // few values
                    d = pick(-2, 2) * (std::int64_t{1} << 61);
                    break;
            }
            delays.push_back(d);
            s.add(std::chrono::microseconds(d));
            expect_same(s.figures(), two_pass(delays), describe(delays));
            if (HasFailure()) return;
        }
        EXPECT_EQ(s.count(), delays.size());
    }
}

}  // namespace
