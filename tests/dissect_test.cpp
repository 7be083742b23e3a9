/*
 * Runs hand-built packet views through the dissector and checks what lands in a statistics store.
 * The table-driven test starts from one complete IPv4 TCP view, lets a case alter it, dissects it
 * once into a fresh store, checks the packet count and size itself, then hands the store to the
 * case's own check. A case therefore states only its difference from the base view and the counts
 * that follow from it. A separate test fixes the order in which the two addresses of a packet
 * receive their ids.
 */
#include "pass/dissect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "store/hashed_text.h"

using fixtures::count_of;
using fixtures::us;

namespace {

using cause = packet_view::no_ip_cause;
using network = packet_view::network_kind;
using transport = packet_view::transport_kind;
using verdict = packet_view::checksum_verdict;

// A TCP segment from 10.0.0.1:40000 to 10.0.0.2:80, between two Ethernet addresses.
packet_view tcp_view() {
    packet_view v;
    v.timestamp = us(1);
    // The shared test body expects a size sum of exactly 100, so a case that changes or replaces
    // the view must keep this size.
    v.captured_length = v.wire_length = v.size = 100;
    v.has_mac = true;
    v.mac_src = {2, 0, 0, 0, 0, 1};
    v.mac_dst = {2, 0, 0, 0, 0, 2};
    v.network = network::ipv4;
    v.ip_src = {10, 0, 0, 1};
    v.ip_dst = {10, 0, 0, 2};
    v.ttl = 64;
    // The first case expects this ToS both in the distribution and in the invalid count, so
    // another value here may break it.
    v.tos = 0x04;
    v.ip_protocol = 6;
    v.transport = transport::tcp;
    v.sport = 40000;
    v.dport = 80;
    // SYN is what gets the window counted: the same view with only ACK set leaves the window
    // distribution empty.
    v.tcp_flags = packet_view::kSyn;
    v.window = 1024;
    v.has_mss = true;
    v.mss = 1460;
    v.transport_payload = 10;
    v.checksum = verdict::correct;
    return v;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The change edits the base view in place before dissection, and the check reads the
// store afterwards.
struct DissectCase {
    std::string name;
    std::function<void(packet_view&)> change;
    std::function<void(const statistics&)> check;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DissectCase; otherwise a failing case would print as raw bytes.
void PrintTo(const DissectCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<DissectCase> dissect_cases() {
    return {
        {"Ipv4TcpFeedsEveryTable", [](packet_view&) {},
         [](const statistics& s) {
             EXPECT_EQ(s.ipStatistics().at("10.0.0.1").pkts_sent, 1);
             EXPECT_EQ(s.ipStatistics().at("10.0.0.2").pkts_received, 1);
             EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), "02:00:00:00:00:01");
             EXPECT_EQ(s.ipMacMapping().at("10.0.0.2"), "02:00:00:00:00:02");
             EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "IPv4"), 1);
             EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "TCP"), 1);
             EXPECT_EQ(s.ttlDistribution().at({"10.0.0.1", 64}), 1);
             EXPECT_EQ(s.tosDistribution().at({"10.0.0.1", 0x04}), 1);
             EXPECT_EQ(s.winDistribution().at({"10.0.0.1", 1024}), 1);
             EXPECT_EQ(s.mssDistribution().at({"10.0.0.1", 1460}), 1);
             // Ports are keyed by the host that owns them: source port 40000 is "out" for the
             // sender, destination port 80 is "in" for the receiver.
             EXPECT_EQ(s.ipPorts().at({"10.0.0.1", "out", 40000}), 1);
             EXPECT_EQ(s.ipPorts().at({"10.0.0.2", "in", 80}), 1);
             EXPECT_EQ(s.convStatistics().count("10.0.0.1", 40000, "10.0.0.2", 80), 1u);
             EXPECT_EQ(s.getCorrectTCPChecksumCount(), 1);
             EXPECT_EQ(s.getPayloadCount(), 1);
             EXPECT_EQ(s.getInvalidToSCount(), 1);
         }},
        {"UndecodedCountsItsSizeOnly",
         [](packet_view& v) {
             // Replacing the whole view drops the addresses, MACs and transport of the base view
             // at once; only the size is carried over, for the shared size check.
             packet_view undecoded;
             undecoded.size = v.size;
             undecoded.cause = cause::undecoded;
             v = undecoded;
         },
         [](const statistics& s) {
             EXPECT_TRUE(s.ipStatistics().empty());
             EXPECT_TRUE(s.ipMacMapping().empty());
             EXPECT_EQ(s.getPayloadCount() + s.getCorrectTCPChecksumCount(), 0);
         }},
        {"UncheckedSegmentCountsNeitherWay",
         [](packet_view& v) { v.checksum = verdict::unchecked; },
         [](const statistics& s) {
             EXPECT_EQ(s.getCorrectTCPChecksumCount() + s.getIncorrectTCPChecksumCount(), 0);
             EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "TCP"), 1);
         }},
        {"WindowOnSynOnly", [](packet_view& v) { v.tcp_flags = packet_view::kAck; },
         [](const statistics& s) {
             EXPECT_TRUE(s.winDistribution().empty());
             // The MSS still counts without SYN, unlike the window.
             EXPECT_EQ(s.mssDistribution().size(), 1u);
         }},
        {"Ipv6HasNoToSAndNoPayloadCheck",
         [](packet_view& v) {
             v.network = network::ipv6;
             v.ip_src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
             v.ip_dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
         },
         [](const statistics& s) {
             EXPECT_EQ(count_of(s.protocolDistribution(), "2001:db8::1", "IPv6"), 1);
             EXPECT_TRUE(s.tosDistribution().empty());
             // The view still carries ToS 0x04 and a 10-byte transport payload, so the zero shows
             // that neither is counted under IPv6.
             EXPECT_EQ(s.getValidToSCount() + s.getInvalidToSCount() + s.getPayloadCount(), 0);
             // The verdict is the reader's to give; a view that carries one counts it.
             EXPECT_EQ(s.getCorrectTCPChecksumCount(), 1);
         }},
        {"NoMacGivesEmptyMacTexts", [](packet_view& v) { v.has_mac = false; },
         [](const statistics& s) {
             // at() throws on a missing key, so this demands an entry with an empty text, not
             // merely the absence of a MAC.
             EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), "");
             EXPECT_EQ(s.ipMacMapping().at("10.0.0.2"), "");
         }},
        // A transport layer found under a header other than IP counts for the empty address.
        {"TransportWithoutNetworkCountsForTheEmptyAddress",
         [](packet_view& v) {
             v.network = network::none;
             v.cause = cause::no_ip_layer;
         },
         [](const statistics& s) {
             EXPECT_TRUE(s.ipStatistics().empty());
             EXPECT_EQ(count_of(s.protocolDistribution(), "", "TCP"), 1);
             EXPECT_EQ(s.ipPorts().at({"", "out", 40000}), 1);
             EXPECT_EQ(s.convStatistics().count("", 40000, "", 80), 1u);
             EXPECT_EQ(s.getPayloadCount(), 0);
         }},
        {"OtherTransportCountsNothingButThePayload",
         [](packet_view& v) { v.transport = transport::other; },
         [](const statistics& s) {
             EXPECT_EQ(s.getPayloadCount(), 1);
             EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "TCP"), 0);
             // The ports and the MSS are still filled in, so the empty tables show that the
             // transport kind decides whether they are read.
             EXPECT_TRUE(s.ipPorts().empty());
             EXPECT_TRUE(s.mssDistribution().empty());
         }},
    };
}

}  // namespace

