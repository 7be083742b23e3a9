/*
 * Builds frames byte by byte or with libtins, writes them to a capture in a temporary directory,
 * runs the pass over it and compares the counts: packets, sizes, protocols by host, and the causes
 * of frames whose IP layer was not counted. Options such as seeThroughVlan are set on the
 * processor before run_pass, and the statistics are read after it. The tests of the outermost
 * headers skip the capture and call decode_link_layer directly. The LinkHeaders body stands here,
 * while its fixture and case type come from link_frames.h, so that other test files can run it
 * over their own tables.
 */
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
#include "link_frames.h"
#include "pass/pcap_processor.h"

using fixtures::count_of;
using fixtures::PassRun;
using fixtures::run_pass;
using fixtures::TempDir;
using fixtures::us;
using std::chrono::microseconds;
using namespace link_frames;

namespace {

// The address field is always 8 bytes wide, so a 6-byte address is followed by two zeros. The
// header is 20 bytes, and with the 29-byte packet the record has 49.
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

// The sender and the protocol are those of the IP header inside the bytes; the test expects UDP
// next to the protocol in every case.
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
    // These link types have no minimum frame size, so the bytes count unpadded: two raw IPv4
    // records of 29 bytes make 58.
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * c.bytes.size());
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), c.sender, c.protocol), 2);
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), c.sender, "UDP"), 2);
    // at() throws when the sender has no entry, so this also checks that one exists. It is empty
    // even for the cooked frame, whose header does hold an address.
    EXPECT_EQ(processor.stats.ipMacMapping().at(c.sender), "");
}

// Type 12 leaves the IP version to the packet's first four bits, while 228 and 229 fix it.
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
    // The bad record stands between two good ones, so the count of three also shows that the pass
    // goes on after it.
    fixtures::write_pcap(path, {{good, us(1)}, {bad, us(2)}, {good, us(3)}});
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 3);
    EXPECT_EQ(processor.undecodedPackets, 1u);
    // The cut record adds just its 10 bytes; no padding to a minimal Ethernet frame is expected
    // where no header could be decoded.
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * good.size() + bad.size());
    EXPECT_NE(run.err.find("1 packet(s) could not be decoded"), std::string::npos) << run.err;
}

TEST(CaptureReader, VlanTagsAreSeenThroughOnlyWhenAsked) {
    TempDir dir;
    const std::string path = dir.file("vlan.pcap");
    Tins::EthernetII qinq = Tins::EthernetII() / Tins::Dot1Q(10) / Tins::Dot1Q(20) /
                            Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000);
    std::vector<std::uint8_t> bytes = qinq.serialize();
    // The pass counts a decoded record by its chain, so the expected size is taken from the bytes
    // parsed back, not from the length of the vector.
    const std::uint32_t parsed_size = Tins::EthernetII(bytes.data(), bytes.size()).size();
    fixtures::write_pcap(path, {{bytes, us(1)}, {bytes, us(2)}});
    // A new processor for each setting keeps the counts of the first run out of the second. The
    // size is the same in both; only the IP layer depends on the flag.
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

// Long enough to bring the frames that carry it above the 60-byte Ethernet minimum, so that
// padding plays no part in the sizes of the cut records.
const std::string kPayload(200, 'p');

