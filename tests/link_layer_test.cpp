#include "decode/link_layer.h"

#include <gtest/gtest.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pass/pcap_processor.h"

using fixtures::count_of;
using fixtures::PassRun;
using fixtures::run_pass;
using fixtures::TempDir;
using fixtures::us;
using std::chrono::microseconds;

namespace {

std::vector<std::uint8_t> ipv4_udp_bytes() {
    Tins::IP ip = Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000) / Tins::RawPDU("q");
    return ip.serialize();
}

std::vector<std::uint8_t> ipv6_udp_bytes() {
    Tins::IPv6 ip = Tins::IPv6("2001:db8::2", "2001:db8::1") / Tins::UDP(53, 5000);
    return ip.serialize();
}

std::vector<std::uint8_t> sll2_ipv4_udp_bytes() {
    std::vector<std::uint8_t> header = {0x08, 0x00,              // protocol: IPv4
                                        0x00, 0x00,              // reserved
                                        0x00, 0x00, 0x00, 0x02,  // interface index
                                        0x00, 0x01,              // ARPHRD_ETHER
                                        0x04,                    // outgoing
                                        0x06,                    // address length
                                        1,    2,    3,    4,    5, 6, 0, 0};
    std::vector<std::uint8_t> ip = ipv4_udp_bytes();
    header.insert(header.end(), ip.begin(), ip.end());
    return header;
}

}  // namespace

struct LinkCase {
    std::string name;
    int dlt;
    std::vector<std::uint8_t> bytes;
    std::string sender;
    std::string protocol;
};
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkTypes : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkTypes, DissectsTheNetworkLayer) {
    const LinkCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("l.pcap");
    fixtures::write_pcap(path, {{c.bytes, us(10)}, {c.bytes, us(11)}}, c.dlt);
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 2);
    EXPECT_EQ(processor.undecodedPackets, 0u) << run.err;
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * c.bytes.size());
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), c.sender, c.protocol), 2);
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), c.sender, "UDP"), 2);
    EXPECT_EQ(processor.stats.ipMacMapping().at(c.sender), "");
}

INSTANTIATE_TEST_SUITE_P(
    RawAndCooked, LinkTypes,
    testing::Values(LinkCase{"Raw", 12, ipv4_udp_bytes(), "10.0.0.1", "IPv4"},
                    LinkCase{"Ipv4_228", 228, ipv4_udp_bytes(), "10.0.0.1", "IPv4"},
                    LinkCase{"Ipv6_229", 229, ipv6_udp_bytes(), "2001:db8::1", "IPv6"},
                    LinkCase{"LinuxCookedV2_276", 276, sll2_ipv4_udp_bytes(), "10.0.0.1", "IPv4"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

TEST(CaptureReader, UndecodablePacketsStillCountWithTheirCapturedLength) {
    TempDir dir;
    const std::string path = dir.file("bad.pcap");
    std::vector<std::uint8_t> good = fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2).serialize();
    // The first ten bytes of an Ethernet header.
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + 10);
    fixtures::write_pcap(path, {{good, us(1)}, {bad, us(2)}, {good, us(3)}});
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 3);
    EXPECT_EQ(processor.undecodedPackets, 1u);
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * good.size() + bad.size());
    EXPECT_NE(run.err.find("1 packet(s) could not be decoded"), std::string::npos) << run.err;
}

TEST(CaptureReader, VlanTagsAreSeenThroughOnlyWhenAsked) {
    TempDir dir;
    const std::string path = dir.file("vlan.pcap");
    Tins::EthernetII qinq = Tins::EthernetII() / Tins::Dot1Q(10) / Tins::Dot1Q(20) /
                            Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000);
    std::vector<std::uint8_t> bytes = qinq.serialize();
    const std::uint32_t parsed_size = Tins::EthernetII(bytes.data(), bytes.size()).size();
    fixtures::write_pcap(path, {{bytes, us(1)}, {bytes, us(2)}});
    for (bool vlan : {false, true}) {
        pcap_processor processor(path, "False");
        processor.seeThroughVlan = vlan;
        run_pass(processor);
        EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * parsed_size);
        EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"),
                  vlan ? 2 : 0);
    }
}

// --- Records cut short -----------------------------------------------------------------

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kPayload(200, 'p');

// A TCP header of 40 bytes: MSS, SACK permitted, timestamps and window scale.
Tins::TCP tcp_with_options() {
    Tins::TCP tcp(80, 40000);
    tcp.flags(Tins::TCP::SYN);
    tcp.mss(1460);
    tcp.sack_permitted();
    tcp.timestamp(1, 2);
    tcp.winscale(7);
    return tcp;
}

Bytes ipv4_tcp_options() {
    Tins::IP ip = Tins::IP("10.0.0.2", "10.0.0.1") / tcp_with_options() / Tins::RawPDU(kPayload);
    return ip.serialize();
}

Bytes ether(const Bytes& inside, std::uint16_t type) {
    Bytes frame = {0,
                   0,
                   0,
                   0,
                   0,
                   2,
                   0,
                   0,
                   0,
                   0,
                   0,
                   1,
                   static_cast<std::uint8_t>(type >> 8),
                   static_cast<std::uint8_t>(type)};
    frame.insert(frame.end(), inside.begin(), inside.end());
    return frame;
}

