/*
 * Builds frames with libtins, serialises them to bytes and checks the packet_view that
 * decode_link_layer and view_decoded make of those bytes. The parameterised suite draws on a table
 * whose rows each hold a byte builder, a link type and a set of expectations; view_of joins the
 * two decoding steps for it. Two further tests compare whole views with each other, first evening
 * out the one field that may differ. Frames are built while a test runs, and no state is shared
 * between cases.
 */
#include "decode/chain_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decode/link_layer.h"
#include "fixtures.h"

namespace {

using cause = packet_view::no_ip_cause;
using network = packet_view::network_kind;
using transport = packet_view::transport_kind;
using verdict = packet_view::checksum_verdict;

// Link-type numbers as a pcap file carries them: 1 has a 14-byte Ethernet header before the
// network layer, 101 starts directly with the IP header.
constexpr int kEthernet = 1;
constexpr int kRawIp = 101;

// The view of `bytes` of link type `dlt` as the pass fills it from the decoded record, tests
// on.
packet_view view_of(const std::vector<std::uint8_t>& bytes, int dlt = kEthernet,
                    bool see_through_vlan = false) {
    const decoded_packet d = decode_link_layer(
        dlt, bytes.data(), static_cast<std::uint32_t>(bytes.size()), see_through_vlan);
    // Returned as constructed when the decoder yields no pdu, so a case that expects values fails
    // on its expectations and not on a null pointer.
    packet_view view;
    if (d.pdu) {
        // network_bytes counts back from the end of the buffer, which finds the network header
        // whatever lies before it: a 60-byte untagged frame with 46 network bytes gives offset 14,
        // and raw IP gives offset 0.
        view_decoded(d, bytes.data() + bytes.size() - d.network_bytes, true, run_mode::fixed_driver,
                     view);
        // The size comes from the decoded record and is set here, after view_decoded.
        // ChecksumOnlyWhenAsked calls view_decoded directly and leaves this step out for both of
        // its views.
        view.size = d.size;
    }
    return view;
}

// Takes the PDU by value because serialize() is not const in libtins: a copy accepts both the
// temporaries that `/` chains produce and named layers, and leaves the caller's layer as it was.
template <class Pdu>
std::vector<std::uint8_t> bytes_of(Pdu pdu) {
    return pdu.serialize();
}

// An Ethernet frame with an IPv6 fragment header. The first 16 bits hold the offset in units of 8
// bytes in their upper 13 bits and the more-fragments flag in the lowest: 0x0001 is offset 0 with
// more to come, 0x0100 is unit 32, byte 256, with none to come.
std::vector<std::uint8_t> ipv6_fragment(std::uint16_t offset_and_flags, std::uint32_t id) {
    Tins::IPv6 ip6("2001:db8::1", "2001:db8::2");
    // Six of the header's eight bytes, in network byte order; the next-header and length bytes
    // before them are libtins' to write.
    const std::uint8_t data[6] = {static_cast<std::uint8_t>(offset_and_flags >> 8),
                                  static_cast<std::uint8_t>(offset_and_flags),
                                  static_cast<std::uint8_t>(id >> 24),
                                  static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id)};
    ip6.add_header(Tins::IPv6::ext_header(Tins::IPv6::FRAGMENT, 6, data));
    return bytes_of(Tins::EthernetII() / ip6 / Tins::UDP(5000, 53) / Tins::RawPDU("q"));
}