// A TCP header of 40 bytes: MSS, SACK permitted, timestamps and window scale.
Tins::TCP tcp_with_options() {
    Tins::TCP tcp(80, 40000);
    tcp.flags(Tins::TCP::SYN);
    // The options take 4, 2, 10 and 3 bytes, 19 in all, padded to 20. With the fixed 20 bytes,
    // cuts after 12 and after 30 bytes of the header both fall inside it.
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
    // Destination 00:00:00:00:00:02 comes first, then source 00:00:00:00:00:01, which LinkHeaders
    // expects as the sender's MAC address. Nothing is padded, so a frame can be shorter than
    // Ethernet's 60 bytes; the Sizes test needs that.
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
    // Version 4 and a header length of 6 words, 24 bytes. Without this the four option bytes would
    // be read as the start of the UDP header.
    bytes[0] = 0x46;
    // The total length was written before the options went in. It grows from 20 + 8 + 200 = 228 to
    // 232, stored high byte first as 00 E8.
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
    // The first byte names UDP as the next header. The second counts units of 8 bytes beyond the
    // first 8, so 1 means 16 bytes.
    Bytes inside = {17, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // PadN over 14 bytes
    Bytes udp = (Tins::UDP(53, 5000) / Tins::RawPDU(kPayload)).serialize();
    inside.insert(inside.end(), udp.begin(), udp.end());
    bytes[6] = 0;  // hop-by-hop
    // The payload length covers the extension header as well as the datagram: 16 + 8 + 200 = 224.
    // The header was serialized without anything behind it, so both this and the next header have
    // to be set by hand.
    bytes[4] = static_cast<std::uint8_t>(inside.size() >> 8);
    bytes[5] = static_cast<std::uint8_t>(inside.size());
    bytes.insert(bytes.end(), inside.begin(), inside.end());
    return ether(bytes, 0x86DD);
}

Bytes eth_ipv6_neighbour_solicitation() {
    // The message has 24 fixed bytes, the target address among them, and one option of 8 bytes.
    // The Icmpv6Option case keeps 4 bytes of that option.
    Tins::ICMPv6 ns(Tins::ICMPv6::NEIGHBOUR_SOLICIT);
    ns.target_addr("2001:db8::2");
    ns.source_link_layer_addr("00:00:00:00:00:01");
    return eth_ipv6(std::move(ns));
}

Bytes cooked_v1(const Bytes& ip) {
    // Version 1 of the cooked header ends with the protocol, here fixed to IPv4, and is 16 bytes
    // long; version 2 below begins with it and is 20.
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
    // Copying the integer's memory keeps the byte order of the machine that runs the test: 02 00
    // 00 00 on a little-endian one.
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
    // An 802.3 frame has a length where Ethernet II has a type, and LLC follows it. There is no IP
    // inside, so no host may appear.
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
    // A function, so that the frame is built when its test runs and not while the table is set up.
    std::function<Bytes()> frame;
    // Must be less than the frame's length; the test asserts it, since a larger value would read
    // past the end of the frame.
    std::uint32_t captured;  // bytes kept of the frame
    bool vlan;
    bool undecoded;                      // the outermost header is cut
    std::string sender;                  // empty: no IP layer counts
    // Listed in alphabetical order, because the test sorts what it counted before it compares.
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
    // The third value is the original length. It exceeds the bytes given, and that marks the
    // record as cut by the capture.
    fixtures::write_pcap(path, {{cut, us(10), original}}, c.dlt);

    pcap_processor processor(path, "True");
    processor.seeThroughVlan = c.vlan;
    PassRun run = run_pass(processor);
    statistics& s = processor.stats;
    EXPECT_EQ(s.getPacketCount(), 1);
    EXPECT_EQ(processor.undecodedPackets, c.undecoded ? 1u : 0u) << run.err;
    EXPECT_EQ(s.getSumPacketSize(), original);
    // A checksum covers the whole segment, so a cut record can be neither correct nor incorrect,
    // even where its TCP header is complete and TCP counts, as in TcpPayload.
    EXPECT_EQ(s.getCorrectTCPChecksumCount() + s.getIncorrectTCPChecksumCount(), 0);
    EXPECT_EQ(run.out.find("Could not serialize"), std::string::npos) << run.out;

    std::vector<std::string> counted;
    // With an empty sender the expected list is empty too, so any entry at all fails the
    // comparison below.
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
    // Ports need a counted transport header, TCP or UDP; a conversation needs TCP. The cut
    // neighbour solicitation therefore leaves both empty.
    const bool transport = counts("TCP") || counts("UDP");
    EXPECT_EQ(s.ipPorts().empty(), !transport);
    EXPECT_EQ(s.convStatistics().size(), counts("TCP") ? 1u : 0u);
    if (c.sender.empty()) {
        EXPECT_TRUE(s.ipStatistics().empty());
    } else {
        // An assertion and not an expectation, since at() on the next line would throw for a
        // missing host.
        ASSERT_EQ(s.ipStatistics().count(c.sender), 1u);
        const entry_ipStat& host = s.ipStatistics().at(c.sender);
        EXPECT_EQ(host.pkts_sent, 1);
        // The host is credited with the original length, not the captured one: TcpOptions keeps 46
        // bytes of a 274-byte frame, and the host counts 274 / 1024.
        EXPECT_FLOAT_EQ(host.kbytes_sent, static_cast<float>(original) / 1024);
    }
}

// The captured lengths are sums of whole headers plus the part kept of the next layer. TcpOptions
// keeps 14 + 20 + 12 = 46 bytes: Ethernet and IPv4 are whole, 12 of 40 TCP bytes remain, so IPv4
// counts and TCP does not. The same 12 bytes of an IPv4 header give two results: behind Ethernet
// the record is decoded without a host, while in RawIpv4Header IP is the outermost layer and the
// record is undecoded.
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
        // For raw IP this is the IP header with its options, as no link header stands before it.
        std::uint32_t header;  // the outermost header's bytes
    };
    Bytes ipv4_with_options = ipv4_tcp_options();
    ipv4_with_options.insert(ipv4_with_options.begin() + 20, {1, 1, 1, 0});
    // Header length 6 words: the raw header is now 24 bytes, so a length of 23 has to be refused
    // although the fixed 20 bytes are there.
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
        // The length passed ends at the header, not at the end of the frame, so the decoder has to
        // judge by that length and not by the bytes that follow in memory.
        const decoded_packet short_of =
            decode_link_layer(c.dlt, c.frame.data(), c.header - 1, false);
        EXPECT_FALSE(short_of.pdu);
        EXPECT_EQ(short_of.cause, packet_view::no_ip_cause::undecoded);
        const decoded_packet whole = decode_link_layer(c.dlt, c.frame.data(), c.header, false);
        // Nothing is left behind the header here; an outermost layer without its payload still
        // counts as decoded.
        EXPECT_TRUE(whole.pdu);
    }
    // An IPv4 header length below its fixed part.
    Bytes below = ipv4_tcp_options();
    // Version 4 with a header length of 4 words, 16 bytes, where 20 is the least. The packet is
    // passed in full, so only this field can cause the refusal.
    below[0] = 0x44;
    EXPECT_FALSE(
        decode_link_layer(12, below.data(), static_cast<std::uint32_t>(below.size()), false).pdu);
}

