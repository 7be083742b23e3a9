/*
 * Checks that conversation_table groups segments by their pair of endpoints, whichever way they
 * travel, and summarises the delays between consecutive ones. Hand-written cases and a long random
 * run both feed segments through add, look the conversations up from both directions and hand the
 * records to expectRecord. The expected values follow one model: the sender of the first segment
 * becomes a, and a later segment adds its time minus that of the one added before it. The order of
 * adding therefore matters, and times may run backwards.
 */
#include "store/conversation_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "store/address_ids.h"

using std::chrono::microseconds;

namespace {

struct endpoint {
    address_ids::id address;
    std::int32_t port;
};

struct segment {
    endpoint from, to;
    std::int64_t t;
};

// What the table should hold once the segments are in: delays has one entry fewer than the
// conversation has segments, and last is the time of the segment added last, not the greatest
// time. Segments at 10 and then 9 give delays {-1} and last 9.
struct expected_conversation {
    endpoint a, b;
    std::vector<std::int64_t> delays;
    std::int64_t last;
};

struct TableCase {
    std::string name;
    std::vector<segment> segments;
    std::vector<expected_conversation> conversations;
};

void add(conversation_table& table, const segment& s) {
    table.add(s.from.address, s.from.port, s.to.address, s.to.port, microseconds(s.t));
}

// The record must be the conversation of a and b in this orientation, with these delays.
void expectRecord(const conversation_table& table, const conversation_table::record* r,
                  const expected_conversation& c) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->a, c.a.address);
    EXPECT_EQ(r->portA, c.a.port);
    EXPECT_EQ(r->b, c.b.address);
    EXPECT_EQ(r->portB, c.b.port);
    EXPECT_EQ(r->last_timestamp, c.last);
    // The first segment has no predecessor, so n packets leave n - 1 delays.
    EXPECT_EQ(table.packets(*r), static_cast<std::int64_t>(c.delays.size()) + 1);
    const delay_summary* d = table.delays(*r);
    // A conversation of one segment has a null summary rather than one with count 0. Returning
    // here also keeps min_element and max_element below from dereferencing the end of an empty
    // vector.
    if (c.delays.empty()) {
        EXPECT_EQ(d, nullptr);
        return;
    }
    ASSERT_NE(d, nullptr);
    // 128 bits, since a few delays near the 64-bit limits would overflow a 64-bit sum. The
    // comparison below is passed as a plain bool, so gtest need not print the wide values.
    __int128 sum = 0;
    for (std::int64_t x : c.delays) sum += x;
    EXPECT_EQ(d->count(), c.delays.size());
    EXPECT_TRUE(d->sum() == sum);
    EXPECT_EQ(d->min(), *std::min_element(c.delays.begin(), c.delays.end()));
    EXPECT_EQ(d->max(), *std::max_element(c.delays.begin(), c.delays.end()));
}

class ConversationTableTest : public testing::TestWithParam<TableCase> {};

}  // namespace

TEST_P(ConversationTableTest, SegmentsCountIntoTheConversationOfTheirEndpoints) {
    const TableCase& c = GetParam();
    conversation_table table;
    for (const segment& s : c.segments) add(table, s);
    ASSERT_EQ(table.size(), c.conversations.size());
    std::size_t withDelays = 0;
    for (const expected_conversation& e : c.conversations) {
        withDelays += e.delays.empty() ? 0 : 1;
        // Found from either direction, always as the same record.
        const auto* forward = table.find(e.a.address, e.a.port, e.b.address, e.b.port);
        const auto* backward = table.find(e.b.address, e.b.port, e.a.address, e.a.port);
        EXPECT_EQ(forward, backward);
        expectRecord(table, forward, e);
    }
    EXPECT_EQ(table.with_delays(), withDelays);
}

constexpr address_ids::id kLastId = address_ids::none - 1;
constexpr std::int32_t kMaxPort = std::numeric_limits<std::int32_t>::max();

