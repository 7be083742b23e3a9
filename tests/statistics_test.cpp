/*
 * Tests the statistics store by feeding it made-up packets and comparing its maps, counters and
 * texts with values worked out by hand or by a plain model. Most cases follow one path: packets
 * and header values go in, addIntervalStat closes an interval, and the records are read back
 * through the const accessors. The checks and entropies do nothing until setDoTests(true), so the
 * tests that need them call it before the first packet. What an interval record holds depends on
 * the closes before it, so the order of packets and closes within a test is part of what is
 * tested. The larger cases draw random traffic from fixed seeds and demand bit-equal floats, which
 * ties them to the order in which addresses enter the store.
 */
#include "store/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "fixtures.h"
#include "store/hashed_text.h"

using fixtures::us;
using std::chrono::microseconds;

namespace {

// One IP packet as the capture pass records it: counted, sized and put on both ends.
void packet(statistics& st, const std::string& src, const std::string& dst, long bytes,
            microseconds t) {
    // The three counts are kept apart: addIpStat_packetSent raises neither the packet count nor
    // the byte sum of an interval record. A test that leaves out one of these calls gets records
    // without that part.
    st.incrementPacketCount();
    st.addPacketSize(static_cast<std::uint32_t>(bytes));
    st.addIpStat_packetSent(src, dst, bytes, t);
}

// Interval records are keyed by the end of the interval, written as decimal microseconds: us(2) is
// looked up as "2000000". If no close ended at that time, at() throws and the test fails there.
const entry_intervalStat& intervalAt(const statistics& st, microseconds end) {
    return st.intervalStatistics().at(std::to_string(end.count()));
}

// Counts line feeds, so text after the last one would not add a line.
int lineCount(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// ---- keys ----

// The store remembers the address ids of texts with text ids; a copy of the store must
// count into its own tables, and another text id for the same text into the same records.
TEST(StatisticsMemo, CopiesCountIntoTheirOwnMapsAndIdsShareTheTextsRecords) {
    const std::string src = "10.0.0.1", dst = "10.0.0.2", tcp = "TCP";
    // Each call takes a fresh text id, so two calls with the same text give equal texts under
    // different ids. The last part of the test needs exactly that.
    auto with_id = [](const std::string& text) {
        hashed_text h = hashed(text);
        h.id = new_text_id();
        return h;
    };
    const hashed_text s = with_id(src), d = with_id(dst), proto = with_id(tcp);
    // One feed adds one to each count checked below and overwrites the sender's MAC. The hashed
    // texts are the same objects for both stores, so the second store meets ids that were already
    // remembered when it was copied.
    auto feed = [&](statistics& st, const std::string& mac) {
        const address_ids::id sender = st.addressId(s), receiver = st.addressId(d);
        st.addPacketSent(sender, receiver, 100, us(1));
        st.countTTL(sender, 64);
        st.countToS(sender, 0);
        st.countProtocol(sender, proto);
        st.countPorts(sender, 1234, receiver, 80);
        st.setMac(sender, hashed(mac));
    };
    // Reads everything back by text, not by id, so a count that went into the wrong store's tables
    // shows up as a wrong n.
    auto expect_counts = [&](const statistics& st, int n, const std::string& mac) {
        EXPECT_EQ(st.ipStatistics().at(src).pkts_sent, n);
        EXPECT_EQ(st.ipStatistics().at(dst).pkts_received, n);
        EXPECT_EQ(st.ttlDistribution().at({src, 64}), n);
        EXPECT_EQ(st.tosDistribution().at({src, 0}), n);
        EXPECT_EQ(st.protocolDistribution().at({src, tcp}), n);
        EXPECT_EQ(st.ipPorts().at({src, "out", 1234}), n);
        EXPECT_EQ(st.ipPorts().at({dst, "in", 80}), n);
        EXPECT_EQ(st.ipMacMapping().at(src), mac);
    };

    statistics a;
    feed(a, "m1");
    // The copy is made after the first feed, so b starts with a's counts and remembered ids.
    // Feeding b must bring b to 2 and leave a at 1.
    statistics b = a;
    feed(b, "m2");
    expect_counts(a, 1, "m1");
    expect_counts(b, 2, "m2");
    // The same check for assignment over a store that already has contents: a takes over b's 2 and
    // is fed to 3, while b stays at 2.
    a = b;
    feed(a, "m3");
    expect_counts(a, 3, "m3");
    expect_counts(b, 2, "m2");

    // The same texts under new ids, and without ids, reach the same records.
    const hashed_text s2 = with_id(src);
    // Three feeds, one count under the new id and one by plain text make 5. The size of 1 shows
    // that neither route opened a second row.
    a.countTTL(a.addressId(s2), 64);
    a.incrementTTLcount(src, 64);
    EXPECT_EQ(a.ttlDistribution().at({src, 64}), 5);
    EXPECT_EQ(a.ttlDistribution().size(), 1u);
}

// The operations by text look their sender up before their receiver, as the dissection
// does: the ids, and with them the order of the float sums, follow the packets.
TEST(StatisticsKeys, OperationsByTextGiveTheSenderTheFirstId) {
    // The receiver sorts before the sender as text, so ids given out in text order would come out
    // the other way round.
    const std::string sender = "10.0.0.9", receiver = "10.0.0.1";
    const std::vector<std::function<void(statistics&)>> operations = {
        [&](statistics& st) { st.addIpStat_packetSent(sender, receiver, 60, us(1)); },
        [&](statistics& st) { st.incrementPortCount(sender, 1234, receiver, 80); },
        [&](statistics& st) { st.addConvStat(sender, 1234, receiver, 80, us(1)); },
    };
    // Each operation gets its own store, because ids start at 0 in a new store and an address
    // keeps the id it got first.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        statistics st;
        operations[i](st);
        EXPECT_EQ(st.addressId(hashed(sender)), 0u) << "operation " << i;
        EXPECT_EQ(st.addressId(hashed(receiver)), 1u) << "operation " << i;
    }
}

// One call enters two keys, the source port as "out" and the destination port as "in". The two
// calls therefore make four keys, although the second has the same address and port at both ends.
TEST(StatisticsKeys, DirectionAndLetterCaseMakeDistinctKeys) {
    statistics st;
    st.incrementPortCount("fe80::a", 80, "fe80::A", 80);
    st.incrementPortCount("fe80::b", 53, "fe80::b", 53);
    const auto& ports = st.ipPorts();
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports.at({"fe80::a", "out", 80}), 1);
    EXPECT_EQ(ports.at({"fe80::A", "in", 80}), 1);
    EXPECT_EQ(ports.at({"fe80::b", "out", 53}), 1);
    EXPECT_EQ(ports.at({"fe80::b", "in", 53}), 1);
    EXPECT_EQ(ports.count({"fe80::a", "in", 80}), 0u);
    // The map would still give right answers if these two hashes were equal. The check is that the
    // direction takes part in the hash, so that the two ends do not collide for each address and
    // port.
    EXPECT_NE(std::hash<ipAddress_inOut_port>()({"fe80::b", "in", 53}),
              std::hash<ipAddress_inOut_port>()({"fe80::b", "out", 53}));
}

// ---- capture-wide counters ----

TEST(StatisticsStore, NewStoreIsEmpty) {
    statistics st;
    EXPECT_EQ(st.getPacketCount(), 0);
    EXPECT_EQ(st.getSumPacketSize(), 0u);
    EXPECT_EQ(to_microseconds(st.getTimestampFirstPacket()).count(), 0);
    EXPECT_EQ(to_microseconds(st.getTimestampLastPacket()).count(), 0);
    EXPECT_FALSE(st.getDoTests());
    // With no packets the average is NaN, not zero, so callers have to expect it.
    EXPECT_TRUE(std::isnan(st.getAvgPacketSize()));
}

