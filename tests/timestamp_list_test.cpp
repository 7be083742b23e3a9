#include "timestamp_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using std::chrono::microseconds;

// ---------------------------------------------------------------------------------------
// getClosestIndex and timestamp_list

std::vector<microseconds> to_us(const std::vector<std::int64_t>& raw) {
    std::vector<microseconds> out;
    for (std::int64_t r : raw) out.emplace_back(r);
    return out;
}

timestamp_list to_list(const std::vector<microseconds>& v) {
    timestamp_list list;
    for (microseconds t : v) list.push_back(t);
    return list;
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ClosestCase {
    std::vector<std::int64_t> values;
    std::int64_t ref;
    int expected;
};

class ClosestIndex : public ::testing::TestWithParam<ClosestCase> {};

TEST_P(ClosestIndex, LinearScanAndListAgreeOnTheLowestClosestIndex) {
    const ClosestCase& c = GetParam();
    const std::vector<microseconds> v = to_us(c.values);
    EXPECT_EQ(getClosestIndex(v, microseconds(c.ref)), c.expected);
    EXPECT_EQ(getClosestIndex(to_list(v), microseconds(c.ref)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosestIndex,
    ::testing::Values(ClosestCase{{}, 42, 0}, ClosestCase{{10, 20}, 15, 0},
                      ClosestCase{{10, 20, 20}, 20, 1}, ClosestCase{{30, 10, 20}, 12, 1},
                      ClosestCase{{10, 20, 30}, 5, 0}, ClosestCase{{10, 20, 30}, 99, 2},
                      ClosestCase{{10, 10, 20, 20}, 15, 0}, ClosestCase{{20, 20, 10, 10}, 15, 0},
                      ClosestCase{{10, 12, 12, 30}, 13, 1}, ClosestCase{{30, 12, 12, 10}, 13, 1},
                      // Distances beyond the signed 64-bit range.
                      ClosestCase{{kMin, kMax}, 0, 1}, ClosestCase{{kMax, kMin}, -1, 1},
                      ClosestCase{{kMin + 1, kMax}, 0, 0}, ClosestCase{{kMin, 0}, kMax, 1},
                      ClosestCase{{kMax, kMin, 0}, kMin, 1}, ClosestCase{{0, kMax}, kMin, 0}));

// Draws lists of several shapes, pushing one value at a time and querying between pushes
// (queries are what index the pending positions), and compares with the linear scan.
TEST(TimestampList, MatchesLinearScanOnRandomLists) {
    std::mt19937_64 rng(20240611);
    auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    enum Shape {
        Ordered,
        Unordered,
        FewValues,
        OrderedThenUnordered,
        SlightlyDisordered,
        Extreme,
        ShapeCount
    };

    for (int iteration = 0; iteration < 1500; ++iteration) {
        const Shape shape = static_cast<Shape>(iteration % ShapeCount);
        const int count = static_cast<int>(pick(0, iteration % 10 == 0 ? 600 : 60));
        const int turn = static_cast<int>(pick(0, count));
        const int query_chance = static_cast<int>(pick(0, 100));
        timestamp_list list;
        std::vector<microseconds> plain;
        std::int64_t last = pick(-1000, 1000);

        auto next_value = [&](int k) -> std::int64_t {
            switch (shape) {
                case Ordered:
                    return last += pick(0, 3);
                case Unordered:
                    return pick(-500, 500);
                case FewValues:
                    return pick(0, 4) * 10;
                case OrderedThenUnordered:
                    return k < turn ? (last += pick(0, 2)) : last + pick(-50, 5);
                case SlightlyDisordered:  // as in a capture: one packet in ten a little late
                    return pick(0, 9) == 0 ? last - pick(0, 40) : (last += pick(0, 3));
                default: {
                    const std::int64_t extremes[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
                    return extremes[pick(0, 6)];
                }
            }
        };
        auto check = [&](std::int64_t ref) {
            ASSERT_EQ(list.closest_index(microseconds(ref)),
                      getClosestIndex(plain, microseconds(ref)))
                << "iteration " << iteration << ", size " << plain.size() << ", ref " << ref;
        };
        auto query = [&]() {
            if (plain.empty()) {
                check(pick(-10, 10));
                return;
            }
            const std::int64_t a = plain[pick(0, plain.size() - 1)].count();
            const std::int64_t b = plain[pick(0, plain.size() - 1)].count();
            check(a);
            check(a / 2 + b / 2);  // near-midpoints give ties
            check(a == kMax ? a : a + 1);
            check(a == kMin ? a : a - 1);
            check(shape == Extreme ? pick(kMin, kMax) : pick(-2000, 2000));
        };

        for (int k = 0; k < count; ++k) {
            const microseconds t(next_value(k));
            list.push_back(t);
            plain.push_back(t);
            ASSERT_EQ(list.ordered(), std::is_sorted(plain.begin(), plain.end()));
            if (pick(0, 99) < query_chance) query();
            if (HasFatalFailure()) return;
        }
        query();
        if (HasFatalFailure()) return;
        ASSERT_EQ(list.values(), plain);
    }
}

}  // namespace
