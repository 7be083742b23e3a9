#include "store/timestamp_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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
    ::testing::Values(ClosestCase{{}, 42, 0}, ClosestCase{{7}, 3, 0}, ClosestCase{{7}, 99, 0},
                      ClosestCase{{kMin}, kMax, 0}, ClosestCase{{10, 20}, 15, 0},
                      ClosestCase{{10, 20, 20}, 20, 1}, ClosestCase{{30, 10, 20}, 12, 1},
                      ClosestCase{{10, 20, 30}, 5, 0}, ClosestCase{{10, 20, 30}, 99, 2},
                      ClosestCase{{10, 10, 20, 20}, 15, 0}, ClosestCase{{20, 20, 10, 10}, 15, 0},
                      ClosestCase{{10, 12, 12, 30}, 13, 1}, ClosestCase{{30, 12, 12, 10}, 13, 1},
                      // Distances beyond the signed 64-bit range.
                      ClosestCase{{kMin, kMax}, 0, 1}, ClosestCase{{kMax, kMin}, -1, 1},
                      ClosestCase{{kMin + 1, kMax}, 0, 0}, ClosestCase{{kMin, 0}, kMax, 1},
                      ClosestCase{{kMax, kMin, 0}, kMin, 1}, ClosestCase{{0, kMax}, kMin, 0}));

struct ForgetCase {
    std::string name;
    std::vector<std::int64_t> values;
    std::int64_t floor;
    std::size_t first_kept;  // the first entry that some time from the floor on is closest to
    std::vector<std::int64_t> refs;  // later queries, from the floor on
};