// (100 + 200 + 300) / 3 is 200 bytes, and 200 / 1024 is 0.1953125 kbytes.
TEST(StatisticsStore, AveragePacketSizeInKbytes) {
    statistics st;
    for (std::uint32_t size : {100u, 200u, 300u}) {
        st.incrementPacketCount();
        st.addPacketSize(size);
    }
    EXPECT_EQ(st.getSumPacketSize(), 600u);
    EXPECT_FLOAT_EQ(st.getAvgPacketSize(), 0.1953125f);
}

// A float has 24 bits of precision, so 2^24 + 1 would round back to 2^24 if the sum were kept in
// one. The two sizes of 0xFFFFFFFF then push the sum past 32 bits, to 8606711807, which is why the
// expected value is computed with ull constants.
TEST(StatisticsStore, ByteSumStaysExactPast16MiB) {
    statistics st;
    st.addPacketSize(1u << 24);
    st.addPacketSize(1);
    EXPECT_EQ(st.getSumPacketSize(), (1u << 24) + 1);
    st.addPacketSize(0xFFFFFFFFu);
    st.addPacketSize(0xFFFFFFFFu);
    EXPECT_EQ(st.getSumPacketSize(), (1ull << 24) + 1 + 2 * 0xFFFFFFFFull);
}

// ---- per-address accumulation ----

TEST(StatisticsHosts, FirstPacketCreatesBothEnds) {
    // 1500 / 1024 is 1.46484375, which a float holds exactly, so the kbytes can be compared with
    // EXPECT_EQ.
    statistics st;
    st.addIpStat_packetSent("10.0.0.1", "192.168.1.7", 1500, us(5));
    const auto& ips = st.ipStatistics();
    ASSERT_EQ(ips.size(), 2u);
    const entry_ipStat& a = ips.at("10.0.0.1");
    const entry_ipStat& b = ips.at("192.168.1.7");
    EXPECT_EQ(a.pkts_sent, 1);
    EXPECT_EQ(a.pkts_received, 0);
    EXPECT_EQ(b.pkts_sent, 0);
    EXPECT_EQ(b.pkts_received, 1);
    EXPECT_EQ(a.kbytes_sent, 1.46484375f);
    EXPECT_EQ(a.kbytes_received, 0.0f);
    EXPECT_EQ(b.kbytes_received, 1.46484375f);
    EXPECT_EQ(hostClass("10.0.0.1", a), "A-private");
    EXPECT_EQ(hostClass("192.168.1.7", b), "C-private");
    // Copies the kept timestamps into a vector, which can then be compared with an expected one in
    // a single step.
    auto values = [](const timestamp_list& list) {
        return std::vector<microseconds>(list.values().begin(), list.values().end());
    };
    EXPECT_EQ(values(st.hostTimestamps("10.0.0.1").sent), std::vector<microseconds>{us(5)});
    EXPECT_TRUE(st.hostTimestamps("10.0.0.1").received.empty());
    EXPECT_EQ(values(st.hostTimestamps("192.168.1.7").received), std::vector<microseconds>{us(5)});
    EXPECT_TRUE(st.hostTimestamps("192.168.1.7").sent.empty());
}

// Sender and receiver are the same record here. Both halves of it must be counted, and no second
// row may appear.
TEST(StatisticsHosts, PacketToItselfCountsBothWays) {
    statistics st;
    st.addIpStat_packetSent("10.0.0.1", "10.0.0.1", 1024, us(1));
    ASSERT_EQ(st.ipStatistics().size(), 1u);
    const entry_ipStat& a = st.ipStatistics().at("10.0.0.1");
    EXPECT_EQ(a.pkts_sent, 1);
    EXPECT_EQ(a.pkts_received, 1);
    EXPECT_EQ(a.kbytes_sent, 1.0f);
    EXPECT_EQ(a.kbytes_received, 1.0f);
}

TEST(StatisticsHosts, KeyedCounters) {
    // TTL, MSS, window and ToS are each counted twice: per address and value in the Distribution
    // maps, and per value over the addresses in the Values maps. TTL 64 from two addresses is 1
    // and 1 in the first and 2 in the second.
    statistics st;
    st.incrementTTLcount("10.0.0.1", 64);
    st.incrementTTLcount("10.0.0.2", 64);
    EXPECT_EQ(st.ttlValues(), (std::unordered_map<int, int>{{64, 2}}));
    EXPECT_EQ(st.ttlDistribution().at({"10.0.0.1", 64}), 1);
    EXPECT_EQ(st.ttlDistribution().at({"10.0.0.2", 64}), 1);

    st.incrementMSScount("10.0.0.1", 1460);
    st.incrementMSScount("10.0.0.1", 1460);
    st.incrementWinCount("10.0.0.1", 65535);
    st.incrementToScount("10.0.0.2", 0xB8);
    EXPECT_EQ(st.mssDistribution().at({"10.0.0.1", 1460}), 2);
    EXPECT_EQ(st.mssValues().at(1460), 2);
    EXPECT_EQ(st.winDistribution().at({"10.0.0.1", 65535}), 1);
    EXPECT_EQ(st.winValues().at(65535), 1);
    EXPECT_EQ(st.tosDistribution().at({"10.0.0.2", 0xB8}), 1);
    EXPECT_EQ(st.tosValues().at(0xB8), 1);

    st.incrementProtocolCount("10.0.0.1", "TCP");
    st.incrementProtocolCount("10.0.0.1", "TCP");
    EXPECT_EQ(st.protocolDistribution().size(), 1u);
    EXPECT_EQ(st.protocolDistribution().at({"10.0.0.1", "TCP"}), 2);
}

// An empty MAC overwrites the earlier one and the row stays: at() would throw if the assignment
// had erased it.
TEST(StatisticsHosts, LastMacWinsEvenWhenEmpty) {
    statistics st;
    st.assignMacAddress("10.0.0.1", "00:11:22:33:44:55");
    st.assignMacAddress("10.0.0.1", "");
    EXPECT_EQ(st.ipMacMapping().at("10.0.0.1"), "");
}

// ---- conversations ----

struct ConvCase {
    bool firstFromA;  // whether the first segment goes from A:1000 to B:80
};

class StatisticsConversation : public testing::TestWithParam<ConvCase> {};

// The row is keyed by the direction of the first segment, and answers are counted into that same
// row. Running it with both starting directions shows that the key follows the order of arrival
// and not the addresses or ports.
TEST_P(StatisticsConversation, BothDirectionsShareTheFirstSegmentsKey) {
    statistics st;
    const microseconds t = us(1000);
    const bool a = GetParam().firstFromA;
    auto segment = [&](bool fromA, microseconds when) {
        if (fromA) {
            st.addConvStat("10.0.0.1", 1000, "10.0.0.2", 80, when);
        } else {
            st.addConvStat("10.0.0.2", 80, "10.0.0.1", 1000, when);
        }
    };
    // The delays are taken between neighbouring segments of either direction: 5000 - 0 = 5000 and
    // 8000 - 5000 = 3000. That gives the sum of 8000, the minimum of 3000 and the maximum of 5000
    // expected below.
    segment(a, t);
    segment(!a, t + microseconds(5000));
    segment(a, t + microseconds(8000));

    const conversation_view convs = st.convStatistics();
    ASSERT_EQ(convs.size(), 1u);
    // A lookup does not try the reversed direction, so exactly one of these two counts is 1.
    EXPECT_EQ(convs.count("10.0.0.1", 1000, "10.0.0.2", 80), a ? 1u : 0u);
    EXPECT_EQ(convs.count("10.0.0.2", 80, "10.0.0.1", 1000), a ? 0u : 1u);
    const conversation_row r =
        a ? convs.at("10.0.0.1", 1000, "10.0.0.2", 80) : convs.at("10.0.0.2", 80, "10.0.0.1", 1000);
    EXPECT_EQ(r.pkts_count, 3);
    EXPECT_EQ(r.last_timestamp, t + microseconds(8000));
    // ASSERT stops the test here, since the lines below would otherwise go through a null pointer.
    ASSERT_NE(r.delays, nullptr);
    EXPECT_EQ(r.delays->count(), 2u);
    EXPECT_EQ(r.delays->sum(), 8000);
    EXPECT_EQ(r.delays->min(), 3000);
    EXPECT_EQ(r.delays->max(), 5000);
}

