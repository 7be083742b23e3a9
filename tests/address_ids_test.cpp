#include "address_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Address-like texts: dotted quads, some IPv6 texts (past the short-string size) and
// repeats, as a capture brings them.
std::vector<std::string> addressTexts(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned r = rng();
        if (!texts.empty() && r % 7 == 0) {
            texts.push_back(texts[rng() % texts.size()]);
        } else if (r % 11 == 0) {
            texts.push_back("2001:db8::" + std::to_string(rng() % 100000) + ":" +
                            std::to_string(k));
        } else {
            texts.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                            std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
        }
    }
    return texts;
}

template <class Map>
std::vector<std::string> mapOrder(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

}  // namespace

TEST(AddressIds, DenseIdsInFirstSeenOrderAndOneIdPerText) {
    address_ids ids;
    EXPECT_EQ(ids.find("10.0.0.1"), address_ids::none);
    const std::vector<std::string> texts = addressTexts(5000, 1);
    std::unordered_map<std::string, address_ids::id> expected;
    for (const std::string& t : texts) {
        const address_ids::id next = static_cast<address_ids::id>(expected.size());
        const address_ids::id got = ids.intern(t);
        const auto [it, inserted] = expected.try_emplace(t, next);
        EXPECT_EQ(got, it->second) << t << (inserted ? " (new)" : " (seen)");
    }
    ASSERT_EQ(ids.size(), expected.size());
    for (const auto& [text, id] : expected) {
        EXPECT_EQ(ids.find(text), id);
        EXPECT_EQ(ids.text(id), text);
        EXPECT_EQ(ids.hash(id), std::hash<std::string>()(text));
    }
    EXPECT_EQ(ids.find("not an address"), address_ids::none);
    // The empty text is a text like any other.
    EXPECT_EQ(ids.intern(""), static_cast<address_ids::id>(expected.size()));
    EXPECT_EQ(ids.find(""), static_cast<address_ids::id>(expected.size()));
}