Bytes eth_ipv4_tcp_options() {
    return ether(ipv4_tcp_options(), 0x0800);
}

// IPv4 with four bytes of options (three no-ops and an end of list) before a UDP datagram.
Bytes eth_ipv4_options_udp() {
    Tins::IP ip = Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000) / Tins::RawPDU(kPayload);
    Bytes bytes = ip.serialize();
    bytes.insert(bytes.begin() + 20, {1, 1, 1, 0});
    bytes[0] = 0x46;
    const std::uint16_t total = static_cast<std::uint16_t>(bytes.size());
    bytes[2] = static_cast<std::uint8_t>(total >> 8);
    bytes[3] = static_cast<std::uint8_t>(total);
    return ether(bytes, 0x0800);
}

Bytes eth_ipv6(Tins::PDU&& inside) {
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IPv6("2001:db8::2", "2001:db8::1") / inside;
    return frame.serialize();
}

// IPv6 with a 16-byte hop-by-hop header before a UDP datagram.
Bytes eth_ipv6_hop_by_hop_udp() {
    Tins::IPv6 ip("2001:db8::2", "2001:db8::1");
    Bytes bytes = ip.serialize();
    Bytes inside = {17, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // PadN over 14 bytes
    Bytes udp = (Tins::UDP(53, 5000) / Tins::RawPDU(kPayload)).serialize();
    inside.insert(inside.end(), udp.begin(), udp.end());
    bytes[6] = 0;  // hop-by-hop
    bytes[4] = static_cast<std::uint8_t>(inside.size() >> 8);
    bytes[5] = static_cast<std::uint8_t>(inside.size());
    bytes.insert(bytes.end(), inside.begin(), inside.end());
    return ether(bytes, 0x86DD);
}

Bytes eth_ipv6_neighbour_solicitation() {
    Tins::ICMPv6 ns(Tins::ICMPv6::NEIGHBOUR_SOLICIT);
    ns.target_addr("2001:db8::2");
    ns.source_link_layer_addr("00:00:00:00:00:01");
    return eth_ipv6(std::move(ns));
}

Bytes cooked_v1(const Bytes& ip) {
    Bytes header = {0, 4, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0x08, 0x00};
    header.insert(header.end(), ip.begin(), ip.end());
    return header;
}

Bytes cooked_v2(const Bytes& ip) {
    Bytes header = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 1, 2, 3, 4, 5, 6, 0, 0};
    header.insert(header.end(), ip.begin(), ip.end());
    return header;
}

Bytes loopback(const Bytes& ip) {
    const std::uint32_t family = 2;  // AF_INET, in the byte order of the host that wrote it
    Bytes header(4);
    std::memcpy(header.data(), &family, 4);
    header.insert(header.end(), ip.begin(), ip.end());
    return header;
}

Bytes eth_ip_in_ip() {
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("192.0.2.2", "192.0.2.1") /
                             Tins::IP("10.0.0.2", "10.0.0.1") / tcp_with_options() /
                             Tins::RawPDU(kPayload);
    return frame.serialize();
}

Bytes eth_ah_tcp() {
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") /
                             Tins::IPSecAH() / tcp_with_options() / Tins::RawPDU(kPayload);
    return frame.serialize();
}

Bytes eth_dot3_llc() {
    Tins::Dot3 frame = Tins::Dot3() / Tins::LLC(0xF0, 0xF0) / Tins::RawPDU(kPayload);
    return frame.serialize();
}

Bytes eth_vlan_tcp_options() {
    Bytes tagged = {0x00, 0x0A, 0x08, 0x00};  // VLAN 10, then IPv4
    Bytes ip = ipv4_tcp_options();
    tagged.insert(tagged.end(), ip.begin(), ip.end());
    return ether(tagged, 0x8100);
}

}  // namespace