INSTANTIATE_TEST_SUITE_P(Directions, StatisticsConversation,
                         testing::Values(ConvCase{true}, ConvCase{false}));

// Both ends have the same address and port, so the key equals its own reverse and the segments
// must still share one row.
TEST(StatisticsConversationEdges, SingleSegmentHasNoDelayAndEarlierSegmentGivesNegativeDelay) {
    statistics st;
    st.addConvStat("10.0.0.1", 5, "10.0.0.1", 5, us(10));
    const conversation_row one = st.convStatistics().at("10.0.0.1", 5, "10.0.0.1", 5);
    EXPECT_EQ(one.pkts_count, 1);
    // A row has no delay record until its second segment arrives, so readers of delays must check
    // for null.
    EXPECT_EQ(one.delays, nullptr);
    EXPECT_EQ(st.convStatistics().withDelays(), 0u);

    // This segment is stamped one second before the last one, so the delay is -1000000
    // microseconds. The last timestamp moves back to 9 seconds, because it follows the order of
    // arrival and not the latest time.
    st.addConvStat("10.0.0.1", 5, "10.0.0.1", 5, us(9));
    const conversation_row two = st.convStatistics().at("10.0.0.1", 5, "10.0.0.1", 5);
    EXPECT_EQ(st.convStatistics().size(), 1u);
    EXPECT_EQ(two.pkts_count, 2);
    ASSERT_NE(two.delays, nullptr);
    EXPECT_EQ(two.delays->count(), 1u);
    EXPECT_EQ(two.delays->sum(), us(-1).count());
    EXPECT_EQ(two.delays->min(), us(-1).count());
    EXPECT_EQ(two.delays->max(), us(-1).count());
    EXPECT_EQ(two.last_timestamp, us(9));
}

// Saturated timestamps lie further apart than 64 bits hold: the delay wraps around
// instead of overflowing.
TEST(StatisticsConversationEdges, DelayBetweenSaturatedTimestampsWraps) {
    // Modulo 2^64, lowest - highest is -(2^64 - 1), which wraps to 1, and highest - lowest is 2^64
    // - 1, which wraps to -1. Signed subtraction would be undefined behaviour for both.
    statistics st;
    const auto lowest = microseconds(std::numeric_limits<std::int64_t>::min());
    const auto highest = microseconds(std::numeric_limits<std::int64_t>::max());
    st.addConvStat("10.0.0.1", 5, "10.0.0.2", 6, highest);
    st.addConvStat("10.0.0.1", 5, "10.0.0.2", 6, lowest);
    st.addConvStat("10.0.0.1", 5, "10.0.0.2", 6, highest);
    const conversation_row e = st.convStatistics().at("10.0.0.1", 5, "10.0.0.2", 6);
    ASSERT_NE(e.delays, nullptr);
    EXPECT_EQ(e.delays->count(), 2u);
    EXPECT_EQ(e.delays->min(), -1);
    EXPECT_EQ(e.delays->max(), 1);
}

// ---- conformance checks ----

struct ToSCase {
    // Held as an int to keep the tables plain. The test narrows it to a byte, so values belong in
    // 0 to 255.
    int tos;
    int valid;
    int invalid;
};

class StatisticsToS : public testing::TestWithParam<ToSCase> {};

// A single byte is checked per store, so each count is 0 or 1. The byte 0x00 counts on neither
// side, so valid and invalid need not add up to the number of bytes checked.
TEST_P(StatisticsToS, CountsDscpValidity) {
    statistics st;
    st.setDoTests(true);
    st.checkToS(static_cast<std::uint8_t>(GetParam().tos));
    EXPECT_EQ(st.getValidToSCount(), GetParam().valid);
    EXPECT_EQ(st.getInvalidToSCount(), GetParam().invalid);
}

// The lowest bits matter to these results: 0x04 counts as invalid and 0x05 as valid, though their
// upper six bits are the same. A check reduced to those six bits would not pass this table.
INSTANTIATE_TEST_SUITE_P(Bytes, StatisticsToS,
                         testing::Values(ToSCase{0x00, 0, 0}, ToSCase{0x01, 1, 0},
                                         ToSCase{0x02, 1, 0}, ToSCase{0x03, 1, 0},
                                         ToSCase{0x04, 0, 1}, ToSCase{0x05, 1, 0},
                                         ToSCase{0x08, 1, 0}, ToSCase{0x10, 0, 1},
                                         ToSCase{0x18, 0, 1}, ToSCase{0x28, 1, 0},
                                         ToSCase{0xB8, 1, 0}, ToSCase{0xE0, 1, 0},
                                         ToSCase{0xFC, 0, 1}, ToSCase{0xFD, 1, 0}));

// A payload counts when the layer holds bytes past its header; -1 is a layer not decoded.
TEST(StatisticsChecks, PayloadCountsOnlyBytesPastTheHeader) {
    // The last size, 2^40, has nothing but zeros in its low 32 bits. Narrowed to 32 bits it would
    // look like an empty payload and not be counted.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {-1, 0}, {0, 0}, {1, 1}, {1460, 1}, {std::int64_t{1} << 40, 1}};
    for (const auto& [size, counted] : cases) {
        statistics st;
        st.setDoTests(true);
        st.checkPayloadSize(size);
        EXPECT_EQ(st.getPayloadCount(), counted) << size;
    }
}

TEST(StatisticsChecks, TcpChecksumVerdictsCountEachWay) {
    statistics st;
    st.setDoTests(true);
    for (bool matches : {true, false, false, true, false}) st.countTCPChecksum(matches);
    EXPECT_EQ(st.getCorrectTCPChecksumCount(), 2);
    EXPECT_EQ(st.getIncorrectTCPChecksumCount(), 3);
}

// A new store starts with the checks off. The same inputs count in the tests above, 0x04 as
// invalid and 0xB8 as valid, so the zeros here come from the switch alone.
TEST(StatisticsChecks, SwitchedOffChangesNothing) {
    statistics st;
    st.checkToS(0x04);
    st.checkToS(0xB8);
    st.checkPayloadSize(1);
    st.countTCPChecksum(true);
    st.countTCPChecksum(false);
    EXPECT_EQ(st.getValidToSCount(), 0);
    EXPECT_EQ(st.getInvalidToSCount(), 0);
    EXPECT_EQ(st.getPayloadCount(), 0);
    EXPECT_EQ(st.getCorrectTCPChecksumCount(), 0);
    EXPECT_EQ(st.getIncorrectTCPChecksumCount(), 0);
}

// ---- entropies ----

struct EntropyCase {
    // Entry k is the number of packets sent by the address ending in k + 1.
    std::vector<int> sentPerAddress;
    // Expected entropy in bits. For {3, 1} the shares are 0.75 and 0.25, which give 0.3112781 +
    // 0.5 = 0.8112781.
    float entropy;
};

class StatisticsEntropy : public testing::TestWithParam<EntropyCase> {};

