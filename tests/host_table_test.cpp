#include "store/host_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::icmp_view;
using fixtures::ip_view;
using fixtures::tcp_view;
using fixtures::udp_view;

constexpr std::int64_t T0 = 1'700'000'000'000'000;

// A host as one line: "sent pkts/bytes received pkts/bytes first+span peers ports
// initiated/accepted contacted hosts/ports".
std::string line_of(const host_table& hosts, host_table::id i) {
    const host_table::host& h = hosts[i];
    const host_table::reach r = hosts.reach_of(i);
    return "sent " + std::to_string(h.pkts_sent) + "/" + std::to_string(h.bytes_sent) +
           " received " + std::to_string(h.pkts_received) + "/" + std::to_string(h.bytes_received) +
           " " + std::to_string(h.first_seen - T0) + "+" +
           std::to_string(h.last_seen - h.first_seen) + " peers " + std::to_string(r.peers) +
           " ports " + std::to_string(r.dst_ports) + " flows " + std::to_string(h.flows_initiated) +
           "/" + std::to_string(h.flows_accepted) + " contacted " +
           std::to_string(r.hosts_contacted) + "/" + std::to_string(r.ports_contacted);
}

// Every host of `views` by its address text, counted as the consumer of the pass counts.
std::map<std::string, std::string> hosts_of(const std::vector<packet_view>& views) {
    host_table hosts;
    flow_table flows;
    for (const packet_view& v : views) {
        const host_table::id src = hosts.source(v), dst = hosts.destination(v);
        hosts.count(src, dst, v.wire_length, v.timestamp.count());
        if (const flow_table::added a = flows.add(v, src, dst); a.started) {
            hosts.flow_started(a.initiator, a.responder);
        }
    }
    hosts.end_pass();
    flows.finish();
    hosts.count_peers_and_ports(flows);
    std::map<std::string, std::string> out;
    for (host_table::id i = 0; i < hosts.size(); ++i) out[hosts.text(i)] = line_of(hosts, i);
    return out;
}

struct Case {
    std::string name;
    std::vector<packet_view> views;
    std::map<std::string, std::string> hosts;
};

class HostTable : public testing::TestWithParam<Case> {};

TEST_P(HostTable, CountsBytesOnTheWirePeersAndPorts) {
    EXPECT_EQ(hosts_of(GetParam().views), GetParam().hosts);
}

const std::string A = "10.0.0.1", B = "10.0.0.2", C = "10.0.0.3";
constexpr std::uint8_t SYN = packet_view::kSyn, ACK = packet_view::kAck, RST = packet_view::kRst;