class Dissect : public testing::TestWithParam<DissectCase> {};

TEST_P(Dissect, AppliesThePerPacketRules) {
    const DissectCase& c = GetParam();
    packet_view view = tcp_view();
    c.change(view);
    statistics store;
    // Set before dissecting, as the cases read the checksum, payload and ToS counts; the address
    // order test reads none of these and leaves it alone.
    store.setDoTests(true);
    dissector d;
    d.dissect(view, store);
    // Every record counts, with its size.
    EXPECT_EQ(store.getPacketCount(), 1);
    EXPECT_EQ(store.getSumPacketSize(), 100u);
    c.check(store);
}

INSTANTIATE_TEST_SUITE_P(Views, Dissect, testing::ValuesIn(dissect_cases()),
                         [](const testing::TestParamInfo<DissectCase>& info) {
                             return info.param.name;
                         });

// The receiver's address gets its id second, after the sender's: ids, and with them the
// order in which the export sums the hosts, follow the order of the packets' addresses.
TEST(DissectOrder, AddressesGetIdsSenderFirst) {
    statistics store;
    dissector d;
    packet_view v = tcp_view();
    v.ip_src = {10, 0, 0, 9};
    v.ip_dst = {10, 0, 0, 3};
    d.dissect(v, store);
    ASSERT_EQ(store.ipStatistics().size(), 2u);
    const std::string nine = "10.0.0.9", three = "10.0.0.3";
    EXPECT_EQ(store.addressId(hashed(nine)), 0u);
    EXPECT_EQ(store.addressId(hashed(three)), 1u);
}
