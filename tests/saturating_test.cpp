/*
 * Checks saturating_add, saturating_sub and saturating_mul on one table of operand pairs, so each
 * pair has to give the right sum, difference and product.
 */
#include "common/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

struct Case {
    std::int64_t a, b, sum, difference, product;
};

}  // namespace

// Within the range the exact results; past either end, that end.
TEST(Saturating, HoldsAtTheEndsOfTheRange) {
    // A result that lands exactly on an end is not clamped: -1 - kMin is kMax, while 0 - kMin is
    // one past it and saturates. In the last row the product, -9.3e18, lies below kMin, about
    // -9.22e18.
    const std::vector<Case> cases = {
        {2, 3, 5, -1, 6},
        {-7, 4, -3, -11, -28},
        {kMax, 1, kMax, kMax - 1, kMax},
        {kMax, -1, kMax - 1, kMax, -kMax},
        {kMin, -1, kMin, kMin + 1, kMax},
        {kMin, 1, kMin + 1, kMin, kMin},
        {0, kMin, kMin, kMax, 0},
        {-1, kMin, kMin, kMax, kMax},
        {kMax, kMax, kMax, 0, kMax},
        {kMin, kMax, -1, kMin, kMin},
        {4000000000, 1000000, 4001000000, 3999000000, 4000000000000000},
        {-9300000000000, 1000000, -9299999000000, -9300001000000, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    }
}