// --- Link headers in front of IP --------------------------------------------------------

namespace {

// A PPPoE session frame carrying `ip` behind its PPP header.
Bytes pppoe_session(const Bytes& ip) {
    // Version and type 1, code 0 for session data, session 1, a length filled in below, and the
    // PPP protocol 0x0021 for IPv4.
    Bytes session = {0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x21};
    // The PPPoE length counts what follows its 6-byte header, so the 2 bytes of the PPP protocol
    // belong to it: 29 + 2 = 31 for the IPv4 datagram.
    const auto length = static_cast<std::uint16_t>(ip.size() + 2);
    session[4] = static_cast<std::uint8_t>(length >> 8);
    session[5] = static_cast<std::uint8_t>(length);
    return ether(cat(session, ip), 0x8864);
}

}  // namespace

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
    // The PPPoE case gives a size of its own: its frame has 51 bytes but counts 60, so two records
    // make 120.
    EXPECT_EQ(s.getSumPacketSize(), 2 * (c.size != 0 ? c.size : bytes.size()));
    const bool damaged = c.outcome == Outcome::Damaged;
    EXPECT_EQ(processor.undecodedPackets, damaged ? 2u : 0u) << run.err;
    EXPECT_EQ(processor.noIpFrames.undecoded, damaged ? 2u : 0u);
    EXPECT_EQ(processor.noIpFrames.no_ip_layer, c.outcome == Outcome::NoIp ? 2u : 0u);
    // Neither cause may take a record in these cases; both counts are unsigned, so a sum of zero
    // means that both are zero.
    EXPECT_EQ(processor.noIpFrames.vlan_tagged + processor.noIpFrames.link_type, 0u);
    EXPECT_EQ(run.out.find("Could not serialize"), std::string::npos) << run.out;

    const auto& protocols = s.protocolDistribution();
    switch (c.outcome) {
        case Outcome::Ipv4:
            EXPECT_EQ(count_of(protocols, "10.0.0.1", "IPv4"), 2);
            EXPECT_EQ(count_of(protocols, "10.0.0.1", "UDP"), 2);
            // For link headers that name no sender, mac is empty and the host still has to have an
            // entry, or at() throws.
            EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), c.mac);
            break;
        case Outcome::Ipv6:
            EXPECT_EQ(count_of(protocols, "2001:db8::1", "IPv6"), 2);
            EXPECT_EQ(count_of(protocols, "2001:db8::1", "UDP"), 2);
            EXPECT_EQ(s.ipMacMapping().at("2001:db8::1"), c.mac);
            break;
        // The two differ only in the causes checked above; neither may leave a host or a protocol
        // behind.
        case Outcome::NoIp:
        case Outcome::Damaged:
            EXPECT_TRUE(protocols.empty());
            EXPECT_TRUE(s.ipStatistics().empty());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ethernet, LinkHeaders,
                         testing::Values(
                             // PPPoE's session frames carry PPP; 8 bytes of it and the IP packet
                             // make 51 bytes, which the Ethernet frame pads to 60.
                             HeaderCase{"PppoeSession", 1,
                                        [] { return pppoe_session(ipv4_udp_bytes()); },
                                        Outcome::Ipv4, "00:00:00:00:00:01", 60}),
                         header_case_name);

