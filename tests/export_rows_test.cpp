/*
 * Checks that the rows prepared for export come in primary key order and hold just what the store
 * holds, and that the per-file figures are computed as expected. mixedStore fills a statistics
 * object in a deliberately shuffled order. The row tests wrap it in export_rows, read each table's
 * rows into tuples and compare them with the store's own entries, sorted. The figures test builds
 * a small store of its own with round numbers, and ends with an empty one.
 */
#include "export/export_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"

using fixtures::us;

namespace {

// Addresses entered in an order that is neither their text order nor their numeric order
// ("10.0.0.10" sorts before "10.0.0.9" as text), so that rows in id or hash order show.
const std::vector<std::string> kAddresses = {"10.0.0.9", "192.168.0.1", "10.0.0.10",
                                             "10.0.0.1", "2001:db8::1", "1.2.3.4"};

// Each address i talks to address i + 2, wrapping around. With six addresses no pair comes up
// twice, not even reversed, so every conversation below stays separate.
statistics mixedStore() {
    statistics s;
    for (std::size_t i = 0; i < kAddresses.size(); ++i) {
        const std::string& a = kAddresses[i];
        const std::string& b = kAddresses[(i + 2) % kAddresses.size()];
        s.addIpStat_packetSent(a, b, 100 + static_cast<long>(i), us(10 + i));
        // Values entered from high to low, and one below every other.
        for (int v : {255, 64, 128, static_cast<int>(i)}) {
            s.incrementTTLcount(a, v);
            s.incrementToScount(a, v);
            // Subtracting turns the order round: MSS values go in as 1205, 1396, 1332 and then
            // 1460 - i, the largest last. The window sizes follow the same pattern.
            s.incrementMSScount(a, 1460 - v);
            s.incrementWinCount(a, 65535 - v);
        }
        for (const char* p : {"UDP", "TCP", "ICMP", "IPv4"}) s.incrementProtocolCount(a, p);
        s.incrementPortCount(a, 65535 - static_cast<int>(i), b, 80);
        // At i = 0 these two lines use ports 65535 and 0, the ends of the port range.
        s.incrementPortCount(a, 443, b, static_cast<int>(i));
        // Only every second address gets a MAC, so the table of MACs has fewer rows than there are
        // hosts.
        if (i % 2 == 0) s.assignMacAddress(a, "02:00:00:00:00:0" + std::to_string(i));
        // Two segments each way make rows; the single ones get none.
        for (int n = 0; n < 2; ++n) {
            s.addConvStat(a, 5000 - static_cast<int>(i), b, 80, us(20 + i, n));
            s.addConvStat(a, 7, b, 9000, us(30 + i, n));
        }
        // A single segment, so the conversation must be missing from the exported rows.
        s.addConvStat(b, 1, a, 1, us(40));
    }
    return s;
}

// The rows a table visits, as keys with their values, checking that each key is larger
// than the one before: the order the table's primary key gives.
template <class Row, class Key>
std::vector<Key> visited(const ordered_rows<Row>& rows, Key (*key)(const Row&)) {
    std::vector<Key> keys;
    rows.for_each([&](const Row& r) {
        const Key k = key(r);
        if (!keys.empty()) {
            // Strictly less, so the same row visited twice fails as well. EXPECT lets the walk
            // finish, and the caller can still compare the whole list.
            EXPECT_LT(keys.back(), k) << "rows out of key order";
        }
        keys.push_back(k);
    });
    return keys;
}

using value_key = std::tuple<std::string, int, int>;
// Copies the address text, so the keys do not depend on the row after the visit.
value_key valueKey(const distribution_row& r) {
    return {*r.address, r.value, r.count};
}

TEST(ExportRows, DistributionsComeInKeyOrderAndHoldEveryEntry) {
    const statistics s = mixedStore();
    const export_rows rows(s);
    // The store's text-keyed copies, in no order, are what the rows must hold.
    auto entries = [](const auto& map) {
        // Generic over the map type, and sorted here, so the expected order owes nothing to
        // export_rows.
        std::vector<value_key> out;
        for (const auto& [k, count] : map) {
            const auto& [address, value] = k;
            out.emplace_back(address, value, count);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::pair<distributions::kind, std::vector<value_key>>> cases = {
        {distributions::ttl, entries(s.ttlDistribution())},
        {distributions::tos, entries(s.tosDistribution())},
        {distributions::mss, entries(s.mssDistribution())},
        {distributions::win, entries(s.winDistribution())},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(kind));
        const ordered_rows<distribution_row> r = rows.values(kind);
        // The announced size is a separate member from the walk, so it is checked apart from the
        // rows visited.
        EXPECT_EQ(r.size, expected.size());
        EXPECT_EQ(visited(r, valueKey), expected);
    }
}

TEST(ExportRows, HostsProtocolsPortsAndMacsComeInKeyOrder) {
    const statistics s = mixedStore();
    const export_rows rows(s);

    std::vector<std::string> hosts;
    rows.hosts().for_each([&](const host_view::row& r) { hosts.push_back(r.first); });
    std::vector<std::string> sorted = kAddresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(hosts, sorted);

    using protocol_key = std::tuple<std::string, std::string, int>;
    const std::vector<protocol_key> protocols =
        visited<protocol_row, protocol_key>(rows.protocols(), [](const protocol_row& r) {
            return protocol_key{*r.address, *r.protocol, r.count};
        });
    // Fatal, because the lines below index into the vector. Four protocols for each of six
    // addresses make 24 rows.
    ASSERT_EQ(protocols.size(), 4 * kAddresses.size());
    EXPECT_EQ(std::get<1>(protocols[0]), "ICMP");
    EXPECT_EQ(std::get<1>(protocols[3]), "UDP");

    // "in" before "out", and the ports of one direction by number.
    using port_key = std::tuple<std::string, std::string, int, int>;
    const std::vector<port_key> ports =
        visited<port_row, port_key>(rows.ports(), [](const port_row& r) {
            return port_key{*r.address, *r.direction, r.port, r.count};
        });
    std::vector<port_key> expected;
    for (const auto& [k, count] : s.ipPorts()) {
        expected.emplace_back(k.ipAddress, k.trafficDirection, k.portNumber, count);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ports, expected);

    using mac_key = std::tuple<std::string, std::string>;
    const std::vector<mac_key> macs = visited<mac_row, mac_key>(rows.macs(), [](const mac_row& r) {
        return mac_key{*r.address, *r.mac};
    });
    std::vector<mac_key> expectedMacs(s.ipMacMapping().begin(), s.ipMacMapping().end());
    std::sort(expectedMacs.begin(), expectedMacs.end());
    EXPECT_EQ(macs, expectedMacs);
}

TEST(ExportRows, ConversationsOfTwoSegmentsComeInEndpointOrder) {
    const statistics s = mixedStore();
    using conv_key = std::tuple<std::string, int, std::string, int, std::int64_t>;
    const export_rows rows(s);  // the rows borrow from it
    const ordered_rows<conversation_row> r = rows.conversations();
    const std::vector<conv_key> convs =
        visited<conversation_row, conv_key>(r, [](const conversation_row& c) {
            return conv_key{*c.addressA, c.portA, *c.addressB, c.portB, c.pkts_count};
        });
    std::vector<conv_key> expected;
    s.convStatistics().for_each([&](const conversation_row& c) {
        // The same rule the export must apply: a conversation needs at least two segments to get a
        // row.
        if (c.pkts_count > 1)
            expected.emplace_back(*c.addressA, c.portA, *c.addressB, c.portB, c.pkts_count);
    });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.size, expected.size());
    // A count that does not come from the store: two conversations for each of six addresses, 12
    // in all. Without it, two empty lists would pass.
    EXPECT_EQ(convs.size(), 2 * kAddresses.size());
    EXPECT_EQ(convs, expected);
}

TEST(ExportRows, FileFiguresAverageOverTheHosts) {
    statistics s;
    s.setTimestampFirstPacket(Tins::Timestamp(us(100)));
    s.setTimestampLastPacket(Tins::Timestamp(us(104)));
    for (int i = 0; i < 8; ++i) {
        s.incrementPacketCount();
        s.addPacketSize(3000);
    }
    // 7 packets sent over three hosts: the mean of sent packets is truncated to 2.
    for (int i = 0; i < 5; ++i) s.addIpStat_packetSent("10.0.0.1", "10.0.0.2", 2048, us(100));
    for (int i = 0; i < 2; ++i) s.addIpStat_packetSent("10.0.0.2", "10.0.0.3", 1024, us(101));
    const file_figures f = fileFigures(s);
    EXPECT_EQ(f.packetCount, 8);
    EXPECT_EQ(f.captureDuration, 4.0f);
    EXPECT_EQ(f.avgPacketRate, 2.0f);
    EXPECT_EQ(f.avgPacketSize, 2.0f);  // 3000 / 1024 truncated
    EXPECT_EQ(f.avgPacketsSentPerHost, 2.0f);
    // 12 KiB over 4 s and three hosts, in kbit/s.
    EXPECT_FLOAT_EQ(f.avgBandwidthIn, 8.0f);
    // Every byte sent is also received, so both directions share one total: 5 * 2 KiB + 2 * 1 KiB
    // = 12 KiB, or 96 kbit. Divided by 4 s and by 3 hosts, that is 8.
    EXPECT_FLOAT_EQ(f.avgBandwidthOut, 8.0f);
    // Compared through the store's own formatting, so the test does not fix how a timestamp is
    // written.
    EXPECT_EQ(f.timestampFirstPacket, s.timestampText(Tins::Timestamp(us(100))));
    EXPECT_EQ(f.timestampLastPacket, s.timestampText(Tins::Timestamp(us(104))));

    // With no packets and no hosts there is nothing to divide by, and these averages must come out
    // as NaN. isnan is needed because NaN compares unequal even to itself.
    const file_figures empty = fileFigures(statistics());
    EXPECT_EQ(empty.packetCount, 0);
    EXPECT_TRUE(std::isnan(empty.avgPacketSize));
    EXPECT_TRUE(std::isnan(empty.avgPacketsSentPerHost));
    EXPECT_TRUE(std::isnan(empty.avgBandwidthIn));
    EXPECT_TRUE(std::isnan(empty.avgBandwidthOut));
}

}  // namespace