// The first packet is stamped 10 seconds and the interval also starts there, so the interval
// covers the whole capture and both calculations must give the same value.
TEST_P(StatisticsEntropy, SourceEntropyOverIntervalAndCapture) {
    statistics st;
    st.setDoTests(true);
    const auto& counts = GetParam().sentPerAddress;
    std::int64_t t = 10;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        for (int n = 0; n < counts[k]; ++n) {
            packet(st, "10.0.0." + std::to_string(k + 1), "10.9.9.9", 100, us(t++));
        }
    }
    const std::vector<float> interval = st.calculateLastIntervalIPsEntropy(us(10));
    const std::vector<float> cumulative = st.calculateIPsCumEntropy();
    // Element 0 is the entropy of the sources and element 1 that of the destinations. The sizes
    // are asserted first because both elements are read below.
    ASSERT_EQ(interval.size(), 2u);
    ASSERT_EQ(cumulative.size(), 2u);
    EXPECT_FLOAT_EQ(interval[0], GetParam().entropy);
    EXPECT_FLOAT_EQ(cumulative[0], GetParam().entropy);
    // Everything went to one address.
    EXPECT_EQ(interval[1], 0.0f);
    EXPECT_EQ(cumulative[1], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Counts, StatisticsEntropy,
                         testing::Values(EntropyCase{{5}, 0.0f}, EntropyCase{{2, 2}, 1.0f},
                                         EntropyCase{{3, 1}, 0.8112781f},
                                         EntropyCase{{1, 1, 1}, 1.5849625f},
                                         EntropyCase{{2, 1, 1}, 1.5f}));

// The closes against a plain model of the same packets: a map keyed by the address texts
// (whose order the float sums follow), full timestamp vectors and the linear closest-index
// scan. Entropies and rates must agree to the last bit, whether a host's latest packet is
// before an interval's start, at it or after it, and with packets out of order.
struct CloseCase {
    // Becomes the last part of the test's name, so it must be unique in the list and use letters,
    // digits or underscores, as GoogleTest asks.
    const char* name;
    int addresses;
    // The number of closes should divide this. Each close takes packets / closes packets, and a
    // remainder would never be sent.
    int packets;
    int latePercent;  // packets stamped before the one before them
    int closes;
    unsigned seed;
};

class StatisticsCloses : public testing::TestWithParam<CloseCase> {};

// Plays the same packets into the store and the model, and compares the two after each close. The
// model recounts its full lists every time, which is slow but leaves little room for error.
TEST_P(StatisticsCloses, AgreeWithTheLinearScanOverATextKeyedMap) {
    const CloseCase& c = GetParam();
    struct model_host {
        std::vector<microseconds> sent, received;
        // Zero stands for not set yet, so the first rate that is not zero replaces it, in the
        // minimum as well.
        float maxRate = 0, minRate = 0;
    };
    std::unordered_map<std::string, model_host> model;
    // Each term is computed in double and the running sum is rounded to float after it. Summing in
    // double and rounding once at the end could change the last bit, and the comparisons below are
    // exact. Shares of zero are skipped because 0 * log2(0) is NaN.
    auto entropyOf = [](const std::vector<float>& ps) {
        float H = 0;
        for (float p : ps) {
            if (p > 0) {
                H = static_cast<float>(static_cast<double>(-p) * std::log2(static_cast<double>(p)) +
                                       static_cast<double>(H));
            }
        }
        return H;
    };
    // The standard fixes the sequence of mt19937 for a given seed, so a failing case fails again
    // with the same packets.
    std::mt19937 rng(c.seed);
    statistics st;
    st.setDoTests(true);
    std::int64_t clock = 1000;
    std::int64_t packets = 0;
    const int perClose = c.packets / c.closes;
    for (int close = 0; close < c.closes; ++close) {
        for (int k = 0; k < perClose; ++k) {
            // The clock moves by 0, 1 or 2 microseconds, so runs of packets with equal timestamps
            // occur often.
            clock += static_cast<std::int64_t>(rng() % 3);
            // A late packet is stamped up to 49 microseconds back, but the clock itself stays
            // where it is. Later packets go on from the clock, not from the late stamp.
            const std::int64_t late =
                static_cast<int>(rng() % 100) < c.latePercent ? rng() % 50 : 0;
            const microseconds t(clock - late);
            const std::string src = "10.0." + std::to_string(rng() % c.addresses);
            const std::string dst = "10.0." + std::to_string(rng() % c.addresses);
            packet(st, src, dst, 60, t);
            // The sender is entered before the receiver, as the store does it. The iteration order
            // of an unordered_map can depend on the order of insertion, and the last bits of the
            // float sums depend on the iteration order.
            model[src].sent.push_back(t);
            model[dst].received.push_back(t);
            ++packets;
        }
        // Starts before, at and after packets already seen.
        const microseconds start(clock - static_cast<std::int64_t>(rng() % 40) +
                                 (close % 3 == 0 ? 10 : 0));
        // With an interval of one second, the rate is simply the number of packets counted since
        // the start.
        const std::int64_t interval = 1000000;
        // The clock never goes back and close grows by one, so the end times all differ and no
        // record replaces an earlier one.
        st.addIntervalStat(interval, start, microseconds(clock + 1 + close));

        std::vector<std::int64_t> sent, received;
        std::int64_t sentTotal = 0, receivedTotal = 0;
        std::vector<float> cumSent, cumReceived;
        for (auto& [address, h] : model) {
            // Counts from the entry closest to the start up to the end of the list. A host without
            // packets is handled apart, as it has no closest entry.
            const std::int64_t s = h.sent.empty() ? 0
                                                  : static_cast<std::int64_t>(h.sent.size()) -
                                                        getClosestIndex(h.sent, start);
            const std::int64_t r = h.received.empty()
                                       ? 0
                                       : static_cast<std::int64_t>(h.received.size()) -
                                             getClosestIndex(h.received, start);
            const float rate = static_cast<float>(s) * 1000000.0f / static_cast<float>(interval);
            // A stored zero gives way to any rate. A host that at first only receives has a rate
            // of 0, and its minimum becomes its first real rate instead of staying at 0.
            if (rate > h.maxRate || h.maxRate == 0) h.maxRate = rate;
            if (h.minRate > rate || h.minRate == 0) h.minRate = rate;
            sent.push_back(s);
            received.push_back(r);
            sentTotal += s;
            receivedTotal += r;
            // Cumulative shares divide by the number of packets so far, not by a sum over the
            // hosts.
            cumSent.push_back(static_cast<float>(h.sent.size()) / static_cast<float>(packets));
            cumReceived.push_back(static_cast<float>(h.received.size()) /
                                  static_cast<float>(packets));
        }
        auto shares = [](const std::vector<std::int64_t>& counts, std::int64_t total) {
            std::vector<float> p;
            // No packets give no shares, and entropyOf makes 0 of an empty list. Dividing would
            // give NaN.
            if (total == 0) return p;
            for (std::int64_t n : counts)
                p.push_back(static_cast<float>(n) / static_cast<float>(total));
            return p;
        };
        const entry_intervalStat& e = intervalAt(st, microseconds(clock + 1 + close));
        // Exact comparison on purpose: a change in the order of the sums or in the rounding must
        // show up. ASSERT ends the case at the first close that differs, since later closes build
        // on the same state.
        ASSERT_EQ(e.ip_src_entropy, entropyOf(shares(sent, sentTotal))) << "close " << close;
        ASSERT_EQ(e.ip_dst_entropy, entropyOf(shares(received, receivedTotal)))
            << "close " << close;
        ASSERT_EQ(e.ip_src_cum_entropy, entropyOf(cumSent)) << "close " << close;
        ASSERT_EQ(e.ip_dst_cum_entropy, entropyOf(cumReceived)) << "close " << close;
        for (const auto& [address, h] : model) {
            const entry_ipStat& got = st.ipStatistics().at(address);
            ASSERT_EQ(got.max_pkt_rate, h.maxRate) << address << " close " << close;
            ASSERT_EQ(got.min_pkt_rate, h.minRate) << address << " close " << close;
        }
    }
    // Shows that the store entered no addresses besides those in the packets.
    EXPECT_EQ(st.ipStatistics().size(), model.size());
}