INSTANTIATE_TEST_SUITE_P(
    Cases, HostTable,
    testing::Values(
        // Frames under 60 bytes count as they are, with no padding.
        Case{"SmallFramesCountTheirOwnLength",
             {tcp_view(A, 40000, B, 80, SYN, T0, 54),
              tcp_view(B, 80, A, 40000, SYN | ACK, T0 + 5, 54),
              tcp_view(A, 40000, B, 80, ACK, T0 + 9, 42)},
             {{A, "sent 2/96 received 1/54 0+9 peers 1 ports 1 flows 1/0 contacted 1/1"},
              {B, "sent 1/54 received 2/96 0+9 peers 1 ports 1 flows 0/1 contacted 0/0"}}},
        // A scan: every probe unanswered still makes a flow and a peer; the ports are port
        // numbers, 22 on two hosts being one.
        Case{"AScanReachesEveryPortOnce",
             {tcp_view(A, 40000, B, 22, SYN, T0, 60), tcp_view(A, 40000, B, 23, SYN, T0 + 1, 60),
              tcp_view(A, 40000, B, 22, SYN, T0 + 2, 60),
              tcp_view(A, 40000, C, 22, SYN, T0 + 3, 60)},
             {{A, "sent 4/240 received 0/0 0+3 peers 2 ports 2 flows 3/0 contacted 2/2"},
              {B, "sent 0/0 received 3/180 0+2 peers 1 ports 0 flows 0/2 contacted 0/0"},
              {C, "sent 0/0 received 1/60 3+0 peers 1 ports 0 flows 0/1 contacted 0/0"}}},
        // TCP and UDP ports of the same number are two ports; ICMP has none.
        Case{"TcpAndUdpPortsAreApartAndIcmpHasNone",
             {tcp_view(A, 40000, B, 53, SYN, T0), udp_view(A, 40000, B, 53, T0 + 1),
              icmp_view(A, B, 8, 0, T0 + 2), udp_view(B, 53, A, 40000, T0 + 3)},
             {{A, "sent 3/218 received 1/60 0+3 peers 1 ports 2 flows 3/0 contacted 1/2"},
              {B, "sent 1/60 received 3/218 0+3 peers 1 ports 1 flows 0/3 contacted 0/0"}}},
        // Out of order: the first and last seen are the earliest and the latest.
        Case{"RecordsOutOfOrderKeepTheEarliestAndLatest",
             {udp_view(A, 1, B, 2, T0 + 50), udp_view(A, 1, B, 2, T0 + 10),
              udp_view(B, 2, A, 1, T0 + 70)},
             {{A, "sent 2/120 received 1/60 10+60 peers 1 ports 1 flows 1/0 contacted 1/1"},
              {B, "sent 1/60 received 2/120 10+60 peers 1 ports 1 flows 0/1 contacted 0/0"}}},
        // IPv6 addresses are hosts of their own; the same bytes as IPv4 are not the same host.
        Case{"Ipv6HostsBesideIpv4Ones",
             {udp_view("2001:db8::1", 5000, "::a00:2", 53, T0, 90),
              udp_view(A, 5000, B, 53, T0 + 1, 70)},
             {{"2001:db8::1", "sent 1/90 received 0/0 0+0 peers 1 ports 1 flows 1/0 contacted 1/1"},
              {"::10.0.0.2", "sent 0/0 received 1/90 0+0 peers 1 ports 0 flows 0/1 contacted 0/0"},
              {A, "sent 1/70 received 0/0 1+0 peers 1 ports 1 flows 1/0 contacted 1/1"},
              {B, "sent 0/0 received 1/70 1+0 peers 1 ports 0 flows 0/1 contacted 0/0"}}},
        // What a host contacted is what it initiated: a scanner contacts every host and
        // port it probes, however they answer; the answers make no contacts of theirs.
        Case{"AScannerContactsWhatItProbes",
             {tcp_view(A, 40001, B, 21, SYN, T0), tcp_view(A, 40002, B, 22, SYN, T0 + 1),
              tcp_view(B, 22, A, 40002, SYN | ACK, T0 + 2), tcp_view(A, 40003, B, 23, SYN, T0 + 3),
              tcp_view(B, 23, A, 40003, RST | ACK, T0 + 4), tcp_view(A, 40004, C, 22, SYN, T0 + 5),
              tcp_view(A, 40005, C, 80, SYN, T0 + 6)},
             {{A, "sent 5/300 received 2/120 0+6 peers 2 ports 4 flows 5/0 contacted 2/4"},
              {B, "sent 2/120 received 3/180 0+4 peers 1 ports 2 flows 0/3 contacted 0/0"},
              {C, "sent 0/0 received 2/120 5+1 peers 1 ports 0 flows 0/2 contacted 0/0"}}},
        // A resolver sends to every client's ephemeral port (dstPorts) and contacts none.
        Case{"AResolverContactsNone",
             {udp_view(A, 50001, C, 53, T0), udp_view(C, 53, A, 50001, T0 + 1),
              udp_view(A, 50002, C, 53, T0 + 2), udp_view(C, 53, A, 50002, T0 + 3),
              udp_view(B, 41000, C, 53, T0 + 4), udp_view(C, 53, B, 41000, T0 + 5)},
             {{A, "sent 2/120 received 2/120 0+3 peers 1 ports 1 flows 2/0 contacted 1/1"},
              {B, "sent 1/60 received 1/60 4+1 peers 1 ports 1 flows 1/0 contacted 1/1"},
              {C, "sent 3/180 received 3/180 0+5 peers 2 ports 3 flows 0/3 contacted 0/0"}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(HostTable, TellsTheFirstPacketSentAndReceived) {
    host_table hosts;
    const packet_view ab = udp_view(A, 1, B, 2, T0), ba = udp_view(B, 2, A, 1, T0 + 1);
    const host_table::id a = hosts.source(ab), b = hosts.destination(ab);
    EXPECT_EQ(hosts.source(ba), b);
    host_table::firsts f = hosts.count(a, b, 60, T0);
    EXPECT_TRUE(f.first_sent && f.first_received);
    f = hosts.count(b, a, 60, T0 + 1);
    EXPECT_TRUE(f.first_sent && f.first_received);  // b's first sent, a's first received
    f = hosts.count(a, b, 60, T0 + 2);
    EXPECT_FALSE(f.first_sent || f.first_received);
}

// The texts are inet_ntop's: every octet value in every place of an IPv4 address, and IPv6
// in its shortest form.
TEST(HostTable, WritesAddressesAsInetNtopDoes) {
    std::vector<std::string> texts = {"2001:db8::1", "::", "::ffff:10.0.0.1", "fe80::1:0:0:2"};
    for (unsigned v = 0; v < 256; ++v) {
        texts.push_back(std::to_string(v) + "." + std::to_string(255 - v) + "." +
                        std::to_string(v * 7 % 256) + "." + std::to_string(v * 13 % 256));
    }
    host_table hosts;
    for (const std::string& text : texts) {
        const std::string peer = text.find(':') != std::string::npos ? "2001:db8::2" : "192.0.2.1";
        const host_table::id i = hosts.source(ip_view(text, peer, 17, T0));
        EXPECT_EQ(hosts.text(i), text);
    }
}

}  // namespace
