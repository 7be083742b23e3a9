#include "store/entropy_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float stepped(float H, double t, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) H = entropy_sum::step(H, t);
    return H;
}

}  // namespace

// Many steps at once must land on the very float the steps one by one reach: from zero and
// from sums of every size, across binades, with terms far below a sum's spacing, and with
// terms that round exactly halfway between two floats.
TEST(EntropySum, RepeatedTermEqualsTheStepsOneByOne) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int round = 0; round < 20000; ++round) {
        const float H =
            round % 5 == 0 ? 0.0f : static_cast<float>(std::ldexp(unit(rng), -20 + round % 26));
        double t;
        switch (round % 4) {
            case 0: {  // a term as the closes make them
                const float p = static_cast<float>(std::ldexp(unit(rng) + 0.001, -(round % 24)));
                t = static_cast<double>(-p) * std::log2(static_cast<double>(p));
                break;
            }
            case 1:  // far below the spacing of the sum
                t = std::ldexp(unit(rng), -40 - round % 10);
                break;
            case 2: {  // an odd number of half spacings of the sum's binade: a tie
                int e;
                std::frexp(H, &e);
                t = std::ldexp(2.0 * static_cast<double>(rng() % 64) + 1, e - 25);
                break;
            }
            default:  // about the sum's own size
                t = std::ldexp(unit(rng), -18 + round % 26);
        }
        const std::size_t times = 1 + rng() % (round % 3 == 0 ? 3000 : 40);
        ASSERT_EQ(bits(entropy_sum::repeat(H, t, times)), bits(stepped(H, t, times)))
            << "H " << H << " t " << t << " times " << times;
    }
}

TEST(EntropySum, RunsOfAProbabilityEqualTheTermsOneByOne) {
    entropy_sum one, runs;
    const float ps[] = {0.25f, 0.0f, 1e-6f, 0.5f, 1.0f, 3e-7f};
    for (std::size_t k = 0; k < 600; ++k) {
        const float p = ps[k % 6];
        const std::size_t times = (k * 7919) % 5000;
        for (std::size_t i = 0; i < times; ++i) one.add(p);
        runs.add(p, times);
        ASSERT_EQ(bits(runs.value()), bits(one.value())) << k;
    }
}