// In the first case the times 0, 5000 and 8000 give delays 5000 and 3000, whichever side sent. In
// the last one the minimum minus the maximum is 1 - 2^64, which wraps to 1 modulo 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationTableTest,
    testing::Values(
        TableCase{"ReplyJoinsTheFirstSendersRecord",
                  {{{1, 1000}, {2, 80}, 0}, {{2, 80}, {1, 1000}, 5000}, {{1, 1000}, {2, 80}, 8000}},
                  {{{1, 1000}, {2, 80}, {5000, 3000}, 8000}}},
        TableCase{"FirstSegmentFromTheServerMakesItA",
                  {{{2, 80}, {1, 1000}, 7}, {{1, 1000}, {2, 80}, 9}},
                  {{{2, 80}, {1, 1000}, {2}, 9}}},
        TableCase{"SwappedPortsAreAnotherConversation",
                  {{{1, 1}, {2, 2}, 10}, {{1, 2}, {2, 1}, 20}, {{2, 1}, {1, 2}, 25}},
                  {{{1, 1}, {2, 2}, {}, 10}, {{1, 2}, {2, 1}, {5}, 25}}},
        TableCase{"AnotherPortIsAnotherConversation",
                  {{{1, 1}, {2, 2}, 10}, {{1, 1}, {2, 3}, 20}},
                  {{{1, 1}, {2, 2}, {}, 10}, {{1, 1}, {2, 3}, {}, 20}}},
        TableCase{"EndpointWithItself",
                  {{{4, 5}, {4, 5}, 10}, {{4, 5}, {4, 5}, 9}},
                  {{{4, 5}, {4, 5}, {-1}, 9}}},
        TableCase{"OneAddressTwoPorts",
                  {{{4, 5}, {4, 6}, 10}, {{4, 6}, {4, 5}, 30}},
                  {{{4, 5}, {4, 6}, {20}, 30}}},
        TableCase{"ExtremeIdsAndPorts",
                  {{{0, 0}, {kLastId, -1}, 1},
                   {{kLastId, -1}, {0, 0}, 2},
                   {{kLastId, kMaxPort}, {0, std::numeric_limits<std::int32_t>::min()}, 3}},
                  {{{0, 0}, {kLastId, -1}, {1}, 2},
                   {{kLastId, kMaxPort}, {0, std::numeric_limits<std::int32_t>::min()}, {}, 3}}},
        TableCase{"DelayBetweenSaturatedTimestampsWraps",
                  {{{1, 1}, {2, 2}, std::numeric_limits<std::int64_t>::max()},
                   {{2, 2}, {1, 1}, std::numeric_limits<std::int64_t>::min()}},
                  {{{1, 1}, {2, 2}, {1}, std::numeric_limits<std::int64_t>::min()}}}),
    [](const auto& info) { return info.param.name; });

TEST(ConversationTable, EmptyTableFindsNothing) {
    conversation_table table;
    EXPECT_EQ(table.find(0, 0, 0, 0), nullptr);
    EXPECT_TRUE(table.empty());
}

// Random segments among few addresses and ports, so that replies, swapped ports and
// conversations of an endpoint with itself all occur, against a map that looks the reverse
// key up first and enters the forward one when absent. The table grows through many sizes.
TEST(ConversationTable, MatchesAMapOfDirectedKeysOverRandomSegments) {
    using key = std::tuple<address_ids::id, std::int32_t, address_ids::id, std::int32_t>;
    struct model {
        std::vector<std::int64_t> delays;
        std::int64_t last;
        // Rank of first appearance, from 0, to be compared with the order in which for_each
        // visits.
        std::size_t order;
    };
    std::map<key, model> expected;
    conversation_table table;
    std::mt19937_64 random(12);
    std::uniform_int_distribution<address_ids::id> address(0, 40);
    std::uniform_int_distribution<std::int32_t> port(0, 6);
    std::uniform_int_distribution<std::int64_t> time(-1000000, 1000000);
    for (int i = 0; i < 60000; ++i) {
        const endpoint from{address(random), port(random)}, to{address(random), port(random)};
        const std::int64_t t = time(random);
        table.add(from.address, from.port, to.address, to.port, microseconds(t));
        // At most one of the two directions is in the map, because a key enters only when both
        // lookups have failed.
        auto it = expected.find(key{to.address, to.port, from.address, from.port});
        if (it == expected.end())
            it = expected.find(key{from.address, from.port, to.address, to.port});
        if (it == expected.end()) {
            // size() is read before the insertion, so the first conversation gets order 0 and the
            // next 1.
            it = expected
                     .try_emplace(key{from.address, from.port, to.address, to.port},
                                  model{{}, t, expected.size()})
                     .first;
        } else {
            // Unsigned subtraction wraps where signed overflow would be undefined. With times
            // within a million of 0 the delays stay within two million, so none wraps in this run.
            it->second.delays.push_back(static_cast<std::int64_t>(
                static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(it->second.last)));
        }
        it->second.last = t;
    }
    // 41 addresses and 7 ports make 287 endpoints and 287 * 288 / 2 = 41328 possible
    // conversations, so 60000 segments bring both new ones and repeats. The bound makes sure that
    // the table really grew large.
    ASSERT_GT(expected.size(), 10000u);
    ASSERT_EQ(table.size(), expected.size());

    std::vector<key> byOrder(expected.size());
    std::size_t withDelays = 0;
    for (const auto& [k, m] : expected) {
        byOrder[m.order] = k;
        withDelays += m.delays.empty() ? 0 : 1;
        const auto& [a, pa, b, pb] = k;
        const expected_conversation e{{a, pa}, {b, pb}, m.delays, m.last};
        expectRecord(table, table.find(b, pb, a, pa), e);
        expectRecord(table, table.find(a, pa, b, pb), e);
    }
    EXPECT_EQ(table.with_delays(), withDelays);
    // Endpoint pairs never seen stay absent.
    EXPECT_EQ(table.find(41, 0, 2, 0), nullptr);
    // Addresses are drawn from 0 to 40 and ports from 0 to 6, so address 41 above and port 7 here
    // cannot have been added.
    EXPECT_EQ(table.find(1, 7, 1, 7), nullptr);

    std::size_t n = 0;
    // Records must come in the order of first appearance. A failed ASSERT returns from the lambda
    // alone, so surplus records fail one by one without indexing past byOrder.
    table.for_each([&](const conversation_table::record& r) {
        ASSERT_LT(n, byOrder.size());
        EXPECT_TRUE((key{r.a, r.portA, r.b, r.portB} == byOrder[n])) << n;
        ++n;
    });
    EXPECT_EQ(n, expected.size());
}