// One row of the table. `bytes` is a function so that the frame is built inside the running test,
// and `check` holds the expectations for the view that results.
struct ChainCase {
    std::string name;
    std::function<std::vector<std::uint8_t>()> bytes;
    int dlt;
    std::function<void(const packet_view&)> check;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ChainCase> chain_cases() {
    return {
        {"Ipv4Udp", [] { return fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize(); },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.cause, cause::none);
             EXPECT_TRUE(v.has_mac);
             EXPECT_EQ(v.network, network::ipv4);
             EXPECT_EQ(v.ip_src[0], 10);
             EXPECT_EQ(v.ip_src[3], 1);
             EXPECT_EQ(v.ip_dst[3], 2);
             EXPECT_EQ(v.ip_protocol, 17);
             EXPECT_EQ(v.transport, transport::udp);
             EXPECT_EQ(v.sport, 5000);
             EXPECT_EQ(v.dport, 53);
             // view_of asks for the tests, yet a UDP datagram gets no verdict.
             EXPECT_EQ(v.checksum, verdict::unchecked);
         }},
        {"IcmpTypeAndCode",
         [] {
             Tins::ICMP icmp(Tins::ICMP::DEST_UNREACHABLE);
             icmp.code(3);
             return bytes_of(Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / icmp);
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.transport, transport::icmp);
             EXPECT_EQ(v.icmp_type, 3);
             EXPECT_EQ(v.icmp_code, 3);
             // The 8-byte ICMP header ends the datagram. The frame is 14 + 20 + 8 = 42 bytes,
             // which libtins pads to 60, and those 18 bytes must not count as payload.
             EXPECT_EQ(v.transport_payload, 0);
         }},
        {"Icmpv6OnRawIp",
         [] {
             return bytes_of(Tins::IPv6("2001:db8::1", "2001:db8::2") /
                             Tins::ICMPv6(Tins::ICMPv6::ECHO_REQUEST));
         },
         kRawIp,
         [](const packet_view& v) {
             // Raw IP has no link layer to take addresses from.
             EXPECT_FALSE(v.has_mac);
             EXPECT_EQ(v.network, network::ipv6);
             // libtins' constructors take the destination first.
             EXPECT_EQ(v.ip_src[0], 0x20);
             EXPECT_EQ(v.ip_src[15], 2);
             EXPECT_EQ(v.ip_dst[15], 1);
             EXPECT_EQ(v.ip_protocol, 58);
             EXPECT_EQ(v.transport, transport::icmpv6);
             EXPECT_EQ(v.icmp_type, 128);
             // Only IPv4's payload is looked at.
             EXPECT_EQ(v.transport_payload, -1);
         }},
        {"Ipv6FirstFragment", [] { return ipv6_fragment(0x0001, 0xA1B2C3D4); }, kEthernet,
         [](const packet_view& v) {
             EXPECT_TRUE(v.fragment);
             EXPECT_TRUE(v.first_fragment);
             EXPECT_EQ(v.fragment_id, 0xA1B2C3D4u);
             EXPECT_EQ(v.ip_protocol, 17);  // past the fragment header
             // The ports of the datagram, for the flows.
             EXPECT_EQ(v.flow_transport(), transport::udp);
             EXPECT_EQ(v.sport, 53);
             EXPECT_EQ(v.dport, 5000);
         }},
        {"Ipv6LaterFragment", [] { return ipv6_fragment(0x0100, 7); }, kEthernet,
         [](const packet_view& v) {
             EXPECT_TRUE(v.fragment);
             EXPECT_FALSE(v.first_fragment);
             EXPECT_EQ(v.fragment_id, 7u);
             // The builder puts a UDP header here too, but at byte 256 of a datagram those bytes
             // are data, so no ports may be read from them.
             EXPECT_EQ(v.raw_transport, transport::none);
         }},
        // A first fragment's transport layer is not decoded, but its ports and flags are
        // read for the flows; so are those of a TCP header the capture cut short.
        {"Ipv4FirstFragment",
         [] {
             Tins::IP ip("10.0.0.2", "10.0.0.1");
             ip.id(9);
             ip.flags(Tins::IP::MORE_FRAGMENTS);
             ip.protocol(6);
             Tins::TCP tcp(80, 40000);
             tcp.flags(Tins::TCP::SYN | Tins::TCP::ACK);
             // The segment is serialised on its own and goes in as raw data, which is why the
             // protocol number is set by hand above.
             return bytes_of(Tins::EthernetII() / ip / Tins::RawPDU(bytes_of(tcp)));
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_TRUE(v.first_fragment);
             EXPECT_EQ(v.transport, transport::other);
             EXPECT_EQ(v.raw_transport, transport::tcp);
             EXPECT_EQ(v.sport, 40000);
             EXPECT_EQ(v.dport, 80);
             EXPECT_EQ(v.tcp_flags, packet_view::kSyn | packet_view::kAck);
         }},
        {"Ipv4FirstFragmentOfAnEchoRequest",
         [] {
             Tins::IP ip("10.0.0.2", "10.0.0.1");
             ip.id(10);
             ip.flags(Tins::IP::MORE_FRAGMENTS);
             ip.protocol(1);
             return bytes_of(Tins::EthernetII() / ip /
                             Tins::RawPDU(bytes_of(Tins::ICMP(Tins::ICMP::ECHO_REQUEST) /
                                                   Tins::RawPDU(std::string(64, 'p')))));
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.transport, transport::other);
             EXPECT_EQ(v.raw_transport, transport::icmp);
             EXPECT_EQ(v.icmp_type, 8);
             EXPECT_EQ(v.icmp_code, 0);
         }},
        {"TcpHeaderCutInItsOptions",
         [] {
             Tins::TCP tcp(25, 60827);
             tcp.flags(Tins::TCP::SYN);
             tcp.mss(1460);
             tcp.sack_permitted();
             auto bytes = bytes_of(Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / tcp);
             // Keeps 22 bytes of TCP. MSS (4) and SACK-permitted (2) are padded to 8, so the
             // header claims 28 bytes and does not parse, while the ports (bytes 0 to 3) and the
             // flags (byte 13) are still there.
             bytes.resize(14 + 20 + 22);
             return bytes;
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.network, network::ipv4);
             EXPECT_NE(v.transport, transport::tcp);
             EXPECT_EQ(v.raw_transport, transport::tcp);
             EXPECT_EQ(v.sport, 60827);
             EXPECT_EQ(v.dport, 25);
             EXPECT_EQ(v.tcp_flags, packet_view::kSyn);
         }},
        {"TcpHeaderCutBeforeItsFlags",
         [] {
             auto bytes = bytes_of(Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") /
                                   Tins::TCP(25, 60827));
             // Six bytes of TCP hold both ports but end before the flags in byte 13, which then
             // read as 0.
             bytes.resize(14 + 20 + 6);
             return bytes;
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.raw_transport, transport::tcp);
             EXPECT_EQ(v.sport, 60827);
             EXPECT_EQ(v.tcp_flags, 0);
         }},
        {"Ipv4LaterFragment",
         [] {
             Tins::IP ip("10.0.0.1", "10.0.0.2");
             ip.id(0x4321);
             // In units of 8 bytes, so this fragment starts at byte 800 of its datagram.
             ip.fragment_offset(100);
             ip.protocol(17);  // what it holds is no header
             return bytes_of(Tins::EthernetII() / ip / Tins::RawPDU("fragment data"));
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_TRUE(v.fragment);
             EXPECT_FALSE(v.first_fragment);
             EXPECT_EQ(v.fragment_id, 0x4321u);
             // A raw layer is all header to libtins: no payload to count.
             EXPECT_EQ(v.transport, transport::other);
             EXPECT_EQ(v.transport_payload, 0);
             EXPECT_EQ(v.raw_transport, transport::none);
         }},
        {"VlanTagged",
         [] {
             return bytes_of(Tins::EthernetII() / Tins::Dot1Q(5) / Tins::IP("1.1.1.1", "2.2.2.2") /
                             Tins::TCP(1, 2));
         },
         kEthernet,
         [](const packet_view& v) {
             // view_of does not see through tags unless told to, so the view stops at the tag and
             // keeps only the link layer.
             EXPECT_EQ(v.cause, cause::vlan_tagged);
             EXPECT_EQ(v.network, network::none);
             EXPECT_TRUE(v.has_mac);
         }},
        {"Arp",
         [] {
             return bytes_of(
                 Tins::ARP::make_arp_request("10.0.0.2", "10.0.0.1", "00:00:00:00:00:01"));
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.cause, cause::no_ip_layer);
             EXPECT_EQ(v.network, network::none);
             // Without a network layer, no transport layer either (not the frame's padding).
             EXPECT_EQ(v.transport, transport::none);
         }},
        {"SegmentWithPayloadAndGoodChecksum",
         [] {
             return fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK, "abc")
                 .serialize();
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.transport, transport::tcp);
             EXPECT_EQ(v.tcp_flags, packet_view::kAck);
             // The frame is 57 bytes before padding to 60; the count follows the IP total length,
             // so it is 3 and not 6.
             EXPECT_EQ(v.transport_payload, 3);
             EXPECT_EQ(v.checksum, verdict::correct);
         }},
        {"SegmentWithWrongChecksum",
         [] {
             std::vector<std::uint8_t> bytes =
                 fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80).serialize();
             // Byte 16 of the TCP header is the high byte of its checksum. Flipping that byte
             // alone cannot turn 0x0000 into 0xFFFF, which one's complement arithmetic treats as
             // equal, so the result is wrong for sure.
             bytes[14 + 20 + 16] ^= 0xFF;
             return bytes;
         },
         kEthernet, [](const packet_view& v) { EXPECT_EQ(v.checksum, verdict::incorrect); }},
        // A total length past the bytes captured: the segment is not checked.
        {"DatagramNotWhole",
         [] {
             std::vector<std::uint8_t> bytes =
                 fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK,
                                   std::string(100, 'd'))
                     .serialize();
             // Raises the low byte of the IPv4 total length by one, from 140 to 141 with 20-byte
             // headers, one more than was captured. The 100 bytes of data keep the frame above 60
             // bytes: padding would otherwise supply the extra byte.
             bytes[14 + 3] = static_cast<std::uint8_t>(bytes[14 + 3] + 1);
             return bytes;
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_FALSE(v.datagram_whole);
             EXPECT_EQ(v.checksum, verdict::unchecked);
         }},
        {"MalformedMssCountsAsNone",
         [] {
             Tins::TCP tcp(80, 1000);
             tcp.flags(Tins::TCP::SYN);
             // An MSS option carries two bytes of data; this one has three, 05 b4 (1460) and a
             // zero. The segment must still decode as TCP, with only the MSS left out.
             tcp.add_option(Tins::TCP::option(Tins::TCP::MSS, 3,
                                              reinterpret_cast<const uint8_t*>("\x05\xb4\x00")));
             return bytes_of(Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / tcp);
         },
         kEthernet,
         [](const packet_view& v) {
             EXPECT_EQ(v.transport, transport::tcp);
             EXPECT_EQ(v.tcp_flags, packet_view::kSyn);
             EXPECT_FALSE(v.has_mss);
         }},
    };
}

}  // namespace