// Texts that share their first 8 bytes or more, one a prefix of another, bytes above 0x7f
// and the empty text, besides the usual addresses: the ids come sorted as the texts sort.
TEST(AddressIds, InTextOrderSortsAsTheTextsDo) {
    std::vector<std::string> texts = addressTexts(3000, 5);
    for (const char* t : {"", "192.168.1.1", "192.168.1.10", "192.168.1.100", "192.168.1",
                          "192.168.", "192.168", "2001:db8::1", "2001:db8::", "\xff\x01", "\x7f"}) {
        texts.emplace_back(t);
    }
    texts.emplace_back(std::string("abcdefgh\0", 9));
    texts.emplace_back("abcdefgh");
    address_ids ids;
    for (const std::string& t : texts) ids.intern(t);

    const std::vector<address_ids::id> order = ids.in_text_order();
    ASSERT_EQ(order.size(), ids.size());
    std::vector<std::string> got;
    for (const address_ids::id i : order) got.push_back(ids.text(i));
    std::vector<std::string> expected;
    for (address_ids::id i = 0; i < ids.size(); ++i) expected.push_back(ids.text(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST(AddressIds, TextsStayInPlaceWhileTheTableGrows) {
    address_ids ids;
    const std::string& first = ids.text(ids.intern("2001:db8::1234:5678:9abc"));
    const std::string* where = &first;
    for (const std::string& t : addressTexts(20000, 2)) ids.intern(t);
    EXPECT_EQ(&ids.text(0), where);
    EXPECT_EQ(*where, "2001:db8::1234:5678:9abc");
}

// The order of a text-keyed std::unordered_map is what the entropy sums and the averages
// of the export follow, to the last bit: the list must give it after any sequence of
// insertions, whether it was taken between them (and only spliced) or not.
struct OrderCase {
    const char* name;
    std::size_t texts;
    std::size_t listEvery;  // take the list after this many insertions; 0: only at the end
    unsigned seed;
};

class TextMapOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(TextMapOrder, ListAndIterationFollowTheMapOfTexts) {
    const OrderCase& c = GetParam();
    address_ids ids;
    text_map_order order;
    std::unordered_map<std::string, int> map;
    std::size_t inserted = 0;
    std::vector<address_ids::id> since;  // inserted since the last list
    std::size_t generation = order.generation();
    auto check = [&] {
        const std::vector<std::string> expected = mapOrder(map);
        std::vector<std::string> listed;
        const std::vector<address_ids::id>& list = order.list();
        for (address_ids::id i : list) listed.push_back(ids.text(i));
        ASSERT_EQ(listed, expected) << "after " << inserted << " insertions";
        for (std::size_t k = 0; k < list.size(); ++k) ASSERT_EQ(order.position(list[k]), k);
        // Without a rehash, the places of the new ids, in order.
        std::vector<address_ids::id> places;
        if (order.generation() == generation) {
            for (address_ids::id i : since) places.push_back(order.position(i));
            std::sort(places.begin(), places.end());
        }
        ASSERT_EQ(order.added(), places);
        since.clear();
        generation = order.generation();
        std::vector<std::string> walked;
        for (address_ids::id i : order) walked.push_back(ids.text(i));
        ASSERT_EQ(walked, expected);
        std::vector<std::string> visited;
        order.for_each([&](address_ids::id i) { visited.push_back(ids.text(i)); });
        ASSERT_EQ(visited, expected);
    };
    for (const std::string& t : addressTexts(c.texts, c.seed)) {
        const address_ids::id i = ids.intern(t);
        if (!map.try_emplace(t, 0).second) {
            EXPECT_TRUE(order.contains(i));
            continue;
        }
        EXPECT_FALSE(order.contains(i));
        order.insert(i, ids);
        EXPECT_TRUE(order.contains(i));
        since.push_back(i);
        ++inserted;
        if (c.listEvery != 0 && inserted % c.listEvery == 0) check();
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(order.size(), map.size());
    check();
}

INSTANTIATE_TEST_SUITE_P(
    Insertions, TextMapOrder,
    testing::Values(OrderCase{"Empty", 0, 0, 1}, OrderCase{"One", 1, 1, 2},
                    OrderCase{"EveryInsertion", 300, 1, 3}, OrderCase{"EverySeventh", 3000, 7, 4},
                    OrderCase{"EveryThousand", 60000, 1000, 5},
                    // Rehashes fall between lists and inside runs of splices alike.
                    OrderCase{"Irregular", 20000, 333, 6}, OrderCase{"AtTheEndOnly", 50000, 0, 7}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// Addresses that are not in the order, and a copy, which must not share the list.
TEST(TextMapOrderEdges, CopyKeepsItsOwnLinksAndOrder) {
    address_ids ids;
    text_map_order a;
    std::unordered_map<std::string, int> mapA;
    for (const std::string& t : addressTexts(500, 8)) {
        if (mapA.try_emplace(t, 0).second) a.insert(ids.intern(t), ids);
    }
    a.list();
    text_map_order b = a;
    std::unordered_map<std::string, int> mapB = mapA;
    for (const std::string& t : addressTexts(500, 9)) {
        if (mapB.try_emplace(t, 0).second) b.insert(ids.intern(t), ids);
    }
    std::vector<std::string> listedA, listedB;
    for (address_ids::id i : a.list()) listedA.push_back(ids.text(i));
    for (address_ids::id i : b.list()) listedB.push_back(ids.text(i));
    EXPECT_EQ(listedA, mapOrder(mapA));
    EXPECT_EQ(listedB, mapOrder(mapB));
    const address_ids::id unlisted = ids.intern("unlisted text");
    EXPECT_FALSE(a.contains(unlisted));
    EXPECT_FALSE(a.contains(unlisted + 1000));
}

// Each byte of an address counts: addresses that differ in any one byte get texts of their
// own, and an address seen again keeps its text id.
template <std::size_t N>
void expectEveryByteToCount() {
    SCOPED_TRACE(N);
    address_text_cache<N> cache;
    std::array<std::uint8_t, N> base{};
    for (std::size_t i = 0; i < N; ++i) base[i] = static_cast<std::uint8_t>(7 * i + 1);
    for (std::size_t p = 0; p < N; ++p) {
        std::array<std::uint8_t, N> other = base;
        other[p] ^= 0x80;
        const std::string name = "other " + std::to_string(p);
        auto base_text = [] { return std::string("base"); };
        auto other_text = [&] { return name; };
        const auto first = cache.get_pair(base.data(), other.data(), base_text, other_text);
        EXPECT_EQ(*first.first.text, "base");
        EXPECT_EQ(*first.second.text, name);
        const auto again = cache.get_pair(base.data(), other.data(), base_text, other_text);
        EXPECT_EQ(again.first.id, first.first.id);
        EXPECT_EQ(again.second.id, first.second.id);
    }
}

TEST(AddressTextCache, EveryByteOfAnAddressCounts) {
    expectEveryByteToCount<4>();
    expectEveryByteToCount<6>();
    expectEveryByteToCount<16>();
}

TEST(IdTable, RecordsStayInPlaceAndCopiesAreTheirOwn) {
    id_table<std::string> table;
    table.grow_to(1);
    table[0] = "first";
    const std::string* where = &table[0];
    table.grow_to(100000);
    EXPECT_EQ(table.size(), 100000u);
    EXPECT_EQ(&table[0], where);
    EXPECT_EQ(table[99999], "");
    table[99999] = "last";
    // Growing to a smaller size changes nothing.
    table.grow_to(10);
    EXPECT_EQ(table.size(), 100000u);

    id_table<std::string> copy = table;
    copy[0] = "changed";
    EXPECT_EQ(table[0], "first");
    EXPECT_EQ(copy[99999], "last");
    EXPECT_EQ(copy.size(), table.size());
}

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
