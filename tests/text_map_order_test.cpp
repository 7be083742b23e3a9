#include "store/text_map_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures.h"
#include "store/address_ids.h"

using fixtures::address_texts;

namespace {

template <class Map>
std::vector<std::string> mapOrder(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

}  // namespace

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
    for (const std::string& t : address_texts(c.texts, c.seed)) {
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
    for (const std::string& t : address_texts(500, 8)) {
        if (mapA.try_emplace(t, 0).second) a.insert(ids.intern(t), ids);
    }
    a.list();
    text_map_order b = a;
    std::unordered_map<std::string, int> mapB = mapA;
    for (const std::string& t : address_texts(500, 9)) {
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