class ChainViews : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainViews, HoldTheFieldsOfTheChain) {
    const ChainCase& c = GetParam();
    c.check(view_of(c.bytes(), c.dlt));
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainViews, testing::ValuesIn(chain_cases()),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and hold only letters, digits and underscores.
                             return info.param.name;
                         });

// Seen through, a tagged frame has the view of the same frame without its tag, its size
// aside (the tag still counts).
TEST(ChainView, TagsSeenThroughLeaveTheUntaggedView) {
    // The 100 bytes of payload keep both frames clear of padding: 146 bytes tagged against 142
    // plain. Short frames would both be padded to 60, and the difference of 4 checked below would
    // vanish.
    const std::vector<std::uint8_t> tagged =
        bytes_of(Tins::EthernetII() / Tins::Dot1Q(5) / Tins::IP("1.1.1.1", "2.2.2.2") /
                 Tins::UDP(1, 2) / Tins::RawPDU(std::string(100, 'x')));
    const std::vector<std::uint8_t> plain =
        bytes_of(Tins::EthernetII() / Tins::IP("1.1.1.1", "2.2.2.2") / Tins::UDP(1, 2) /
                 Tins::RawPDU(std::string(100, 'x')));
    packet_view through = view_of(tagged, kEthernet, true);
    const packet_view untagged = view_of(plain, kEthernet, false);
    EXPECT_EQ(through.network, network::ipv4);
    EXPECT_EQ(through.size, untagged.size + 4);
    // Evens out the one permitted difference, so that the comparison of whole views covers every
    // field that packet_view's equality does.
    through.size = untagged.size;
    EXPECT_EQ(through, untagged);
}

// The verdict and its line are those of tcp_checksum_matches; without tests, no verdict.
TEST(ChainView, ChecksumOnlyWhenAsked) {
    const std::vector<std::uint8_t> bytes =
        fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80).serialize();
    // Both views are filled from this one record, so the flag passed to view_decoded is all that
    // differs between them.
    const decoded_packet d =
        decode_link_layer(kEthernet, bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    ASSERT_TRUE(d.pdu);
    packet_view asked;
    packet_view unasked;
    // The frame is untagged Ethernet, so the network header follows its 14 bytes.
    const std::uint8_t* network_header = bytes.data() + 14;
    view_decoded(d, network_header, true, run_mode::fixed_driver, asked);
    view_decoded(d, network_header, false, run_mode::fixed_driver, unasked);
    EXPECT_EQ(asked.checksum, verdict::correct);
    EXPECT_EQ(unasked.checksum, verdict::unchecked);
    // With the verdict copied over, equality shows that asking for the tests changes no other
    // compared field.
    unasked.checksum = asked.checksum;
    EXPECT_EQ(asked, unasked);
}