// --- Sizes and what was not reached -----------------------------------------------------

namespace {

// An Ethernet frame whose IPv4 header says 28 bytes, holding the first `held` of them.
Bytes eth_ipv4_udp_holding(std::uint32_t held) {
    Bytes ip = (Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000)).serialize();
    // Cut after serializing, so the header goes on saying 28 bytes. More than 28 would append
    // zeros instead of cutting.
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
    // The first and the last frame are the same 39 bytes, and only the original length differs.
    // Equal to the captured length, it gives the padded chain, 60; at 80 the record was cut by the
    // capture and counts 80.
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
        // IPv4 counts in all three, also where only 5 of the 8 UDP header bytes are left.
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
    // Byte 12 is just behind the two addresses. The tag pushes the PPPoE type back by four bytes,
    // where it becomes the type inside the tag.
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
        // Without the flag, 3 tagged, 1 ARP and 1 cut frame leave one of the six records counted
        // for UDP. With it, the three tagged ones move over to UDP, which makes 4, and the other
        // causes stay as they are.
        EXPECT_EQ(processor.noIpFrames.vlan_tagged, vlan ? 0u : 3u);
        EXPECT_EQ(processor.noIpFrames.no_ip_layer, 1u);
        EXPECT_EQ(processor.noIpFrames.undecoded, 1u);
        EXPECT_EQ(processor.noIpFrames.link_type, 0u);
        EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"),
                  vlan ? 4 : 1);
        std::vector<std::string> warnings;
        for (const std::string& line : fixtures::lines_of(run.err)) {
            // Only lines naming the option are kept, as the cut header can bring a line of its own
            // about packets not decoded.
            if (line.find("--vlan") != std::string::npos) {
                warnings.push_back(line);
            }
        }
        if (vlan) {
            EXPECT_TRUE(warnings.empty()) << run.err;
        } else {
            // Asserted, because the next line reads the first element.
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
    // Packets refer to interfaces by their order here, from 0, so the Ethernet record and the one
    // of type 195 each have their own link type within one file.
    file.interface(1, 65535).interface(195, 65535);
    file.enhanced(0, 1000000, fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2).serialize());
    file.enhanced(1, 2000000, Bytes(30, 0x50));
    file.write(path);
    pcap_processor processor(path, "False");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 2);
    EXPECT_EQ(processor.noIpFrames.link_type, 1u);
    // The record of the unread type must not appear under a second cause, so that the causes add
    // up to the frames without a counted IP layer.
    EXPECT_EQ(processor.noIpFrames.undecoded + processor.noIpFrames.no_ip_layer, 0u);
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"), 1);
}