class ForgetBelow : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(ForgetBelow, KeepsWhatALaterQueryCanReachAndItsPositions) {
    const ForgetCase& c = GetParam();
    const std::vector<microseconds> v = to_us(c.values);
    timestamp_list list = to_list(v);
    list.forget_below(microseconds(c.floor));
    EXPECT_EQ(list.first_kept(), c.first_kept);
    EXPECT_EQ(list.size(), v.size());
    for (std::int64_t ref : c.refs) {
        EXPECT_EQ(list.closest_index(microseconds(ref)),
                  static_cast<std::size_t>(getClosestIndex(v, microseconds(ref))))
            << "ref " << ref;
    }
    // Pushes after the drop keep their positions too.
    std::vector<microseconds> more = v;
    for (std::int64_t t : {c.floor, c.floor + 1, c.floor - 1}) {
        list.push_back(microseconds(t));
        more.emplace_back(t);
        for (std::int64_t ref : c.refs) {
            EXPECT_EQ(list.closest_index(microseconds(ref)),
                      static_cast<std::size_t>(getClosestIndex(more, microseconds(ref))))
                << "ref " << ref << " after pushing " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForgetBelow,
    ::testing::Values(
        ForgetCase{"InOrder", {10, 20, 30, 40}, 26, 2, {26, 34, 36, 99}},
        // An empty list or one of one entry has nothing to drop.
        ForgetCase{"Empty", {}, 50, 0, {50, 60}}, ForgetCase{"OneEntry", {10}, 50, 0, {50, 60}},
        ForgetCase{"TwoEntriesKeepOne", {10, 20}, 50, 1, {50, 60}},
        ForgetCase{"InOrderTieKeepsTheLowerOne", {10, 20}, 15, 0, {15, 16}},
        ForgetCase{"InOrderRepeatedAnswer", {10, 20, 20, 30}, 20, 1, {20, 24, 26}},
        ForgetCase{"FloorAboveAll", {10, 20, 30}, 50, 2, {50, 60}},
        ForgetCase{"FloorBelowAll", {10, 20, 30}, 5, 0, {5, 12, 29}},
        // A late answer: an earlier, larger entry stays reachable.
        ForgetCase{"LateAnswerKeepsLargerEarlierOne", {100, 200, 150}, 140, 1, {140, 176, 190}},
        ForgetCase{"LateAnswerKeepsTheFirstLarger", {50, 60, 55, 40, 70}, 57, 1, {57, 58, 66}},
        ForgetCase{"LargeOutlierFirstKeepsAll", {300, 100, 110}, 105, 0, {105, 206, 290}},
        ForgetCase{"LateEntryBelowFloorDropped", {10, 20, 30, 5, 40, 50}, 38, 4, {38, 44, 46}}),
    [](const auto& info) { return info.param.name; });

// Draws lists of several shapes, pushing one value at a time and querying between pushes
// (queries are what index the pending positions), and compares with the linear scan over
// every value pushed. Every other round also forgets now and then: it promises a floor
// for the later queries, as the interval closes do, and then asks only from the floor on.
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

    for (int iteration = 0; iteration < 3000; ++iteration) {
        const Shape shape = static_cast<Shape>(iteration % ShapeCount);
        const bool forgets = (iteration / ShapeCount) % 2 == 1;
        const int forget_chance = static_cast<int>(pick(1, 30));
        std::int64_t floor = kMin;  // no query below it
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
            ref = std::max(ref, floor);
            ASSERT_EQ(list.closest_index(microseconds(ref)),
                      static_cast<std::size_t>(getClosestIndex(plain, microseconds(ref))))
                << "iteration " << iteration << ", size " << plain.size() << ", ref " << ref
                << ", floor " << floor << ", first kept " << list.first_kept();
        };
        // A floor near the values, as an interval start is; now and then a lower one than
        // before, which promises nothing new.
        auto forget = [&]() {
            std::int64_t f = pick(kMin, kMax);
            if (!plain.empty() && shape != Extreme) {
                const std::int64_t a = plain[pick(0, plain.size() - 1)].count();
                const std::int64_t b = plain.back().count();
                f = pick(0, 3) == 0 ? a : b - pick(0, 3);
            }
            list.forget_below(microseconds(f));
            floor = std::max(floor, f);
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

        // A copy equals the list and leaves it whole, and so does a list moved from the copy,
        // which leaves the copy empty. Done now and then, at every size: a list of one entry
        // keeps it in place, a longer one on the heap.
        int round_trips = 0;
        auto round_trip = [&]() {
            timestamp_list copy(list);
            ASSERT_TRUE(copy == list);
            timestamp_list moved;
            moved.push_back(microseconds(1));  // an assignment frees what was there
            moved.push_back(microseconds(2));
            moved = std::move(copy);
            ASSERT_TRUE(copy.empty());
            ASSERT_EQ(copy.size(), 0u);
            ASSERT_TRUE(moved == list);
            if (++round_trips % 2 == 0) {
                list = moved;
            } else {
                list = std::move(moved);
            }
            ASSERT_EQ(list.size(), plain.size());
        };

        for (int k = 0; k < count; ++k) {
            const microseconds t(next_value(k));
            list.push_back(t);
            plain.push_back(t);
            ASSERT_EQ(list.size(), plain.size());
            if (pick(0, 9) == 0 || k < 3) round_trip();
            if (HasFatalFailure()) return;
            if (!forgets) {
                ASSERT_EQ(list.ordered(), std::is_sorted(plain.begin(), plain.end()));
            }
            if (pick(0, 99) < query_chance) query();
            if (forgets && pick(0, 99) < forget_chance) forget();
            if (HasFatalFailure()) return;
        }
        query();
        if (HasFatalFailure()) return;
        // What is kept is the tail of what was pushed.
        ASSERT_LE(list.first_kept(), plain.size());
        ASSERT_TRUE(std::equal(list.values().begin(), list.values().end(),
                               plain.begin() + static_cast<std::ptrdiff_t>(list.first_kept()),
                               plain.end()));
        if (!forgets) {
            ASSERT_EQ(list.first_kept(), 0u);
        }
        // A copy answers alike and owns its index: pushing to it leaves the list alone.
        timestamp_list copy = list;
        const std::int64_t probe = std::max(plain.empty() ? 0 : plain.back().count(), floor);
        ASSERT_EQ(copy.closest_index(microseconds(probe)), list.closest_index(microseconds(probe)));
        for (int k = 0; k < 200; ++k)
            copy.push_back(microseconds(probe > kMin + 200 ? probe - k : probe + k));
        check(probe);
    }
}

}  // namespace
