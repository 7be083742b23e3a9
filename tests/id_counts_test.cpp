#include "store/id_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

// Flat counts against a map of the same keys: every key counted where the map counts it,
// an entry made by a read stays with 0, and nothing else is there.
TEST(IdCounts, CountLikeAMapOfTheSameKeys) {
    std::mt19937 rng(10);
    id_counts counts;
    std::unordered_map<std::uint64_t, int> expected;
    EXPECT_EQ(counts.find(id_counts::key(0, 0)), nullptr);
    for (int k = 0; k < 200000; ++k) {
        // Few values over many addresses, as TTLs and ports come, and the extremes.
        const address_ids::id address = rng() % 30000;
        const std::uint32_t value = k % 97 == 0 ? UINT32_MAX : rng() % 300;
        const std::uint64_t key = id_counts::key(address, value);
        if (k % 13 == 0) {
            counts[key];
            expected[key];
        } else {
            counts[key]++;
            expected[key]++;
        }
    }
    ASSERT_EQ(counts.size(), expected.size());
    for (const auto& [key, count] : expected) {
        const int* got = counts.find(key);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, count);
    }
    std::size_t visited = 0;
    counts.for_each([&](std::uint64_t key, int count) {
        ++visited;
        EXPECT_EQ(expected.at(key), count);
    });
    EXPECT_EQ(visited, expected.size());
    EXPECT_EQ(counts.find(id_counts::key(30001, 5)), nullptr);
    EXPECT_EQ(id_counts::address_of(id_counts::key(7, UINT32_MAX)), 7u);
    EXPECT_EQ(id_counts::value_of(id_counts::key(7, UINT32_MAX)), UINT32_MAX);
}
