#include "store/flow_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/saturating.h"
#include "fixtures.h"
#include "store/host_table.h"

namespace {

using fixtures::icmp_view;
using fixtures::ip_view;
using fixtures::tcp_view;
using fixtures::udp_view;

// The expected lines print the flags of each direction OR-ed together in decimal: 2 is SYN, 16 is
// ACK, 18 is SYN with ACK, 20 is RST with ACK, and 27 is SYN, ACK, PSH and FIN over a whole
// connection.
constexpr std::uint8_t SYN = packet_view::kSyn, ACK = packet_view::kAck, FIN = packet_view::kFin,
                       RST = packet_view::kRst, PSH = packet_view::kPsh;
// The 64-bit type carries over into products such as 1800 * S, which would overflow a 32-bit int.
constexpr std::int64_t S = 1'000'000;  // a second in microseconds
constexpr std::int64_t T0 = 1'700'000'000 * S;

// A flow as one line: "id proto src:port>dst:port fwd pkts/bytes bwd pkts/bytes
// syn/fin/rst flagsF/flagsB first+duration reason", times in microseconds after T0.
std::string line_of(const flow_table::flow& f, const host_table& hosts) {
    return std::to_string(f.id) + " " + std::to_string(f.protocol) + " " + hosts.text(f.src) + ":" +
           std::to_string(f.src_port()) + ">" + hosts.text(f.dst) + ":" +
           std::to_string(f.dst_port()) + " fwd " + std::to_string(f.pkts[0]) + "/" +
           std::to_string(f.bytes[0]) + " bwd " + std::to_string(f.pkts[1]) + "/" +
           std::to_string(f.bytes[1]) + " " + std::to_string(f.syn) + "/" + std::to_string(f.fin) +
           "/" + std::to_string(f.rst) + " " + std::to_string(f.flags[0]) + "/" +
           std::to_string(f.flags[1]) + " " + std::to_string(saturating_sub(f.first_seen, T0)) +
           "+" + std::to_string(saturating_sub(f.last_seen, f.first_seen)) + " " +
           flow_table::reason_text(f.reason());
}

// The flows of `views` taken in order, by id.
std::vector<std::string> flows_of(const std::vector<packet_view>& views,
                                  flow_timeouts timeouts = {}) {
    // The same host_table must serve add and line_of, since a flow's src and dst are turned back
    // into address text through it.
    host_table hosts;
    flow_table flows(timeouts);
    for (const packet_view& v : views) {
        flows.add(v, hosts.source(v), hosts.destination(v));
    }
    // Must follow the last add and precede for_each: flows still open get their reason here,
    // "end", or "idle" when they had been silent past the timeout by the end of the capture.
    flows.finish();
    std::vector<std::pair<std::uint64_t, std::string>> rows;
    flows.for_each([&](const flow_table::flow& f) { rows.emplace_back(f.id, line_of(f, hosts)); });
    // Sorting the pairs orders them by numeric id, so the result does not depend on the order in
    // which for_each visits flows, and id 10 would not sort before id 2 as it would in text.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> lines;
    for (auto& row : rows) lines.push_back(row.second);
    return lines;
}

// The transport header as the decoder leaves it when it decodes no transport layer (a
// first fragment, a header cut short): only the fields the flows key on, and the TCP
// flags when given.
packet_view raw_header(packet_view v, bool flags = true) {
    v.raw_transport = v.transport;
    v.transport = packet_view::transport_kind::other;
    if (!flags) v.tcp_flags = 0;
    return v;
}

// A fragment of datagram `ident`: the first one carries the UDP header.
packet_view fragment(const std::string& src, const std::string& dst, std::uint32_t ident,
                     bool first, std::int64_t ts, std::uint32_t length) {
    packet_view v = first ? raw_header(udp_view(src, 5000, dst, 53, ts, length))
                          : ip_view(src, dst, 17, ts, length);
    v.fragment = true;
    v.first_fragment = first;
    v.fragment_id = ident;
    return v;
}

// Leaves wire_length as it was, so a view of 1500 bytes cut to 96 must still add 1500 to its
// flow's bytes.
packet_view cut(packet_view v, std::uint32_t captured) {
    v.captured_length = captured;
    v.cut = true;
    return v;
}

const std::string A = "10.0.0.1", B = "10.0.0.2";

// The handshake, one data segment each way and the close of a connection from A:40000 to
// B:80, starting at `t`.
std::vector<packet_view> connection(std::int64_t t, std::uint16_t port = 40000) {
    // Forward this makes 4 packets of 74 + 66 + 266 + 66 = 472 bytes, backward 3 of 74 + 1514 + 66
    // = 1654, spread over 600 microseconds. kClosed spells out these totals, so a change to a
    // length, a flag or a step here must be made there and in the cases that extend a connection.
    return {tcp_view(A, port, B, 80, SYN, t, 74),
            tcp_view(B, 80, A, port, SYN | ACK, t + 100, 74),
            tcp_view(A, port, B, 80, ACK, t + 200, 66),
            tcp_view(A, port, B, 80, PSH | ACK, t + 300, 266),
            tcp_view(B, 80, A, port, PSH | ACK, t + 400, 1514),
            tcp_view(A, port, B, 80, FIN | ACK, t + 500, 66),
            tcp_view(B, 80, A, port, FIN | ACK, t + 600, 66)};
}

// Appends b after a without sorting by time, so the views of b are added to the table last
// whatever their timestamps.
std::vector<packet_view> operator+(std::vector<packet_view> a, const std::vector<packet_view>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores, as GoogleTest requires.
    std::string name;
    std::vector<packet_view> views;
    std::vector<std::string> flows;
    // The idle timeout comes first, then the active one, both in microseconds. It is the last
    // member so that a case can leave it out and run with the defaults.
    flow_timeouts timeouts{};
};

class FlowTable : public testing::TestWithParam<Case> {};

// Whole vectors are compared, so a missing, extra or differently numbered flow fails as much as a
// wrong count.
TEST_P(FlowTable, SplitsAndCountsAsTheEndRulesSay) {
    EXPECT_EQ(flows_of(GetParam().views, GetParam().timeouts), GetParam().flows);
}

// The id and protocol are left out so that a case can put its own in front, as in "1 6 ".
const std::string kClosed = "10.0.0.1:40000>10.0.0.2:80 fwd 4/472 bwd 3/1654 2/2/0 27/27 0+600 fin";

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowTable,
    testing::Values(
        Case{"ClosedByFinFromBothSides", connection(T0), {"1 6 " + kClosed}},
        Case{"PortReuseAfterFinIsANewFlow",
             connection(T0) + connection(T0 + 5 * S),
             {"1 6 " + kClosed,
              "2 6 10.0.0.1:40000>10.0.0.2:80 fwd 4/472 bwd 3/1654 2/2/0 27/27 5000000+600 fin"}},
        Case{"PortReuseAfterRstIsANewFlow",
             {tcp_view(A, 40000, B, 80, SYN, T0, 74),
              tcp_view(B, 80, A, 40000, RST | ACK, T0 + 10, 60),
              tcp_view(A, 40000, B, 80, SYN, T0 + 3 * S, 74)},
             {"1 6 10.0.0.1:40000>10.0.0.2:80 fwd 1/74 bwd 1/60 1/0/1 2/20 0+10 rst",
              "2 6 10.0.0.1:40000>10.0.0.2:80 fwd 1/74 bwd 0/0 1/0/0 2/0 3000000+0 end"}},
        Case{"LateAckAfterFinJoinsTheEndedFlow",
             connection(T0) +
                 std::vector<packet_view>{tcp_view(A, 40000, B, 80, ACK, T0 + 2 * S, 66),
                                          tcp_view(A, 40000, B, 80, FIN | ACK, T0 + 3 * S, 66)},
             {"1 6 10.0.0.1:40000>10.0.0.2:80 fwd 6/604 bwd 3/1654 2/3/0 27/27 0+3000000 fin"}},
        Case{"AckAfterFinPastTheIdleTimeoutIsANewFlow",
             connection(T0) +
                 std::vector<packet_view>{tcp_view(A, 40000, B, 80, ACK, T0 + 600 + 121 * S, 66)},
             {"1 6 " + kClosed,
              "2 6 10.0.0.1:40000>10.0.0.2:80 fwd 1/66 bwd 0/0 0/0/0 16/0 121000600+0 end"}},
        Case{"IdleGapLongerThanTheTimeoutEndsAFlow",
             {udp_view(A, 5000, B, 53, T0), udp_view(B, 53, A, 5000, T0 + 120 * S),
              udp_view(A, 5000, B, 53, T0 + 240 * S + 1)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 1/60 0/0/0 0/0 0+120000000 idle",
              "2 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 240000001+0 end"}},
        Case{"ShorterIdleTimeoutFromTheOption",
             {udp_view(A, 5000, B, 53, T0), udp_view(A, 5000, B, 53, T0 + 11 * S)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 0+0 idle",
              "2 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 11000000+0 end"},
             flow_timeouts{10 * S, 1800 * S}},
        Case{"ActiveTimeoutEndsALongFlow",
             {udp_view(A, 5000, B, 53, T0), udp_view(A, 5000, B, 53, T0 + 50 * S),
              udp_view(A, 5000, B, 53, T0 + 100 * S), udp_view(B, 53, A, 5000, T0 + 101 * S)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 2/120 bwd 0/0 0/0/0 0/0 0+50000000 active",
              "2 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 1/60 0/0/0 0/0 100000000+1000000 end"},
             flow_timeouts{120 * S, 60 * S}},
        Case{"IcmpTypeAndCodeStandInThePorts",
             {icmp_view(A, B, 8, 0, T0), icmp_view(B, A, 0, 0, T0 + 10),
              icmp_view(A, B, 8, 0, T0 + S), icmp_view(B, A, 3, 3, T0 + 2 * S, 70),
              icmp_view("2001:db8::1", "2001:db8::2", 128, 0, T0 + 3 * S)},
             {"1 1 10.0.0.1:8>10.0.0.2:0 fwd 2/196 bwd 0/0 0/0/0 0/0 0+1000000 end",
              "2 1 10.0.0.2:0>10.0.0.1:0 fwd 1/98 bwd 0/0 0/0/0 0/0 10+0 end",
              "3 1 10.0.0.2:3>10.0.0.1:3 fwd 1/70 bwd 0/0 0/0/0 0/0 2000000+0 end",
              "4 58 2001:db8::1:128>2001:db8::2:0 fwd 1/98 bwd 0/0 0/0/0 0/0 3000000+0 end"}},
        Case{"OnePacketFlowsAreFlows",
             {tcp_view(A, 40001, B, 22, SYN, T0, 74), tcp_view(A, 40002, B, 23, SYN, T0 + 1, 74),
              ip_view(A, B, 47, T0 + 2, 100)},
             {"1 6 10.0.0.1:40001>10.0.0.2:22 fwd 1/74 bwd 0/0 1/0/0 2/0 0+0 end",
              "2 6 10.0.0.1:40002>10.0.0.2:23 fwd 1/74 bwd 0/0 1/0/0 2/0 1+0 end",
              "3 47 10.0.0.1:0>10.0.0.2:0 fwd 1/100 bwd 0/0 0/0/0 0/0 2+0 end"}},
        Case{"FragmentsJoinTheirFirstFragmentsFlow",
             {fragment(A, B, 7, true, T0, 1514), fragment(A, B, 7, false, T0 + 1, 1514),
              fragment(A, B, 7, false, T0 + 2, 200), udp_view(B, 53, A, 5000, T0 + 3, 80)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 3/3228 bwd 1/80 0/0/0 0/0 0+3 end"}},
        Case{"AFragmentedEchoRequestKeepsItsTypeAndCode",
             {[] {
                  packet_view v = raw_header(fixtures::icmp_view(A, B, 8, 0, T0, 1514));
                  v.fragment = v.first_fragment = true;
                  v.fragment_id = 11;
                  return v;
              }(),
              [] {
                  packet_view v = ip_view(A, B, 1, T0 + 1, 600);
                  v.fragment = true;
                  v.fragment_id = 11;
                  return v;
              }()},
             {"1 1 10.0.0.1:8>10.0.0.2:0 fwd 2/2114 bwd 0/0 0/0/0 0/0 0+1 end"}},
        Case{"AFragmentWhoseFirstWasNotSeenHasPortsZero",
             {fragment(A, B, 9, false, T0, 600), fragment(A, B, 9, false, T0 + 1, 600),
              fragment(B, A, 9, false, T0 + 2, 100)},
             {"1 17 10.0.0.1:0>10.0.0.2:0 fwd 2/1200 bwd 1/100 0/0/0 0/0 0+2 end"}},
        // A SYN cut in its options keeps the flow's direction; one cut before its flags is
        // a segment without flags, joining the flow it belongs to.
        Case{"TcpHeadersCutShortKeepTheirFlow",
             {cut(raw_header(tcp_view(A, 40000, B, 25, SYN, T0, 78)), 68),
              tcp_view(B, 25, A, 40000, SYN | ACK, T0 + 1, 74),
              cut(raw_header(tcp_view(A, 40000, B, 25, ACK, T0 + 2, 1514), false), 38)},
             {"1 6 10.0.0.1:40000>10.0.0.2:25 fwd 2/1592 bwd 1/74 2/0/0 2/18 0+2 end"}},
        Case{"RecordsOutOfTimeOrderWidenTheFlow",
             {udp_view(A, 5000, B, 53, T0 + 10), udp_view(B, 53, A, 5000, T0 + 5),
              udp_view(A, 5000, B, 53, T0 + 20), udp_view(A, 5000, B, 53, T0 + 15)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 3/180 bwd 1/60 0/0/0 0/0 5+15 end"}},
        Case{"CutRecordsCountTheirOriginalLength",
             {cut(udp_view(A, 5000, B, 53, T0, 1500), 96),
              cut(udp_view(B, 53, A, 5000, T0 + 1, 9000), 128)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/1500 bwd 1/9000 0/0/0 0/0 0+1 end"}},
        Case{"Ipv6AndIpv4AreFlowsAlike",
             {tcp_view("2001:db8::1", 443, "2001:db8::2", 50000, SYN | ACK, T0, 86),
              tcp_view("2001:db8::2", 50000, "2001:db8::1", 443, ACK, T0 + 1, 74)},
             {"1 6 2001:db8::1:443>2001:db8::2:50000 fwd 1/86 bwd 1/74 1/0/0 18/16 0+1 end"}},
        Case{"AFlowSilentPastTheTimeoutAtTheEndEndedIdle",
             {udp_view(A, 5000, B, 53, T0), udp_view(A, 6000, B, 53, T0 + 200 * S)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 0+0 idle",
              "2 17 10.0.0.1:6000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 200000000+0 end"}},
        Case{"TheSenderOfTheFirstPacketIsTheSource",
             {udp_view(B, 53, A, 5000, T0), udp_view(A, 5000, B, 53, T0 + 1),
              udp_view(A, 5000, B, 53, T0 + 2)},
             {"1 17 10.0.0.2:53>10.0.0.1:5000 fwd 1/60 bwd 2/120 0/0/0 0/0 0+2 end"}},
        // A record stamped 1,000 s ahead (a clock that jumped, tcpdump's kday3) is no time
        // the other flows have been silent: the packet half a second after its flow's
        // last one still joins it, and at the end the flows have not gone idle.
        Case{"ARecordFarAheadEndsNoOtherFlow",
             {udp_view(A, 5000, B, 53, T0), udp_view(A, 6000, B, 53, T0 + 1000 * S),
              udp_view(A, 5000, B, 53, T0 + S / 2)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 2/120 bwd 0/0 0/0/0 0/0 0+500000 end",
              "2 17 10.0.0.1:6000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 1000000000+0 end"}},
        Case{"FewerRecordsFarAheadThanABlockMoveNothing",
             [] {
                 std::vector<packet_view> v{udp_view(A, 5000, B, 53, T0)};
                 for (int k = 0; k < 63; ++k) {
                     v.push_back(udp_view(A, 6000, B, 53, T0 + 1000 * S + k));
                 }
                 v.push_back(udp_view(A, 5000, B, 53, T0 + S / 2));
                 return v;
             }(),
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 2/120 bwd 0/0 0/0/0 0/0 0+500000 end",
              "2 17 10.0.0.1:6000>10.0.0.2:53 fwd 63/3780 bwd 0/0 0/0/0 0/0 1000000000+62 end"}},
        // A block of them is where the capture has gone: the flows silent since are over.
        Case{"ABlockOfRecordsFarAheadMovesTheClock",
             [] {
                 std::vector<packet_view> v{udp_view(A, 5000, B, 53, T0)};
                 for (int k = 0; k < 128; ++k) {
                     v.push_back(udp_view(A, 6000, B, 53, T0 + 1000 * S + k));
                 }
                 v.push_back(udp_view(A, 5000, B, 53, T0 + S / 2));
                 return v;
             }(),
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 0+0 idle",
              "2 17 10.0.0.1:6000>10.0.0.2:53 fwd 128/7680 bwd 0/0 0/0/0 0/0 1000000000+127 end",
              "3 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 500000+0 idle"}},
        // Times at the ends of the range: gaps and ages saturate instead of wrapping.
        Case{"TimestampsAtTheEndsOfTheRange",
             {udp_view(A, 5000, B, 53, INT64_MIN), udp_view(A, 5000, B, 53, INT64_MAX),
              udp_view(A, 5000, B, 53, INT64_MAX), udp_view(A, 7000, B, 53, INT64_MIN + 1)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 " +
                  std::to_string(INT64_MIN) + "+0 idle",
              "2 17 10.0.0.1:5000>10.0.0.2:53 fwd 2/120 bwd 0/0 0/0/0 0/0 " +
                  std::to_string(INT64_MAX - T0) + "+0 end",
              "3 17 10.0.0.1:7000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 " +
                  std::to_string(INT64_MIN) + "+0 end"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Flows that can take no more packets are written out and their places freed as the
// capture goes on, so that memory follows the flows alive at one time.
TEST(FlowTableMemory, FlowsPastTheirTimeoutLeaveTheTable) {
    host_table hosts;
    flow_table flows(flow_timeouts{10 * S, 1800 * S});
    std::int64_t t = T0;
    for (int round = 0; round < 20; ++round, t += 30 * S) {
        // Other ports each round: no flow is replaced by a packet of its own key.
        for (int k = 1; k <= 500; ++k) {
            // Ports run from 1 to 10000 over the 20 rounds, so the cast loses nothing and each
            // packet opens a flow of its own.
            const auto port = static_cast<std::uint16_t>(round * 500 + k);
            const packet_view v = udp_view(A, port, B, 53, t + k);
            flows.add(v, hosts.source(v), hosts.destination(v));
        }
        // Rounds lie 30 s apart, more than twice the 10 s idle timeout, so the flows of earlier
        // rounds can be dropped while a new one is added. The bound of two rounds' flows leaves
        // room for the previous round to linger; without any dropping the count would reach 10000.
        EXPECT_LE(flows.live(), 1000u) << "round " << round;
    }
    flows.finish();
    std::uint64_t count = 0, packets = 0;
    flows.for_each([&](const flow_table::flow& f) {
        ++count;
        packets += f.pkts[0];
    });
    // Flows that left the table early must still be visited by for_each and counted by flows(),
    // each with its single packet.
    EXPECT_EQ(count, 20u * 500u);
    EXPECT_EQ(packets, 20u * 500u);
    EXPECT_EQ(flows.flows(), 20u * 500u);
}

// A record out of time order joins a flow the table still holds, however late it comes
// within the timeout: the flows written out are only those silent for twice as long.
TEST(FlowTableMemory, ALateRecordWithinTheTimeoutStillJoinsAfterOtherTraffic) {
    // When the packet at 15 s arrives, the first flow has been silent for 15 s: past the timeout
    // of 10 s but short of twice that, so it is still held. The record at 9 s then joins it, being
    // only 9 s after its last packet. The flow ends with "end" and not "idle", since 15 - 9 = 6 s
    // of silence is within the timeout.
    const std::vector<packet_view> views = {udp_view(A, 5000, B, 53, T0),
                                            udp_view(A, 6000, B, 53, T0 + 15 * S),
                                            udp_view(A, 5000, B, 53, T0 + 9 * S)};
    EXPECT_EQ(flows_of(views, flow_timeouts{10 * S, 1800 * S}),
              (std::vector<std::string>{
                  "1 17 10.0.0.1:5000>10.0.0.2:53 fwd 2/120 bwd 0/0 0/0/0 0/0 0+9000000 end",
                  "2 17 10.0.0.1:6000>10.0.0.2:53 fwd 1/60 bwd 0/0 0/0/0 0/0 15000000+0 end"}));
}

// In a labelled run each flow keeps its first packet's label and whether another label came
// too: for flows begun before the first labelled record (all unlabelled until then), and
// for a flow that lives on while the sweep frees and compacts the places around it.
TEST(FlowTableLabels, EachFlowKeepsItsFirstLabelAndWhetherOthersCame) {
    host_table hosts;
    flow_table flows(flow_timeouts{10 * S, 1800 * S});
    auto add = [&](std::uint16_t port, std::int64_t ts, std::uint16_t label) {
        const packet_view v = udp_view(A, port, B, 53, ts);
        flows.add(v, hosts.source(v), hosts.destination(v), 0, label);
    };
    add(1000, T0, 0);
    add(2000, T0, 0);
    add(1000, T0 + 1, 0);
    add(2000, T0 + 2, 3);  // the first labelled record: mixed with its unlabelled start
    for (std::uint16_t k = 0; k < 600; ++k) add(3000 + k, T0 + 3 * S + k, k % 2 ? 5 : 6);
    std::int64_t t = T0 + 4 * S;
    for (; t < T0 + 60 * S; t += 5 * S) add(9000, t, 9);  // lives on through the sweep
    // Enough records after a long gap to move the clock: the 602 silent flows go.
    for (std::uint16_t k = 0; k < 200; ++k) add(10000 + k, T0 + 60 * S + k, 7);
    EXPECT_LT(flows.live(), 300u);
    add(9000, T0 + 61 * S, 9);
    add(10199, T0 + 62 * S, 8);
    flows.finish();

    std::vector<std::string> got;
    flows.for_each_ended([&](const flow_table::ended& e, const flow_features::wide_state*) {
        got.push_back(std::to_string(e.f.sport) + " " + std::to_string(e.f.pkts[0]) + " " +
                      std::to_string(e.label) + (e.label_mixed ? " mixed" : ""));
    });
    std::vector<std::string> want = {"1000 2 0", "2000 2 0 mixed"};
    for (int k = 0; k < 600; ++k) {
        want.push_back(std::to_string(3000 + k) + " 1 " + (k % 2 ? "5" : "6"));
    }
    want.push_back("9000 " +
                   std::to_string((T0 + 60 * S - (T0 + 4 * S) + 5 * S - 1) / (5 * S) + 1) + " 9");
    for (int k = 0; k < 200; ++k) {
        want.push_back(std::to_string(10000 + k) + (k == 199 ? " 2 7 mixed" : " 1 7"));
    }
    EXPECT_EQ(got, want);
}

}  // namespace
