#include "store/distributions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <ostream>
#include <random>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "store/address_ids.h"

namespace {

constexpr distributions::kind kAllKinds[] = {
    distributions::ttl,      distributions::tos,      distributions::mss,    distributions::win,
    distributions::protocol, distributions::port_out, distributions::port_in};

using model_key = std::tuple<int, address_ids::id, std::uint32_t>;

// Every entry of `counts`, as a map keyed like the model's; an entry seen twice fails.
std::map<model_key, int> entries(const distributions& counts) {
    std::map<model_key, int> seen;
    for (const distributions::kind d : kAllKinds) {
        counts.for_each(d, [&](address_ids::id address, std::uint32_t value, int count) {
            EXPECT_TRUE(seen.emplace(model_key{d, address, value}, count).second)
                << "kind " << d << " address " << address << " value " << value;
        });
    }
    return seen;
}

// The counts against a map of the same keys, over all distributions at once: values at the
// edges of the 8- and 16-bit slots and past them, one to a few values per address in any
// order, addresses over several record blocks.
TEST(Distributions, CountLikeAMapOfTheSameKeys) {
    const std::uint32_t values[] = {0,    1,     64,    255,         256,
                                    1460, 65535, 65536, 0x80000000u, UINT32_MAX};
    std::mt19937 rng(12);
    distributions counts;
    std::map<model_key, int> expected;
    for (int k = 0; k < 100000; ++k) {
        const distributions::kind d = kAllKinds[rng() % 7];
        const address_ids::id address = rng() % 10000;
        // Each address keeps to a few values of its own, as hosts do.
        const std::uint32_t value = values[(address + rng() % (1 + address % 4)) % 10];
        counts.increment(d, address, value);
        ++expected[model_key{d, address, value}];
    }
    EXPECT_EQ(entries(counts), expected);
    for (const distributions::kind d : kAllKinds) {
        std::size_t inKind = 0;
        for (const auto& [key, count] : expected) inKind += std::get<0>(key) == d;
        EXPECT_EQ(counts.size(d), inKind) << "kind " << d;
    }
    for (const auto& [key, count] : expected) {
        const auto [d, address, value] = key;
        ASSERT_EQ(counts.count(static_cast<distributions::kind>(d), address, value), count);
    }
    // Absent values, of an address with entries and of addresses past every record.
    EXPECT_EQ(counts.count(distributions::ttl, 3, 12345), 0);
    EXPECT_EQ(counts.count(distributions::port_in, 20000, 80), 0);
    EXPECT_EQ(counts.count(distributions::protocol, UINT32_MAX - 1, 0), 0);
}

struct SequenceCase {
    const char* name;
    distributions::kind kind;
    std::vector<std::uint32_t> values;  // counted in this order for one address
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class DistributionsSequence : public ::testing::TestWithParam<SequenceCase> {};

// One address's values in the orders that move a value between its record and the table:
// a value too wide for the slot before one that fits, both protocol slots taken, a
// repeat of the first value after later ones.
TEST_P(DistributionsSequence, EveryValueCountedOnce) {
    const SequenceCase& c = GetParam();
    distributions counts;
    std::map<std::uint32_t, int> expected;
    for (const std::uint32_t v : c.values) {
        counts.increment(c.kind, 5, v);
        ++expected[v];
        // Another address and another distribution, with the same value, stay apart.
        counts.increment(c.kind == distributions::ttl ? distributions::tos : distributions::ttl, 5,
                         v);
        counts.increment(c.kind, 6, v + 1);
    }
    std::map<std::uint32_t, int> got;
    counts.for_each(c.kind, [&](address_ids::id address, std::uint32_t value, int count) {
        if (address == 5) {
            EXPECT_TRUE(got.emplace(value, count).second) << value;
        }
    });
    EXPECT_EQ(got, expected);
    for (const auto& [value, count] : expected) {
        EXPECT_EQ(counts.count(c.kind, 5, value), count) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DistributionsSequence,
    ::testing::Values(
        SequenceCase{"TtlWideFirst", distributions::ttl, {300, 64, 300, 64, 64, 128}},
        SequenceCase{"TtlEdges", distributions::ttl, {255, 256, 0, 255, 0}},
        SequenceCase{"MssWideFirst", distributions::mss, {70000, 1460, 1460, 70000, 536}},
        SequenceCase{"WindowEdges", distributions::win, {65535, 65536, 0, 65535}},
        SequenceCase{"ProtocolsPastTwoSlots", distributions::protocol, {0, 1, 2, 1, 3, 0, 2}},
        SequenceCase{"ProtocolWideBetween", distributions::protocol, {4, 256, 4, 5, 256}},
        SequenceCase{"PortsOut", distributions::port_out, {443, 80, 443, 65535, 80}},
        SequenceCase{"PortsIn", distributions::port_in, {UINT32_MAX, 53, UINT32_MAX, 53}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// Counts over all addresses against a map: values of both edges of the flat range, past
// it on either side, and many pages of it.
// Walked in a caller's order of the addresses, and of the values within one, every entry comes
// once, in that order: slot values and later values alike, addresses without entries and
// addresses past every record included.
TEST(Distributions, InOrderVisitsEveryEntryByPlaceThenValue) {
    std::mt19937 rng(7);
    distributions counts;
    constexpr std::uint32_t kAddresses = 9000;
    for (int k = 0; k < 60000; ++k) {
        const distributions::kind d = kAllKinds[rng() % 7];
        const address_ids::id address = rng() % (kAddresses - 100);
        const std::uint32_t value = k % 5 == 0 ? 70000 + rng() % 3 : rng() % (1 + address % 9);
        counts.increment(d, address, value);
    }
    std::vector<address_ids::id> order(kAddresses);
    for (address_ids::id a = 0; a < kAddresses; ++a) order[a] = a;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::uint32_t> place(kAddresses);
    for (std::uint32_t p = 0; p < kAddresses; ++p) place[order[p]] = p;
    // Values ordered backwards, as an order of names might be.
    std::vector<std::uint32_t> backwards(70003);
    for (std::uint32_t v = 0; v < backwards.size(); ++v) backwards[v] = 70002 - v;

    for (const distributions::kind d : kAllKinds) {
        for (const std::vector<std::uint32_t>* values :
             {static_cast<decltype(&place)>(nullptr), &backwards}) {
            using row =
                std::tuple<std::uint32_t, std::uint32_t, address_ids::id, std::uint32_t, int>;
            std::vector<row> expected;
            counts.for_each(d, [&](address_ids::id a, std::uint32_t v, int n) {
                expected.emplace_back(place[a], values ? (*values)[v] : v, a, v, n);
            });
            std::sort(expected.begin(), expected.end());
            std::vector<row> got;
            distributions::in_order walk(counts, d, place, values);
            for (const address_ids::id a : order) {
                for (const distributions::in_order::entry& e : walk.of(a)) {
                    got.emplace_back(place[a], values ? (*values)[e.value] : e.value, a, e.value,
                                     e.count);
                }
            }
            EXPECT_EQ(got, expected) << "kind " << d << (values ? ", values backwards" : "");
        }
    }
}

TEST(ValueTally, CountsLikeAMapOfTheValues) {
    const int edges[] = {0, 1, 255, 256, 65535, 65536, -1, INT_MIN, INT_MAX};
    std::mt19937 rng(13);
    value_tally tally;
    std::unordered_map<int, int> expected;
    EXPECT_EQ(tally.size(), 0u);
    for (int k = 0; k < 20000; ++k) {
        const int value = k % 5 == 0 ? edges[rng() % 9] : static_cast<int>(rng() % 70000);
        tally.increment(value);
        ++expected[value];
        if (k % 997 == 0) {
            ASSERT_EQ(tally.size(), expected.size());
        }
    }
    EXPECT_EQ(tally.size(), expected.size());
    EXPECT_EQ(tally.counts(), expected);
}

}  // namespace