struct CutCase {
    std::string name;
    int dlt;
    std::function<Bytes()> frame;
    std::uint32_t captured;  // bytes kept of the frame
    bool vlan;
    bool undecoded;                      // the outermost header is cut
    std::string sender;                  // empty: no IP layer counts
    std::vector<std::string> protocols;  // counted for the sender, once each
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class CutRecords : public testing::TestWithParam<CutCase> {};

// Each record is the first bytes of a frame, with the frame's length as its original
// length. What was captured counts, layer by layer; a cut layer and what it holds do not.
TEST_P(CutRecords, CountWhatWasCapturedWithTheirOriginalLength) {
    const CutCase& c = GetParam();
    const Bytes whole = c.frame();
    ASSERT_LT(c.captured, whole.size());
    const Bytes cut(whole.begin(), whole.begin() + c.captured);
    const auto original = static_cast<std::uint32_t>(whole.size());
    TempDir dir;
    const std::string path = dir.file("cut.pcap");
    fixtures::write_pcap(path, {{cut, us(10), original}}, c.dlt);

    pcap_processor processor(path, "True");
    processor.seeThroughVlan = c.vlan;
    PassRun run = run_pass(processor);
    statistics& s = processor.stats;
    EXPECT_EQ(s.getPacketCount(), 1);
    EXPECT_EQ(processor.undecodedPackets, c.undecoded ? 1u : 0u) << run.err;
    EXPECT_EQ(s.getSumPacketSize(), original);
    EXPECT_EQ(s.getCorrectTCPChecksumCount() + s.getIncorrectTCPChecksumCount(), 0);
    EXPECT_EQ(run.out.find("Could not serialize"), std::string::npos) << run.out;

    std::vector<std::string> counted;
    for (const auto& [key, count] : s.protocolDistribution()) {
        EXPECT_EQ(key.ipAddress, c.sender);
        EXPECT_EQ(count, 1) << key.protocol;
        counted.push_back(key.protocol);
    }
    std::sort(counted.begin(), counted.end());
    EXPECT_EQ(counted, c.protocols);

    const auto counts = [&](const char* protocol) {
        return std::find(counted.begin(), counted.end(), protocol) != counted.end();
    };
    const bool transport = counts("TCP") || counts("UDP");
    EXPECT_EQ(s.ipPorts().empty(), !transport);
    EXPECT_EQ(s.convStatistics().size(), counts("TCP") ? 1u : 0u);
    if (c.sender.empty()) {
        EXPECT_TRUE(s.ipStatistics().empty());
    } else {
        ASSERT_EQ(s.ipStatistics().count(c.sender), 1u);
        const entry_ipStat& host = s.ipStatistics().at(c.sender);
        EXPECT_EQ(host.pkts_sent, 1);
        EXPECT_FLOAT_EQ(host.kbytes_sent, static_cast<float>(original) / 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, CutRecords,
    testing::Values(
        CutCase{"EthernetHeader", 1, eth_ipv4_tcp_options, 10, false, true, "", {}},
        CutCase{"Ipv4Header", 1, eth_ipv4_tcp_options, 14 + 12, false, false, "", {}},
        CutCase{"Ipv4Options", 1, eth_ipv4_options_udp, 14 + 22, false, false, "", {}},
        CutCase{"TcpOptions",
                1,
                eth_ipv4_tcp_options,
                14 + 20 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"TcpPayload",
                1,
                [] {
                    return fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK,
                                             kPayload)
                        .serialize();
                },
                64,
                false,
                false,
                "10.0.0.1",
                {"IPv4", "TCP"}},
        CutCase{
            "UdpHeader", 1, eth_ipv4_options_udp, 14 + 24 + 4, false, false, "10.0.0.1", {"IPv4"}},
        CutCase{"UdpPayload",
                1,
                eth_ipv4_options_udp,
                14 + 24 + 8 + 2,
                false,
                false,
                "10.0.0.1",
                {"IPv4", "UDP"}},
        CutCase{"Ipv6Header",
                1,
                [] { return eth_ipv6(Tins::UDP(53, 5000)); },
                14 + 30,
                false,
                false,
                "",
                {}},
        CutCase{"Ipv6Payload",
                1,
                [] { return eth_ipv6(Tins::TCP(80, 40000) / Tins::RawPDU(kPayload)); },
                14 + 40 + 20 + 6,
                false,
                false,
                "2001:db8::1",
                {"IPv6", "TCP"}},
        CutCase{"Ipv6TcpHeader",
                1,
                [] { return eth_ipv6(tcp_with_options() / Tins::RawPDU(kPayload)); },
                14 + 40 + 30,
                false,
                false,
                "2001:db8::1",
                {"IPv6"}},
        CutCase{"Ipv6ExtensionHeader",
                1,
                eth_ipv6_hop_by_hop_udp,
                14 + 40 + 10,
                false,
                false,
                "2001:db8::1",
                {"IPv6"}},
        CutCase{"Ipv6AfterExtensionHeader",
                1,
                eth_ipv6_hop_by_hop_udp,
                14 + 40 + 16 + 8 + 4,
                false,
                false,
                "2001:db8::1",
                {"IPv6", "UDP"}},
        CutCase{"Icmpv6Option",
                1,
                eth_ipv6_neighbour_solicitation,
                14 + 40 + 24 + 4,
                false,
                false,
                "2001:db8::1",
                {"IPv6"}},
        CutCase{"VlanTcpOptions",
                1,
                eth_vlan_tcp_options,
                14 + 4 + 20 + 12,
                true,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"LlcHeader", 1, eth_dot3_llc, 14 + 2, false, false, "", {}},
        CutCase{"CookedV1TcpOptions",
                113,
                [] { return cooked_v1(ipv4_tcp_options()); },
                16 + 20 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"CookedV2TcpOptions",
                276,
                [] { return cooked_v2(ipv4_tcp_options()); },
                20 + 20 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"LoopbackTcpOptions",
                0,
                [] { return loopback(ipv4_tcp_options()); },
                4 + 20 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"RawIpv4TcpOptions",
                228,
                ipv4_tcp_options,
                20 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}},
        CutCase{"RawIpv4Header", 12, ipv4_tcp_options, 12, false, true, "", {}},
        CutCase{"IpInIpTcpOptions",
                1,
                eth_ip_in_ip,
                14 + 20 + 20 + 12,
                false,
                false,
                "192.0.2.1",
                {"IPv4"}},
        CutCase{"AuthenticationHeaderTcpOptions",
                1,
                eth_ah_tcp,
                14 + 20 + 24 + 12,
                false,
                false,
                "10.0.0.1",
                {"IPv4"}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// --- Outermost headers -------------------------------------------------------------------

// Every outermost header that libtins would parse is checked for its length first: one
// byte short of it, a record is undecoded; with that byte, it is decoded.
TEST(OutermostHeaders, OneByteShortIsUndecodedAndWholeIsDecoded) {
    struct Case {
        const char* name;
        int dlt;
        Bytes frame;
        std::uint32_t header;  // the outermost header's bytes
    };
    Bytes ipv4_with_options = ipv4_tcp_options();
    ipv4_with_options.insert(ipv4_with_options.begin() + 20, {1, 1, 1, 0});
    ipv4_with_options[0] = 0x46;
    const std::vector<Case> cases = {
        {"Ethernet", 1, eth_ipv4_tcp_options(), 14},
        {"CookedV1", 113, cooked_v1(ipv4_tcp_options()), 16},
        {"CookedV2", 276, cooked_v2(ipv4_tcp_options()), 20},
        {"Null", 0, loopback(ipv4_tcp_options()), 4},
        {"Loop", 108, loopback(ipv4_tcp_options()), 4},
        {"RawIpv4", 228, ipv4_tcp_options(), 20},
        {"RawIpv4WithOptions", 12, ipv4_with_options, 24},
        {"RawIpv6", 229,
         (Tins::IPv6("2001:db8::2", "2001:db8::1") / Tins::UDP(53, 5000)).serialize(), 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded_packet short_of =
            decode_link_layer(c.dlt, c.frame.data(), c.header - 1, false);
        EXPECT_FALSE(short_of.pdu);
        EXPECT_EQ(short_of.cause, packet_view::no_ip_cause::undecoded);
        const decoded_packet whole = decode_link_layer(c.dlt, c.frame.data(), c.header, false);
        EXPECT_TRUE(whole.pdu);
    }
    // An IPv4 header length below its fixed part.
    Bytes below = ipv4_tcp_options();
    below[0] = 0x44;
    EXPECT_FALSE(
        decode_link_layer(12, below.data(), static_cast<std::uint32_t>(below.size()), false).pdu);
}

// --- Link headers in front of IP --------------------------------------------------------

namespace {

Bytes cat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes first_bytes(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes le32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes be32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// An NFLOG attribute: length and type in this host's byte order, padded to four bytes.
Bytes nflog_tlv(std::uint16_t type, const Bytes& value) {
    const auto length = static_cast<std::uint16_t>(4 + value.size());
    Bytes tlv(4);
    std::memcpy(tlv.data(), &length, 2);
    std::memcpy(tlv.data() + 2, &type, 2);
    tlv = cat(tlv, value);
    tlv.resize((tlv.size() + 3) & ~std::size_t{3});
    return tlv;
}

// An NFLOG record: a prefix attribute, then the payload attribute holding `ip`.
Bytes nflog(const Bytes& ip) {
    return cat(cat({2, 0, 0, 0}, nflog_tlv(10, {'l', 'o', 'g', 0})), nflog_tlv(9, ip));
}

// An FDDI frame from aa:00:04:00:00:02 to aa:00:04:00:00:01, with LLC/SNAP.
Bytes fddi(std::uint8_t frame_control, std::uint16_t type, const Bytes& ip) {
    return cat({frame_control,
                0xAA,
                0,
                4,
                0,
                0,
                1,
                0xAA,
                0,
                4,
                0,
                0,
                2,
                0xAA,
                0xAA,
                3,
                0,
                0,
                0,
                static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(type)},
               ip);
}

Bytes ipnet(std::uint8_t family, const Bytes& ip) {
    Bytes header(24, 0);
    header[0] = 2;
    header[1] = family;
    return cat(header, ip);
}

// 802.11 data frames from 02:00:00:00:00:02 to 02:00:00:00:00:01, through libtins.
const char* const kDot11Transmitter = "02:00:00:00:00:02";

template <class Frame>
Frame dot11_frame() {
    Frame frame;
    frame.addr1("02:00:00:00:00:01");
    frame.addr2(Tins::Dot11::address_type(kDot11Transmitter));
    frame.addr3("02:00:00:00:00:03");
    return frame;
}

Bytes dot11_ipv4() {
    Tins::Dot11Data frame = dot11_frame<Tins::Dot11Data>() / Tins::SNAP() /
                            Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000) /
                            Tins::RawPDU("q");
    return frame.serialize();
}

Bytes dot11_qos_ipv6() {
    Tins::Dot11QoSData frame = dot11_frame<Tins::Dot11QoSData>() / Tins::SNAP() /
                               Tins::IPv6("2001:db8::2", "2001:db8::1") / Tins::UDP(53, 5000);
    return frame.serialize();
}

// A QoS data frame with its order bit set carries an HT control field after its QoS
// control field, before the LLC/SNAP header; libtins reads no such field.
Bytes with_ht_control(Bytes qos_frame) {
    qos_frame[1] |= 0x80;
    qos_frame.insert(qos_frame.begin() + 26, {0x01, 0x02, 0x03, 0x04});
    return qos_frame;
}

Bytes dot11_beacon() {
    Tins::Dot11Beacon beacon = dot11_frame<Tins::Dot11Beacon>();
    beacon.ssid("net");
    return beacon.serialize();
}

// A data frame whose payload is encrypted: what would be its LLC/SNAP header and IP
// packet count for nothing.
Bytes dot11_protected() {
    Bytes frame = dot11_ipv4();
    frame[1] |= 0x40;
    return frame;
}

// `frame` with the payload length of its IPv6 header (at `ip_at`) 10 bytes past its end:
// libtins rejects the packet, and what was captured of it still counts.
Bytes ipv6_length_past_the_end(Bytes frame, std::size_t ip_at) {
    const std::size_t payload = frame.size() - ip_at - 40 + 10;
    frame[ip_at + 4] = static_cast<std::uint8_t>(payload >> 8);
    frame[ip_at + 5] = static_cast<std::uint8_t>(payload);
    return frame;
}

Bytes radiotap(const Bytes& frame) {
    // Version, pad, length 8, no fields present.
    return cat({0, 0, 8, 0, 0, 0, 0, 0}, frame);
}

Bytes ppi(const Bytes& frame) {
    return cat({0, 0, 8, 0, 105, 0, 0, 0}, frame);
}

Bytes avs(const Bytes& frame) {
    Bytes header = cat(be32_bytes(0x80211001), be32_bytes(64));
    header.resize(64);
    return cat(header, frame);
}

Bytes prism(const Bytes& frame) {
    Bytes header = cat(le32_bytes(0x44), le32_bytes(144));
    header.resize(144);
    return cat(header, frame);
}

Bytes pppoe_session(const Bytes& ip) {
    Bytes session = {0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x21};
    const auto length = static_cast<std::uint16_t>(ip.size() + 2);
    session[4] = static_cast<std::uint8_t>(length >> 8);
    session[5] = static_cast<std::uint8_t>(length);
    return ether(cat(session, ip), 0x8864);
}

enum class Outcome { Ipv4, Ipv6, NoIp, Damaged };

}  // namespace

struct HeaderCase {
    std::string name;
    int dlt;
    std::function<Bytes()> frame;
    Outcome outcome;
    std::string mac = {};    // the sender's MAC address, for frames that name one
    std::uint32_t size = 0;  // what each record counts; 0: its bytes
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkHeaders : public testing::TestWithParam<HeaderCase> {};

// Two records of each frame, captured whole. An IP packet counts with its host and
// protocols; a frame without one counts its size only, and a damaged header leaves the
// record undecoded, without a word from libtins.
TEST_P(LinkHeaders, CountTheIpLayerBehindThem) {
    const HeaderCase& c = GetParam();
    const Bytes bytes = c.frame();
    TempDir dir;
    const std::string path = dir.file("l.pcap");
    fixtures::write_pcap(path, {{bytes, us(10)}, {bytes, us(11)}}, c.dlt);
    pcap_processor processor(path, "True");
    PassRun run = run_pass(processor);
    statistics& s = processor.stats;
    EXPECT_EQ(s.getPacketCount(), 2);
    EXPECT_EQ(s.getSumPacketSize(), 2 * (c.size != 0 ? c.size : bytes.size()));
    const bool damaged = c.outcome == Outcome::Damaged;
    EXPECT_EQ(processor.undecodedPackets, damaged ? 2u : 0u) << run.err;
    EXPECT_EQ(processor.noIpFrames.undecoded, damaged ? 2u : 0u);
    EXPECT_EQ(processor.noIpFrames.no_ip_layer, c.outcome == Outcome::NoIp ? 2u : 0u);
    EXPECT_EQ(processor.noIpFrames.vlan_tagged + processor.noIpFrames.link_type, 0u);
    EXPECT_EQ(run.out.find("Could not serialize"), std::string::npos) << run.out;

    const auto& protocols = s.protocolDistribution();
    switch (c.outcome) {
        case Outcome::Ipv4:
            EXPECT_EQ(count_of(protocols, "10.0.0.1", "IPv4"), 2);
            EXPECT_EQ(count_of(protocols, "10.0.0.1", "UDP"), 2);
            EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), c.mac);
            break;
        case Outcome::Ipv6:
            EXPECT_EQ(count_of(protocols, "2001:db8::1", "IPv6"), 2);
            EXPECT_EQ(count_of(protocols, "2001:db8::1", "UDP"), 2);
            EXPECT_EQ(s.ipMacMapping().at("2001:db8::1"), c.mac);
            break;
        case Outcome::NoIp:
        case Outcome::Damaged:
            EXPECT_TRUE(protocols.empty());
            EXPECT_TRUE(s.ipStatistics().empty());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Serial, LinkHeaders,
    testing::Values(
        HeaderCase{"Ppp", 9,
                   [] {
                       return cat({0xFF, 0x03, 0x00, 0x21}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"PppCompressedProtocol", 9, [] { return cat({0x21}, ipv4_udp_bytes()); },
                   Outcome::Ipv4},
        HeaderCase{"PppIpv6", 9,
                   [] {
                       return cat({0x00, 0x57}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"PppLcp", 9, [] { return Bytes{0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4}; },
                   Outcome::NoIp},
        HeaderCase{"PppCut", 9,
                   [] {
                       return Bytes{0xFF, 0x03, 0x00};
                   },
                   Outcome::Damaged},
        HeaderCase{"PppHdlc", 50,
                   [] {
                       return cat({0xFF, 0x03, 0x00, 0x21}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"PppHdlcCarryingCiscoHdlc", 50,
                   [] {
                       return cat({0x0F, 0x00, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"PppHdlcCut", 50,
                   [] {
                       return Bytes{0xFF, 0x03};
                   },
                   Outcome::Damaged},
        HeaderCase{"CiscoHdlc", 104,
                   [] {
                       return cat({0x0F, 0x00, 0x08, 0x00}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"CiscoHdlcIpv6", 104,
                   [] {
                       return cat({0x8F, 0x00, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"CiscoHdlcSlarp", 104,
                   [] {
                       return cat({0x8F, 0x00, 0x80, 0x35}, Bytes(18, 1));
                   },
                   Outcome::NoIp},
        HeaderCase{"CiscoHdlcCut", 104,
                   [] {
                       return Bytes{0x0F, 0x00, 0x08};
                   },
                   Outcome::Damaged},
        HeaderCase{"Slip", 8, [] { return cat(Bytes(16, 0), ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"SlipIpv6", 8, [] { return cat(Bytes(16, 0), ipv6_udp_bytes()); },
                   Outcome::Ipv6},
        HeaderCase{"SlipNotIp", 8, [] { return Bytes(40, 0); }, Outcome::NoIp},
        HeaderCase{"SlipCut", 8, [] { return Bytes(12, 0); }, Outcome::Damaged}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    FrameRelayNflogIpnet, LinkHeaders,
    testing::Values(
        HeaderCase{"FrameRelayNlpid", 107,
                   [] {
                       return cat({0x18, 0x41, 0x03, 0xCC}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"FrameRelayNlpidIpv6", 107,
                   [] {
                       return cat({0x18, 0x41, 0x03, 0x8E}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{
            "FrameRelaySnap", 107,
            [] {
                return cat({0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x08, 0x00}, ipv4_udp_bytes());
            },
            Outcome::Ipv4},
        HeaderCase{"FrameRelayCisco", 107,
                   [] {
                       return cat({0x18, 0x41, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"FrameRelayQ933", 107,
                   [] { return Bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01}; },
                   Outcome::NoIp},
        // No address byte ends the address.
        HeaderCase{"FrameRelayAddressUnended", 107,
                   [] {
                       return Bytes{0x18, 0x40, 0x02, 0x04};
                   },
                   Outcome::Damaged},
        HeaderCase{"Nflog", 239, [] { return nflog(ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"NflogIpv6", 239, [] { return nflog(ipv6_udp_bytes()); }, Outcome::Ipv6},
        HeaderCase{"NflogWithoutPayload", 239,
                   [] {
                       return cat({2, 0, 0, 0}, nflog_tlv(10, {'l', 'o', 'g', 0}));
                   },
                   Outcome::NoIp},
        // The prefix attribute says it runs past the record.
        HeaderCase{"NflogAttributePastTheRecord", 239,
                   [] {
                       Bytes b = nflog(ipv4_udp_bytes());
                       const std::uint16_t length = 400;
                       std::memcpy(b.data() + 4, &length, 2);
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Ipnet", 226, [] { return ipnet(2, ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"IpnetIpv6", 226, [] { return ipnet(26, ipv6_udp_bytes()); }, Outcome::Ipv6},
        HeaderCase{"IpnetCut", 226, [] { return Bytes(20, 2); }, Outcome::Damaged},
        HeaderCase{"Fddi", 10, [] { return fddi(0x50, 0x0800, ipv4_udp_bytes()); }, Outcome::Ipv4,
                   "aa:00:04:00:00:02"},
        HeaderCase{"FddiIpv6", 10, [] { return fddi(0x51, 0x86DD, ipv6_udp_bytes()); },
                   Outcome::Ipv6, "aa:00:04:00:00:02"},
        HeaderCase{"FddiSmt", 10, [] { return fddi(0x41, 0x0800, ipv4_udp_bytes()); },
                   Outcome::NoIp},
        HeaderCase{"FddiCut", 10, [] { return Bytes(12, 0x50); }, Outcome::Damaged}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Loopback, LinkHeaders,
    testing::Values(HeaderCase{"NullInet6Bsd", 0,
                               [] { return cat(le32_bytes(24), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInet6FreeBsd", 0,
                               [] { return cat(le32_bytes(28), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInet6DarwinOtherOrder", 0,
                               [] { return cat(be32_bytes(30), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInetOtherOrder", 0,
                               [] { return cat(be32_bytes(2), ipv4_udp_bytes()); }, Outcome::Ipv4},
                    HeaderCase{"NullCut", 0,
                               [] {
                                   return Bytes{2, 0};
                               },
                               Outcome::Damaged},
                    HeaderCase{"Loop", 108, [] { return cat(be32_bytes(2), ipv4_udp_bytes()); },
                               Outcome::Ipv4},
                    HeaderCase{"LoopInet6", 108,
                               [] { return cat(be32_bytes(28), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"LoopInet6LittleEndian", 108,
                               [] { return cat(le32_bytes(30), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"LoopOtherFamily", 108,
                               [] { return cat(be32_bytes(7), Bytes(30, 0)); }, Outcome::NoIp},
                    HeaderCase{"LoopCut", 108,
                               [] {
                                   return Bytes{0, 0, 0};
                               },
                               Outcome::Damaged},
                    // PPPoE's session frames carry PPP; 8 bytes of it and the IP packet make 51
                    // bytes, which the Ethernet frame pads to 60.
                    HeaderCase{"PppoeSession", 1, [] { return pppoe_session(ipv4_udp_bytes()); },
                               Outcome::Ipv4, "00:00:00:00:00:01", 60}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Wireless, LinkHeaders,
    testing::Values(
        HeaderCase{"Dot11Data", 105, dot11_ipv4, Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"Dot11QosData", 105, dot11_qos_ipv6, Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"Dot11QosHtControl", 105, [] { return with_ht_control(dot11_qos_ipv6()); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"Dot11Beacon", 105, dot11_beacon, Outcome::NoIp},
        HeaderCase{"Dot11Protected", 105, dot11_protected, Outcome::NoIp},
        HeaderCase{"Dot11Cut", 105, [] { return first_bytes(dot11_ipv4(), 16); }, Outcome::Damaged},
        HeaderCase{"Radiotap", 127, [] { return radiotap(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"RadiotapQosIpv6", 127, [] { return radiotap(dot11_qos_ipv6()); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"RadiotapIpv6LengthPastTheRecord", 127,
                   [] { return ipv6_length_past_the_end(radiotap(dot11_qos_ipv6()), 8 + 26 + 8); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"PrismIpv6LengthPastTheRecord", 119,
                   [] { return ipv6_length_past_the_end(prism(dot11_qos_ipv6()), 144 + 26 + 8); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"RadiotapQosHtControl", 127,
                   [] { return radiotap(with_ht_control(dot11_qos_ipv6())); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"RadiotapFcs", 127,
                   [] {
                       // The flags field present, saying the frame ends with its FCS.
                       return cat(cat({0, 0, 9, 0, 0x02, 0, 0, 0, 0x10}, dot11_ipv4()),
                                  {0xDE, 0xAD, 0xBE, 0xEF});
                   },
                   Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"RadiotapBeacon", 127, [] { return radiotap(dot11_beacon()); }, Outcome::NoIp},
        HeaderCase{"RadiotapLengthPastTheRecord", 127,
                   [] {
                       Bytes b = radiotap(dot11_ipv4());
                       b[2] = static_cast<std::uint8_t>(b.size() + 1);
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Ppi", 192, [] { return ppi(dot11_ipv4()); }, Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"PpiLengthBelowItsHeader", 192,
                   [] {
                       Bytes b = ppi(dot11_ipv4());
                       b[2] = 4;
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Avs", 163, [] { return avs(dot11_qos_ipv6()); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"AvsCut", 163, [] { return first_bytes(avs({}), 40); }, Outcome::Damaged},
        HeaderCase{"Prism", 119, [] { return prism(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"PrismCarryingAvs", 119, [] { return avs(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"PrismBeacon", 119, [] { return prism(dot11_beacon()); }, Outcome::NoIp},
        HeaderCase{"PktapLengthPastTheRecord", 258,
                   [] {
                       Bytes b = cat(le32_bytes(400), Bytes(150, 0));
                       return b;
                   },
                   Outcome::Damaged}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// --- Sizes and what was not reached -----------------------------------------------------

namespace {

// An Ethernet frame whose IPv4 header says 28 bytes, holding the first `held` of them.
Bytes eth_ipv4_udp_holding(std::uint32_t held) {
    Bytes ip = (Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000)).serialize();
    ip.resize(held);
    return ether(ip, 0x0800);
}

}  // namespace

// A record captured whole counts its decoded chain, padded to a minimal Ethernet frame,
// whether a layer inside it is malformed (39 bytes: the UDP header is cut) or not (42
// bytes); only a record the capture cut short counts its original length.
TEST(Sizes, ARecordCapturedWholeCountsItsChainAlsoWhenMalformed) {
    struct Case {
        Bytes frame;
        std::uint32_t original;
        std::uint32_t counted;
    };
    const std::vector<Case> cases = {
        {eth_ipv4_udp_holding(25), 39, 60},
        {eth_ipv4_udp_holding(28), 42, 60},
        {eth_ipv4_udp_holding(25), 80, 80},
    };
    for (const Case& c : cases) {
        ASSERT_LE(c.frame.size(), c.original);
        TempDir dir;
        const std::string path = dir.file("s.pcap");
        fixtures::write_pcap(path, {{c.frame, us(10), c.original}});
        pcap_processor processor(path, "False");
        run_pass(processor);
        SCOPED_TRACE(std::to_string(c.frame.size()) + " of " + std::to_string(c.original));
        EXPECT_EQ(processor.stats.getSumPacketSize(), c.counted);
        EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "IPv4"), 1);
        EXPECT_EQ(processor.undecodedPackets, 0u);
    }
}

// Each frame whose IP layer was not counted counts once, by its cause; VLAN-tagged frames
// carrying IP are told of in one line naming --vlan, and count with it.
TEST(NotReached, FramesWithoutACountedIpLayerCountByCause) {
    Tins::EthernetII tagged = Tins::EthernetII() / Tins::Dot1Q(10) /
                              Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000);
    // A PPPoE session behind a tag is IP that --vlan would count, too.
    Bytes tagged_session = pppoe_session(ipv4_udp_bytes());
    tagged_session.insert(tagged_session.begin() + 12, {0x81, 0x00, 0x00, 0x0a});
    Tins::EthernetII arp = Tins::ARP::make_arp_request("10.0.0.2", "10.0.0.1");
    const Bytes plain = fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2).serialize();
    const Bytes cut_header(plain.begin(), plain.begin() + 10);
    TempDir dir;
    const std::string path = dir.file("mixed.pcap");
    fixtures::write_pcap(path, {{tagged.serialize(), us(1)},
                                {tagged.serialize(), us(2)},
                                {tagged_session, us(3)},
                                {arp.serialize(), us(4)},
                                {cut_header, us(5)},
                                {plain, us(6)}});
    for (bool vlan : {false, true}) {
        SCOPED_TRACE(vlan ? "--vlan" : "no --vlan");
        pcap_processor processor(path, "False");
        processor.seeThroughVlan = vlan;
        PassRun run = run_pass(processor);
        EXPECT_EQ(processor.noIpFrames.vlan_tagged, vlan ? 0u : 3u);
        EXPECT_EQ(processor.noIpFrames.no_ip_layer, 1u);
        EXPECT_EQ(processor.noIpFrames.undecoded, 1u);
        EXPECT_EQ(processor.noIpFrames.link_type, 0u);
        EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"),
                  vlan ? 4 : 1);
        std::vector<std::string> warnings;
        for (const std::string& line : fixtures::lines_of(run.err)) {
            if (line.find("--vlan") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        if (vlan) {
            EXPECT_TRUE(warnings.empty()) << run.err;
        } else {
            ASSERT_EQ(warnings.size(), 1u) << run.err;
            EXPECT_EQ(warnings[0], "pcapstats: warning: " + path +
                                       ": 3 frame(s) carry IP behind VLAN tags; their IP layer "
                                       "counts only with --vlan");
        }
    }
}

// A pcapng interface of a link type that is not read: its records count as undecoded, for
// their link type.
TEST(NotReached, RecordsOfALinkTypeNotReadCountForTheirLinkType) {
    TempDir dir;
    const std::string path = dir.file("two.pcapng");
    fixtures::PcapngFile file;
    file.interface(1, 65535).interface(195, 65535);
    file.enhanced(0, 1000000, fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2).serialize());
    file.enhanced(1, 2000000, Bytes(30, 0x50));
    file.write(path);
    pcap_processor processor(path, "False");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 2);
    EXPECT_EQ(processor.noIpFrames.link_type, 1u);
    EXPECT_EQ(processor.noIpFrames.undecoded + processor.noIpFrames.no_ip_layer, 0u);
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"), 1);
}

// The radio and 802.11 headers are checked before libtins sees them. The check may only
// spare libtins the records it rejects: every record libtins reads whole keeps its chain's
// size. Damaged copies of sound frames (bytes overwritten, the record cut) probe where the
// two could part.
TEST(RadioHeaders, ACheckedRecordLibtinsReadsKeepsItsChain) {
    struct Source {
        int dlt;
        Bytes frame;
    };
    const std::vector<Source> sources = {
        {105, dot11_ipv4()},
        {105, dot11_qos_ipv6()},
        {105, dot11_beacon()},
        {127, radiotap(dot11_ipv4())},
        {127, radiotap(dot11_beacon())},
        {192, ppi(dot11_ipv4())},
        {258, cat(cat(le32_bytes(108), Bytes{0, 0, 0, 0, 1, 0, 0, 0}), Bytes(96 + 60, 0))},
    };
    std::mt19937 random(7);
    int read_whole = 0;
    for (const Source& source : sources) {
        for (int k = 0; k < 400; ++k) {
            Bytes bytes = source.frame;
            const int writes = static_cast<int>(random() % 3);
            for (int w = 0; w < writes; ++w) {
                // Mostly within the headers, where the check looks.
                bytes[random() % std::min<std::size_t>(bytes.size(), 40)] =
                    static_cast<std::uint8_t>(random());
            }
            bytes.resize(random() % (bytes.size() + 1));
            const auto size = static_cast<std::uint32_t>(bytes.size());
            std::unique_ptr<Tins::PDU> libtins;
            std::uint32_t libtins_size = 0;
            try {
                libtins.reset(source.dlt == 258 ? new Tins::PKTAP(bytes.data(), size)
                                                : Tins::Internals::pdu_from_dlt_flag(
                                                      source.dlt, bytes.data(), size, false));
                libtins_size = libtins->size();
            } catch (const Tins::exception_base&) {
                continue;
            }
            ++read_whole;
            const decoded_packet decoded = decode_link_layer(source.dlt, bytes.data(), size, false);
            ASSERT_TRUE(decoded.pdu) << "link type " << source.dlt << ", " << size << " bytes, "
                                     << testing::PrintToString(bytes);
            // libtins reads PKTAP's header alone, with a size of its own making; the frame
            // behind it is decoded here, so only the radio link types keep libtins' size.
            if (source.dlt != 258) {
                EXPECT_EQ(decoded.size, libtins_size) << "link type " << source.dlt;
            }
        }
    }
    // Enough of the damaged copies are still read for the comparison to mean something.
    EXPECT_GT(read_whole, 200);
}

// A radiotap header whose flags field is missing from its bytes: libtins reads the record
// but throws when asked its size. The record still counts, with its IP packet, and the pass
// goes on.
TEST(RadioHeaders, AMalformedFlagsFieldCountsTheRecord) {
    // The flags field is present (bit 1), but the header's 8 bytes end before it.
    const Bytes bytes = cat({0, 0, 8, 0, 0x02, 0, 0, 0}, dot11_ipv4());
    TempDir dir;
    const std::string path = dir.file("r.pcap");
    fixtures::write_pcap(path, {{bytes, us(10)}, {radiotap(dot11_ipv4()), us(11)}}, 127);
    pcap_processor processor(path, "False");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 2);
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * bytes.size());
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"), 2);
}