INSTANTIATE_TEST_SUITE_P(
    Captures, StatisticsCloses,
    testing::Values(CloseCase{"FewBusyHosts", 5, 3000, 0, 30, 1},
                    CloseCase{"FewBusyHostsOutOfOrder", 5, 3000, 20, 30, 2},
                    CloseCase{"ManyQuietHosts", 3000, 6000, 0, 20, 3},
                    CloseCase{"ManyQuietHostsOutOfOrder", 3000, 6000, 10, 20, 4},
                    // Hosts keep coming while closes go on, as in a flood.
                    CloseCase{"NewHostsEveryClose", 100000, 20000, 5, 40, 5},
                    // Counts past 16 bits.
                    CloseCase{"TwoHostsOfManyPackets", 2, 160000, 5, 4, 6}),
    [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

// -1 means that the entropies were not calculated because the checks are off. With the checks on,
// an empty store gives 0, so the two cases can be told apart.
TEST(StatisticsEntropyEdges, EmptyStoreAndSwitchedOff) {
    statistics st;
    EXPECT_EQ(st.calculateIPsCumEntropy(), (std::vector<float>{-1, -1}));
    EXPECT_EQ(st.calculateLastIntervalIPsEntropy(us(0)), (std::vector<float>{-1, -1}));
    st.setDoTests(true);
    EXPECT_EQ(st.calculateIPsCumEntropy(), (std::vector<float>{0, 0}));
    EXPECT_EQ(st.calculateLastIntervalIPsEntropy(us(0)), (std::vector<float>{0, 0}));
}

// ---- interval statistics ----

struct RateCase {
    // Packets sent from the start of the interval on, one second apart.
    int packetsSince;
    // Length in microseconds, passed to addIntervalStat apart from the start and the end.
    std::int64_t interval;
    float rate;
};

class StatisticsIntervalRate : public testing::TestWithParam<RateCase> {};

// The rate is packets * 1000000 / interval, as 5 * 1000000 / 2000000 = 2.5. It uses the interval
// passed in and not end - start, which is 100 seconds here. After a single close, maximum and
// minimum are the same.
TEST_P(StatisticsIntervalRate, PacketsPerSecond) {
    statistics st;
    for (int k = 0; k < GetParam().packetsSince; ++k) {
        packet(st, "10.0.0.1", "10.0.0.2", 60, us(100 + k));
    }
    st.addIntervalStat(GetParam().interval, us(100), us(200));
    const entry_ipStat& e = st.ipStatistics().at("10.0.0.1");
    EXPECT_EQ(e.max_pkt_rate, GetParam().rate);
    EXPECT_EQ(e.min_pkt_rate, GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, StatisticsIntervalRate,
                         testing::Values(RateCase{5, 2000000, 2.5f}, RateCase{1, 1000000, 1.0f},
                                         // Longer than 2^31 microseconds.
                                         RateCase{1, 4294967296ll, 0.00023283064365386962890625f}));

// The packet lies 10 seconds before the start, but as the only entry it is still the closest one.
// The count runs from it to the end of the list, which is 1 - 0 = 1.
TEST(StatisticsInterval, OldPacketStillCountsOnceInLaterInterval) {
    statistics st;
    st.setDoTests(true);
    packet(st, "10.0.0.1", "10.0.0.2", 60, us(0));
    st.addIntervalStat(1000000, us(10), us(11));
    const entry_ipStat& e = st.ipStatistics().at("10.0.0.1");
    EXPECT_EQ(e.max_pkt_rate, 1.0f);
    EXPECT_EQ(e.min_pkt_rate, 1.0f);
}

TEST(StatisticsInterval, ReceiveOnlyAddressKeepsZeroUntilItSends) {
    statistics st;
    packet(st, "10.0.0.1", "10.0.0.2", 60, us(1));
    st.addIntervalStat(1000000, us(0), us(1));
    packet(st, "10.0.0.1", "10.0.0.2", 60, us(2));
    // The start of 1.9 seconds is closer to the packet at 2 seconds than to the one at 1, so the
    // sender counts one packet in this close. That keeps its minimum at 1 for the end of the test.
    st.addIntervalStat(1000000, us(1, 900000), us(2));
    // This reference is read again after the next close, so the test also relies on the rates
    // being updated in the same record.
    const entry_ipStat& receiver = st.ipStatistics().at("10.0.0.2");
    EXPECT_EQ(receiver.max_pkt_rate, 0.0f);
    EXPECT_EQ(receiver.min_pkt_rate, 0.0f);

    for (int k = 0; k < 3; ++k) packet(st, "10.0.0.2", "10.0.0.1", 60, us(3, k));
    st.addIntervalStat(1000000, us(3), us(4));
    // The three packets start exactly at the start of the interval. The minimum is 3 as well,
    // because the earlier zeros count as not set.
    EXPECT_EQ(receiver.max_pkt_rate, 3.0f);
    EXPECT_EQ(receiver.min_pkt_rate, 3.0f);

    // The sender keeps its extremes across closes.
    packet(st, "10.0.0.1", "10.0.0.2", 60, us(4, 1));
    packet(st, "10.0.0.1", "10.0.0.2", 60, us(4, 2));
    // The sender has two packets after the start, which makes its maximum 2. The closes before
    // found one packet each, so its minimum stays at 1.
    st.addIntervalStat(1000000, us(4), us(5));
    const entry_ipStat& sender = st.ipStatistics().at("10.0.0.1");
    EXPECT_EQ(sender.max_pkt_rate, 2.0f);
    EXPECT_EQ(sender.min_pkt_rate, 1.0f);
}

TEST(StatisticsInterval, FirstCloseCountsFromTheStartAndNextOnlyTheGrowth) {
    statistics st;
    st.setDoTests(true);
    packet(st, "10.0.0.1", "10.0.0.2", 1024, us(1));
    packet(st, "10.0.0.3", "10.0.0.2", 1024, us(1, 5));
    st.incrementPacketCount();  // a packet without an IP layer
    // These calls fill the value tables, from which the new_ counts come. They are separate from
    // checkToS below, which feeds the valid and invalid counts only, so 0x04 is given to both.
    st.incrementTTLcount("10.0.0.1", 64);
    st.incrementTTLcount("10.0.0.3", 128);
    st.incrementWinCount("10.0.0.1", 1024);
    st.incrementToScount("10.0.0.1", 0x04);
    st.incrementMSScount("10.0.0.1", 1460);
    st.checkToS(0x04);
    st.checkToS(0xB8);
    st.checkToS(0x08);
    st.checkPayloadSize(1);
    st.countTCPChecksum(false);

    st.addIntervalStat(1000000, us(1), us(2));
    ASSERT_EQ(st.intervalStatistics().size(), 1u);
    ASSERT_EQ(st.intervalStatistics().count("2000000"), 1u);
    // Copied, so that these values do not depend on what the next close does to the store.
    const entry_intervalStat first = intervalAt(st, us(2));
    // The first close measures from an empty store: 2 packets with addresses and 1 without make 3,
    // and 2 * 1024 bytes make 2 kbytes. Three addresses and the TTLs 64 and 128 are all new.
    EXPECT_EQ(first.pkts_count, 3);
    EXPECT_EQ(first.kbytes, 2.0f);
    EXPECT_EQ(first.payload_count, 1);
    EXPECT_EQ(first.correct_checksum_count + first.incorrect_checksum_count, 1);
    EXPECT_EQ(first.valid_tos_count, 2);
    EXPECT_EQ(first.invalid_tos_count, 1);
    EXPECT_EQ(first.new_ip_count, 3);
    EXPECT_EQ(first.new_ttl_count, 2);
    EXPECT_EQ(first.new_win_size_count, 1);
    EXPECT_EQ(first.new_tos_count, 1);
    EXPECT_EQ(first.new_mss_count, 1);
    EXPECT_FLOAT_EQ(first.ip_src_entropy, 1.0f);
    EXPECT_EQ(first.ip_dst_entropy, 0.0f);
    // Three packets counted, two from addresses: the probabilities sum to 2/3.
    EXPECT_FLOAT_EQ(first.ip_src_cum_entropy,
                    static_cast<float>(2 * (-(1.0 / 3) * std::log2(1.0 / 3))));

    // One packet of 512 bytes from a new address, with a TTL that was seen before. The second
    // record must hold just this: 1 packet, 0.5 kbytes, 1 new address and no new TTL.
    packet(st, "10.0.0.4", "10.0.0.2", 512, us(2, 1));
    st.incrementTTLcount("10.0.0.4", 64);
    st.checkToS(0x10);
    st.addIntervalStat(1000000, us(2), us(3));
    const entry_intervalStat& second = intervalAt(st, us(3));
    EXPECT_EQ(second.pkts_count, 1);
    EXPECT_EQ(second.kbytes, 0.5f);
    EXPECT_EQ(second.payload_count, 0);
    EXPECT_EQ(second.correct_checksum_count + second.incorrect_checksum_count, 0);
    EXPECT_EQ(second.valid_tos_count, 0);
    EXPECT_EQ(second.invalid_tos_count, 1);
    EXPECT_EQ(second.new_ip_count, 1);
    EXPECT_EQ(second.new_ttl_count, 0);
    EXPECT_EQ(second.new_mss_count, 0);
}

// Records are keyed by their end time, so the second close overwrites the first. It holds the
// growth since the first close, 2 packets and no new address, and not the 5 packets seen in all.
TEST(StatisticsInterval, SecondCloseAtSameTimestampReplacesTheEntry) {
    statistics st;
    for (int k = 0; k < 3; ++k) packet(st, "10.0.0.1", "10.0.0.2", 100, us(1, k));
    st.addIntervalStat(1000000, us(1), us(2));
    packet(st, "10.0.0.1", "10.0.0.2", 100, us(2));
    packet(st, "10.0.0.1", "10.0.0.2", 100, us(2));
    st.addIntervalStat(1000000, us(2), us(2));
    ASSERT_EQ(st.intervalStatistics().size(), 1u);
    EXPECT_EQ(intervalAt(st, us(2)).pkts_count, 2);
    EXPECT_EQ(intervalAt(st, us(2)).new_ip_count, 0);
}

// With the checks off, the entropies are -1 and the check counts 0, while traffic, new addresses
// and rates go on. One packet in an interval of 2 seconds gives the rate 0.5.
TEST(StatisticsInterval, SwitchedOffStillCountsTrafficAndRates) {
    statistics st;
    packet(st, "10.0.0.1", "10.0.0.2", 2048, us(1));
    st.checkToS(0x04);
    st.checkPayloadSize(1);
    st.addIntervalStat(2000000, us(1), us(3));
    const entry_intervalStat& e = intervalAt(st, us(3));
    EXPECT_EQ(e.ip_src_entropy, -1.0f);
    EXPECT_EQ(e.ip_dst_entropy, -1.0f);
    EXPECT_EQ(e.ip_src_cum_entropy, -1.0f);
    EXPECT_EQ(e.ip_dst_cum_entropy, -1.0f);
    EXPECT_EQ(e.payload_count, 0);
    EXPECT_EQ(e.invalid_tos_count, 0);
    EXPECT_EQ(e.valid_tos_count, 0);
    EXPECT_EQ(e.correct_checksum_count, 0);
    EXPECT_EQ(e.incorrect_checksum_count, 0);
    EXPECT_EQ(e.pkts_count, 1);
    EXPECT_EQ(e.kbytes, 2.0f);
    EXPECT_EQ(e.new_ip_count, 2);
    EXPECT_EQ(st.ipStatistics().at("10.0.0.1").max_pkt_rate, 0.5f);
}

// Once the capture is read the closes' memory goes, but the store still takes packets: the
// hosts seen before get empty lists again, and every count goes on as before.
TEST(StatisticsInterval, PacketsAfterTheEndOfTheClosesStillCount) {
    statistics st;
    st.setDoTests(true);
    packet(st, "10.0.0.1", "10.0.0.2", 1024, us(1));
    packet(st, "10.0.0.3", "10.0.0.1", 1024, us(2));
    st.addIntervalStat(1000000, us(1), us(3));
    st.endIntervals();
    // The lists are emptied, but the host's row and its counts stay.
    EXPECT_TRUE(st.hostTimestamps("10.0.0.1").sent.empty());
    packet(st, "10.0.0.1", "10.0.0.4", 2048, us(4));
    const entry_ipStat& e = st.ipStatistics().at("10.0.0.1");
    // Counts span the release: 1 + 1 packets sent and 1024 + 2048 bytes make 3 kbytes. The rate of
    // 1 comes from the close before it, while the timestamp list holds just the packet sent
    // afterwards.
    EXPECT_EQ(e.pkts_sent, 2);
    EXPECT_EQ(e.pkts_received, 1);
    EXPECT_EQ(e.kbytes_sent, 3.0f);
    EXPECT_EQ(e.max_pkt_rate, 1.0f);
    EXPECT_EQ(st.hostTimestamps("10.0.0.1").sent.size(), 1u);
    EXPECT_EQ(st.hostTimestamps("10.0.0.4").received.size(), 1u);
    EXPECT_EQ(st.ipStatistics().size(), 4u);
}

// Near 16384 kbytes, neighbouring floats lie 1/512 apart, so a running total in float kbytes would
// lose a single byte, which is 1/1024. The growth has to be taken in whole bytes and converted
// afterwards.
TEST(StatisticsInterval, SmallPacketsPast16MiBStillCount) {
    statistics st;
    st.addPacketSize(1u << 24);
    st.addIntervalStat(1000000, us(0), us(1));
    st.addPacketSize(1);
    st.addIntervalStat(1000000, us(1), us(2));
    EXPECT_EQ(intervalAt(st, us(1)).kbytes, 16384.0f);
    EXPECT_EQ(intervalAt(st, us(2)).kbytes, 1.0f / 1024.0f);
}

// ---- durations and timestamps ----

struct DurationCase {
    microseconds first;
    microseconds last;
    // Hours, minutes, seconds and microseconds. The trailing blank belongs to the text, and the
    // printed report shows it too.
    std::string text;
    float seconds;
};

class StatisticsDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(StatisticsDuration, TextAndSeconds) {
    statistics st;
    st.setTimestampFirstPacket(Tins::Timestamp(GetParam().first));
    st.setTimestampLastPacket(Tins::Timestamp(GetParam().last));
    EXPECT_EQ(st.getCaptureDurationTimestamp(), GetParam().text);
    EXPECT_EQ(st.getCaptureDurationSeconds(), GetParam().seconds);
}

// 3725000042 microseconds are 1 hour, 2 minutes, 5 seconds and 42 microseconds, and as a float the
// 42 microseconds round away. Hours do not roll over into days, as 100:00:00 shows. A last packet
// before the first gives one minus sign in front of the whole text.
INSTANTIATE_TEST_SUITE_P(
    Captures, StatisticsDuration,
    testing::Values(DurationCase{us(10, 900000), us(12, 100000), "00:00:01.200000 ", 1.2f},
                    DurationCase{us(1000), us(1000) + microseconds(3725000042ll),
                                 "01:02:05.000042 ", 3725.0f},
                    DurationCase{us(0), us(75, 250000), "00:01:15.250000 ", 75.25f},
                    DurationCase{us(1), us(1 + 360000), "100:00:00.000000 ", 360000.0f},
                    DurationCase{us(7, 7), us(7, 7), "00:00:00.000000 ", 0.0f},
                    DurationCase{us(12, 100000), us(10, 900000), "-00:00:01.200000 ", -1.2f},
                    DurationCase{us(0, 0), us(0, 1), "00:00:00.000001 ", 1e-6f}));

// Tests that depend on the local time zone change TZ for the whole process. This fixture saves the
// value and puts it back, so that other tests in the same run are not affected.
class StatisticsLocalTime : public testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        // Copied into a string because the text behind getenv may change or go away once setenv is
        // called. The flag is kept apart so that a TZ that was unset is unset again and not left
        // empty.
        if (hadTz) savedTz = tz;
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", savedTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library read TZ again, so that the restored zone takes effect.
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(StatisticsLocalTime, FormatsLocalDateAndMicroseconds) {
    statistics st;
    zone("UTC");
    EXPECT_EQ(st.getFormattedTimestamp(0, 5), "1970-01-01 00:00:00.000005");
    EXPECT_EQ(st.getFormattedTimestamp(1456841109, 123), "2016-03-01 14:05:09.000123");
    // In a POSIX TZ string the sign is the other way round from the usual notation: EET-2 is two
    // hours ahead of UTC.
    zone("EET-2");
    EXPECT_EQ(st.getFormattedTimestamp(0, 5), "1970-01-01 02:00:00.000005");
}

TEST_F(StatisticsLocalTime, OutOfRangeInputsGiveValidTexts) {
    statistics st;
    zone("UTC");
    // Microseconds outside 0 to 999999 carry into the seconds: 1000005 adds one second and leaves
    // 5, and -1 takes one second away and leaves 999999.
    EXPECT_EQ(st.getFormattedTimestamp(0, 1000005), "1970-01-01 00:00:01.000005");
    EXPECT_EQ(st.getFormattedTimestamp(0, -1), "1969-12-31 23:59:59.999999");
    // These seconds have no calendar date to print, so the text is the plain number. The carry of
    // 2 seconds goes past the 64-bit maximum, ...807 + 2 = ...809, and must not overflow.
    EXPECT_EQ(st.getFormattedTimestamp(std::numeric_limits<std::int64_t>::max(), 2000000),
              "9223372036854775809.000000");
    EXPECT_EQ(st.getFormattedTimestamp(std::numeric_limits<std::int64_t>::min(), 0),
              "-9223372036854775808.000000");
}

// Packet timestamps as the readers give them, before 1970 included (a negative
// if_tsoffset, a classic timestamp libpcap reads as negative).
TEST_F(StatisticsLocalTime, PacketTimestampTextsAreSignedTimes) {
    statistics st;
    zone("UTC");
    // The fraction counts forward from the second below: -750000 microseconds is second -1 plus
    // 250000, hence 23:59:59.250000. Dividing with truncation towards zero would give the wrong
    // second for such times.
    const struct {
        std::int64_t micros;
        const char* text;
    } cases[] = {
        {1700000000250000, "2023-11-14 22:13:20.250000"},
        {0, "1970-01-01 00:00:00.000000"},
        {-1, "1969-12-31 23:59:59.999999"},
        {-750000, "1969-12-31 23:59:59.250000"},
        {-1000000, "1969-12-31 23:59:59.000000"},
        {-999999999750000, "1938-04-24 22:13:20.250000"},
        {-2147483648000000, "1901-12-13 20:45:52.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st.timestampText(Tins::Timestamp(std::chrono::microseconds(c.micros))), c.text)
            << c.micros;
    }
}

// ---- per-address report ----

class StatisticsReport : public testing::Test {
  protected:
    // 10.0.0.1 sends 4 packets of 1.5 kbytes and receives 2 of 1 kbyte over 2 seconds.
    void SetUp() override {
        for (int k = 0; k < 4; ++k) packet(st, "10.0.0.1", "10.0.0.2", 1536, us(10, k));
        for (int k = 0; k < 2; ++k) packet(st, "10.0.0.2", "10.0.0.1", 1024, us(11, k));
        // The rates divide by the time between these two stamps, which is 12 - 10 = 2 seconds.
        st.setTimestampFirstPacket(Tins::Timestamp(us(10)));
        st.setTimestampLastPacket(Tins::Timestamp(us(12)));
    }
    // Prints through GoogleTest's stdout capture. One capture can be active at a time, so each
    // call must fetch its text before the next one starts.
    std::string report(const std::string& ip) {
        testing::internal::CaptureStdout();
        st.printStats(ip);
        return testing::internal::GetCapturedStdout();
    }
    statistics st;
};

TEST_F(StatisticsReport, RatesOfOneAddress) {
    const ip_stats s = st.getStatsForIP("10.0.0.1");
    EXPECT_EQ(s.bandwidthKBitsOut, 24.0f);
    EXPECT_EQ(s.packetPerSecondOut, 2.0f);
    EXPECT_EQ(s.AvgPacketSizeSent, 1.5f);
    EXPECT_EQ(s.bandwidthKBitsIn, 8.0f);
    EXPECT_EQ(s.packetPerSecondIn, 1.0f);
    EXPECT_EQ(s.AvgPacketSizeRecv, 1.0f);
}

TEST_F(StatisticsReport, UnknownAddressIsEnteredAndZeroDurationGivesNonFiniteRates) {
    // Both stamps are now equal. The rates divide a positive amount by zero and become infinite,
    // while the average size does not use the duration and stays at 1.5.
    st.setTimestampLastPacket(Tins::Timestamp(us(10)));
    const ip_stats known = st.getStatsForIP("10.0.0.1");
    EXPECT_TRUE(std::isinf(known.bandwidthKBitsOut));
    EXPECT_TRUE(std::isinf(known.packetPerSecondIn));
    EXPECT_EQ(known.AvgPacketSizeSent, 1.5f);

    // Asking for an unknown address adds an empty row for it, so this call changes the store. Its
    // figures are 0 / 0, which is NaN.
    const ip_stats unknown = st.getStatsForIP("10.0.0.99");
    EXPECT_EQ(st.ipStatistics().count("10.0.0.99"), 1u);
    EXPECT_TRUE(std::isnan(unknown.packetPerSecondOut));
    EXPECT_TRUE(std::isnan(unknown.AvgPacketSizeSent));
}

// An empty address asks for the summary alone and, unlike an unknown one, adds no row to the
// store.
TEST_F(StatisticsReport, SummaryOnlyForTheEmptyAddress) {
    const std::string out = report("");
    EXPECT_EQ(out,
              "\n"
              "Capture duration: 2 seconds\n"
              "Capture duration (HH:MM:SS.mmmmmm): 00:00:02.000000 \n"
              "#Packets: 6\n"
              "\n");
    EXPECT_EQ(lineCount(out), 5);
    EXPECT_EQ(st.ipStatistics().count(""), 0u);
}

TEST_F(StatisticsReport, FullReportOfAnAddress) {
    const std::string out = report("10.0.0.1");
    EXPECT_EQ(out,
              "\n"
              "Capture duration: 2 seconds\n"
              "Capture duration (HH:MM:SS.mmmmmm): 00:00:02.000000 \n"
              "#Packets: 6\n"
              "\n"
              "\n"
              "----- STATS FOR IP ADDRESS [10.0.0.1] -------\n"
              "\n"
              "KBytes sent: 6\n"
              "KBytes received: 2\n"
              "Packets sent: 4\n"
              "Packets received: 2\n"
              "\n"
              "Bandwidth IN: 8 kbit/s\n"
              "Bandwidth OUT: 24 kbit/s\n"
              "Packets per second IN: 1\n"
              "Packets per second OUT: 2\n"
              "Avg Packet Size Sent: 1.5 kbytes\n"
              "Avg Packet Size Received: 1 kbytes\n");
    EXPECT_EQ(lineCount(out), 19);
    // An unknown address gets the full report of the same length and is entered as a side effect
    // of printing.
    EXPECT_EQ(lineCount(report("10.0.0.77")), 19);
    EXPECT_EQ(st.ipStatistics().count("10.0.0.77"), 1u);
}

// ---- forgetting timestamps ----

// Packets of a few hosts, closed as a pass closes them: with the floor of every close given
// to the store, and without, the closes must agree while the lists stay short.
enum class Traffic { InOrder, SomeLate, HostsComeAndGo };

struct ForgetRun {
    // Keyed by the end of the interval. Both passes close at the same times, so their keys can be
    // matched.
    std::unordered_map<std::string, entry_intervalStat> intervals;
    std::vector<std::string> rates;  // address, maximum and minimum rate, exactly
    std::size_t kept = 0;            // timestamps the lists still hold
    // Against the entries from the first one a time from the last floor on can be
    // closest to: the ones a list holds before it, and the ones it no longer holds after.
    std::size_t unreachable_kept = 0;
    std::size_t reachable_dropped = 0;
};

// The first position that a time from `floor` on can find closest: the answer for the
// floor, or an earlier entry above that answer.
std::size_t firstReachable(const std::vector<microseconds>& v, std::int64_t floor) {
    // A late packet makes the list unsorted. With {100, 300, 200} and a floor of 210, the closest
    // entry is 200 at position 2, but a later time such as 290 is closest to 300 at position 1, so
    // position 1 must be kept. The list must not be empty.
    const auto a = static_cast<std::size_t>(getClosestIndex(v, microseconds(floor)));
    for (std::size_t p = 0; p < a; ++p) {
        if (v[p] > v[a]) return p;
    }
    return a;
}

// Runs one made-up capture through a store and returns what the closes saw and what the lists
// still hold. The seed is fixed and no draw depends on forget, so the passes with and without
// forgetting get the same packets.
ForgetRun passWithCloses(Traffic traffic, bool forget) {
    std::mt19937_64 rng(7);
    auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    // Hides the helper function of the same name inside this function, so packets are entered
    // below with the store's own calls.
    struct packet {
        int from, to;
        std::int64_t t;
    };
    std::vector<packet> packets;
    std::int64_t now = 1000000;
    const int count = 4000;
    for (int k = 0; k < count; ++k) {
        // Gaps of a few intervals: the packet after one is past the next close's floor.
        now += traffic == Traffic::HostsComeAndGo && k % 200 == 199 ? 100000 : pick(0, 400);
        int from = static_cast<int>(pick(1, 8));
        int to = static_cast<int>(pick(1, 8));
        if (traffic == Traffic::HostsComeAndGo) {  // a new pair of hosts every 200 packets
            // The pair changes with k / 200. Packets 0 to 199 come from 100 and go to 200 or 201,
            // the next 200 come from 101 and go to 201 or 202.
            from = 100 + k / 200;
            to = 200 + k / 200 + static_cast<int>(pick(0, 1));
        }
        // About one packet in ten is stamped up to 20000 microseconds back. Without the long gaps,
        // 4000 packets span around 800000 microseconds and an interval is about 8000, so a late
        // packet can fall behind more than one close.
        const std::int64_t t =
            traffic == Traffic::SomeLate && pick(0, 9) == 0 ? now - pick(0, 20000) : now;
        packets.push_back({from, to, t});
    }

    statistics st;
    st.setDoTests(true);
    const std::int64_t first = packets.front().t;
    // A hundredth of the capture, which gives about 100 closes. The test asks for at least 90, so
    // that its comparison covers enough of them.
    const std::int64_t interval = (packets.back().t - first) / 100;
    std::int64_t barrier = interval;
    std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    microseconds start(first);
    std::unordered_map<std::string, std::vector<microseconds>> sent, received;
    // How many entries each list had at the last floor.
    std::unordered_map<std::string, std::size_t> sentAtFloor, receivedAtFloor;
    for (const packet& p : packets) {
        // The close comes before the packet is entered, so the packet belongs to the next
        // interval. One packet closes at most one interval: after a long gap the barrier catches
        // up one step with each of the next packets.
        if (p.t - first > barrier) {
            st.addIntervalStat(interval, start, microseconds(p.t));
            if (forget) {
                // The next close starts at this packet's time, which is past first + barrier and
                // so at or above this floor. Later closes start past later barriers. No close
                // therefore asks for a time below the floor, which is what makes forgetting
                // harmless to the results.
                floor = first + barrier + 1;
                st.forgetTimestampsBefore(microseconds(floor));
                // The lists as they stood at the floor decide what could be dropped, so their
                // lengths are noted before this packet is added.
                for (const auto& [address, v] : sent) sentAtFloor[address] = v.size();
                for (const auto& [address, v] : received) receivedAtFloor[address] = v.size();
            }
            barrier += interval;
            start = microseconds(p.t);
        }
        st.incrementPacketCount();
        const std::string from = "10.0.0." + std::to_string(p.from);
        const std::string to = "10.0.1." + std::to_string(p.to);
        st.addIpStat_packetSent(from, to, 100, microseconds(p.t));
        sent[from].emplace_back(p.t);
        received[to].emplace_back(p.t);
    }
    ForgetRun run;
    run.intervals = st.intervalStatistics();
    for (const auto& row : st.ipStatistics()) {
        // Nine significant digits tell any two floats apart, so equal texts mean equal rates.
        std::ostringstream line;
        line.precision(9);
        line << row.first << " " << row.second.max_pkt_rate << " " << row.second.min_pkt_rate;
        run.rates.push_back(line.str());
        const host_timestamps& t = st.hostTimestamps(row.first);
        run.kept += t.sent.values().size() + t.received.values().size();
        // Measures both kinds of error: entries kept though no later time can reach them, and
        // entries dropped though one still could. first_kept() is a position in the full list, so
        // it compares directly with positions in the plain vector. Without forgetting, or for a
        // list still empty at the last floor, nothing may be missing and the bound is 0.
        auto compare = [&](const timestamp_list& list, const std::vector<microseconds>& plain,
                           std::size_t atFloor) {
            const std::size_t reachable =
                forget && atFloor > 0
                    ? firstReachable({plain.begin(), plain.begin() + static_cast<long>(atFloor)},
                                     floor)
                    : 0;
            if (list.first_kept() < reachable)
                run.unreachable_kept += reachable - list.first_kept();
            if (list.first_kept() > reachable)
                run.reachable_dropped += list.first_kept() - reachable;
        };
        // A host that never sent or never received has no entry in the plain maps. The [] operator
        // then gives an empty vector and a length of 0, which compare treats as nothing to drop.
        compare(t.sent, sent[row.first], sentAtFloor[row.first]);
        compare(t.received, received[row.first], receivedAtFloor[row.first]);
    }
    return run;
}

class ForgettingTimestamps : public ::testing::TestWithParam<Traffic> {};

TEST_P(ForgettingTimestamps, ClosesAgreeAndListsStayShort) {
    const ForgetRun all = passWithCloses(GetParam(), false);
    const ForgetRun forgot = passWithCloses(GetParam(), true);
    ASSERT_EQ(all.intervals.size(), forgot.intervals.size());
    ASSERT_GE(all.intervals.size(), 90u);
    for (const auto& [end, e] : all.intervals) {
        // The same number of records was asserted above, so if each end time is found here the two
        // sets of keys are equal. A missing one makes at() throw.
        const entry_intervalStat& f = forgot.intervals.at(end);
        EXPECT_EQ(f.ip_src_entropy, e.ip_src_entropy) << end;
        EXPECT_EQ(f.ip_dst_entropy, e.ip_dst_entropy) << end;
        EXPECT_EQ(f.ip_src_cum_entropy, e.ip_src_cum_entropy) << end;
        EXPECT_EQ(f.pkts_count, e.pkts_count) << end;
    }
    // The rows are compared in the stores' iteration order, which holds because both passes enter
    // the same addresses in the same order.
    EXPECT_EQ(forgot.rates, all.rates);
    // Every packet is in two lists; forgetting keeps about the last interval or two.
    EXPECT_EQ(all.kept, 2u * 4000u);
    // Of the 8000 entries in the full lists, fewer than 800 may be left.
    EXPECT_LT(forgot.kept, all.kept / 10);
    EXPECT_EQ(forgot.unreachable_kept, 0u);
    EXPECT_EQ(forgot.reachable_dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Traffic, ForgettingTimestamps,
                         ::testing::Values(Traffic::InOrder, Traffic::SomeLate,
                                           Traffic::HostsComeAndGo),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Traffic::InOrder:
                                     return "InOrder";
                                 case Traffic::SomeLate:
                                     return "SomeLate";
                                 // Names must be unique within the suite. A new Traffic value
                                 // without its own case would also get this name, so it needs a
                                 // case of its own when it is added to the list.
                                 default:
                                     return "HostsComeAndGo";
                             }
                         });
