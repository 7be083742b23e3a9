#include "merge/address_map.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <tins/tins.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Builder = std::function<Bytes(const std::string& src, const std::string& dst)>;

Tins::EthernetII ether() {
    return Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01");
}

// The bytes of a frame, its checksums computed by libtins from the whole of it: the
// reference a rewrite is held to.
Bytes bytes(Tins::PDU&& pdu) {
    return pdu.serialize();
}

Tins::TCP syn(std::uint16_t dport, std::uint16_t sport) {
    Tins::TCP tcp(dport, sport);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(1024);
    return tcp;
}

// The first `quoted` bytes of a datagram, as an ICMP error quotes it.
Bytes quote(Tins::PDU&& datagram, std::size_t quoted) {
    Bytes b = datagram.serialize();
    b.resize(std::min(quoted, b.size()));
    return b;
}

// A router that reports the errors; no rule maps it.
const std::string kRouter = "203.0.113.1";
const std::string kRouter6 = "2001:db8:ffff::1";

Bytes tcp4(const std::string& s, const std::string& d) {
    return bytes(ether() / Tins::IP(d, s) / syn(80, 40000) /
                 Tins::RawPDU("GET / HTTP/1.0\r\n\r\n"));
}
Bytes udp4(const std::string& s, const std::string& d) {
    return bytes(ether() / Tins::IP(d, s) / Tins::UDP(53, 5353) / Tins::RawPDU("query"));
}
// A UDP datagram sent without a checksum.
Bytes udp4_unsummed(const std::string& s, const std::string& d) {
    Bytes b = udp4(s, d);
    b[40] = b[41] = 0;
    return b;
}
Bytes icmp4_echo(const std::string& s, const std::string& d) {
    Tins::ICMP echo(Tins::ICMP::ECHO_REQUEST);
    echo.id(7);
    echo.sequence(1);
    return bytes(ether() / Tins::IP(d, s) / echo / Tins::RawPDU("ping"));
}
// Port unreachable from `d` to `s` about s's UDP datagram: the quote is its IP header and
// eight bytes, as RFC 792 asks.
Bytes icmp4_unreachable_udp(const std::string& s, const std::string& d) {
    Tins::ICMP error(Tins::ICMP::DEST_UNREACHABLE);
    error.code(3);
    return bytes(
        ether() / Tins::IP(s, d) / error /
        Tins::RawPDU(quote(Tins::IP(d, s) / Tins::UDP(53, 5353) / Tins::RawPDU("query"), 28)));
}
// Time exceeded from a router about s's TCP segment, quoting its whole header and more, as
// Linux does.
Bytes icmp4_ttl_tcp(const std::string& s, const std::string& d) {
    Tins::ICMP error(Tins::ICMP::TIME_EXCEEDED);
    return bytes(
        ether() / Tins::IP(s, kRouter) / error /
        Tins::RawPDU(quote(Tins::IP(d, s) / syn(443, 40001) / Tins::RawPDU("payload!"), 48)));
}
Bytes tcp6(const std::string& s, const std::string& d) {
    return bytes(ether() / Tins::IPv6(d, s) / syn(22, 50000) / Tins::RawPDU("SSH-2.0"));
}
Bytes udp6(const std::string& s, const std::string& d) {
    return bytes(ether() / Tins::IPv6(d, s) / Tins::UDP(123, 123) / Tins::RawPDU("ntp"));
}
Bytes icmp6_echo(const std::string& s, const std::string& d) {
    Tins::ICMPv6 echo(Tins::ICMPv6::ECHO_REQUEST);
    echo.identifier(9);
    echo.sequence(2);
    return bytes(ether() / Tins::IPv6(d, s) / echo / Tins::RawPDU("ping6"));
}
// The quote holds the TCP header whole, whose checksum's change makes up for its addresses'
// in the ICMPv6 checksum, or only its first eight bytes, which leaves the addresses' change.
Bytes icmp6_unreachable_tcp(const std::string& s, const std::string& d, std::size_t quoted) {
    Tins::ICMPv6 error(Tins::ICMPv6::DEST_UNREACHABLE);
    error.code(4);
    return bytes(
        ether() / Tins::IPv6(s, kRouter6) / error /
        Tins::RawPDU(quote(Tins::IPv6(d, s) / syn(25, 40002) / Tins::RawPDU("EHLO"), quoted)));
}
Bytes icmp6_unreachable_tcp_whole(const std::string& s, const std::string& d) {
    return icmp6_unreachable_tcp(s, d, 80);
}
Bytes icmp6_unreachable_tcp_short(const std::string& s, const std::string& d) {
    return icmp6_unreachable_tcp(s, d, 48);
}
// The first fragment of a UDP datagram, and a later one, which holds no transport header:
// its bytes where UDP's checksum would be stay as they are.
Bytes udp4_first_fragment(const std::string& s, const std::string& d) {
    Tins::IP ip(d, s);
    ip.id(4242);
    ip.flags(Tins::IP::MORE_FRAGMENTS);
    return bytes(ether() / ip / Tins::UDP(53, 5353) / Tins::RawPDU(std::string(64, 'f')));
}
Bytes udp4_later_fragment(const std::string& s, const std::string& d) {
    Tins::IP ip(d, s);
    ip.id(4242);
    ip.fragment_offset(9);
    ip.protocol(17);
    return bytes(ether() / ip / Tins::RawPDU(std::string(40, 'l')));
}
Bytes vlan_tcp4(const std::string& s, const std::string& d) {
    return bytes(ether() / Tins::Dot1Q(100) / Tins::IP(d, s) / syn(80, 40003));
}

// Offsets in the Ethernet frames above.
constexpr std::size_t kIp4Sum = 24, kTcp4Sum = 50, kUdp4Sum = 40, kIcmp4Sum = 36;
constexpr std::size_t kTcp6Sum = 70, kUdp6Sum = 60, kIcmp6Sum = 56;

struct MapCase {
    const char* name;
    std::vector<std::string> rules;
    std::string src, dst;                // as recorded
    std::string mapped_src, mapped_dst;  // what the rules make of them
    Builder build;
    // The checksums a wrong variant corrupts, one at a time.
    std::vector<std::size_t> checksums;
};
void PrintTo(const MapCase& c, std::ostream* os) {
    *os << c.name;
}

// `sum` plus `amount` in one's complement, as a wrong checksum is off from the right one.
void add_ones(Bytes& b, std::size_t at, std::uint16_t amount) {
    std::uint32_t v = (b[at] << 8 | b[at + 1]) + std::uint32_t{amount};
    v = (v & 0xFFFF) + (v >> 16);
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

address_map map_of(const std::vector<std::string>& rules) {
    address_map map;
    for (const std::string& rule : rules) map.add_ip(rule);
    return map;
}

class AddressMapping : public ::testing::TestWithParam<MapCase> {};

// The rewrite gives the bytes libtins writes for the frame built with the mapped addresses.
TEST_P(AddressMapping, RightChecksumsStayRight) {
    const MapCase& c = GetParam();
    Bytes frame = c.build(c.src, c.dst);
    const Bytes expected = c.build(c.mapped_src, c.mapped_dst);
    ASSERT_NE(frame, expected);
    EXPECT_TRUE(map_of(c.rules).rewrite(DLT_EN10MB, frame.data(),
                                        static_cast<std::uint32_t>(frame.size())));
    EXPECT_EQ(frame, expected);
}

// A checksum off by some amount before is off by the same amount after.
TEST_P(AddressMapping, WrongChecksumsStayWrongBySameAmount) {
    const MapCase& c = GetParam();
    for (const std::size_t at : c.checksums) {
        for (const std::uint16_t amount : {std::uint16_t{0x0101}, std::uint16_t{0x8000}}) {
            SCOPED_TRACE("checksum at " + std::to_string(at) + " off by " + std::to_string(amount));
            Bytes frame = c.build(c.src, c.dst);
            Bytes expected = c.build(c.mapped_src, c.mapped_dst);
            add_ones(frame, at, amount);
            add_ones(expected, at, amount);
            map_of(c.rules).rewrite(DLT_EN10MB, frame.data(),
                                    static_cast<std::uint32_t>(frame.size()));
            EXPECT_EQ(frame, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, AddressMapping,
    ::testing::Values(MapCase{"Tcp4",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              tcp4,
                              {kIp4Sum, kTcp4Sum}},
                      MapCase{"Udp4BothEnds",
                              {"10.66.66.66=192.168.1.66", "10.66.1.10=192.168.1.10"},
                              "10.66.66.66",
                              "10.66.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              udp4,
                              {kIp4Sum, kUdp4Sum}},
                      MapCase{"Udp4WithoutChecksum",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              udp4_unsummed,
                              {kIp4Sum}},
                      MapCase{"Icmp4Echo",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              icmp4_echo,
                              {kIp4Sum, kIcmp4Sum}},
                      MapCase{"Icmp4ErrorQuotingUdp",
                              {"10.66.0.0/16=192.168.0.0/16"},
                              "10.66.66.66",
                              "10.66.1.10",
                              "192.168.66.66",
                              "192.168.1.10",
                              icmp4_unreachable_udp,
                              {kIp4Sum, kIcmp4Sum}},
                      MapCase{"Icmp4ErrorQuotingTcp",
                              {"10.66.0.0/16=192.168.0.0/16"},
                              "10.66.66.66",
                              "10.66.1.10",
                              "192.168.66.66",
                              "192.168.1.10",
                              icmp4_ttl_tcp,
                              {kIp4Sum, kIcmp4Sum}},
                      // A prefix that ends inside a byte keeps the bits past it.
                      MapCase{"Tcp4Prefix20",
                              {"10.66.16.0/20=172.20.32.0/20"},
                              "10.66.23.5",
                              "10.66.31.250",
                              "172.20.39.5",
                              "172.20.47.250",
                              tcp4,
                              {kIp4Sum, kTcp4Sum}},
                      MapCase{"Tcp4FirstOfTwoPrefixesIsTheLongest",
                              {"10.66.0.0/16=192.168.0.0/16", "10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "10.66.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              tcp4,
                              {kTcp4Sum}},
                      MapCase{"Udp4FirstFragment",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              udp4_first_fragment,
                              {kIp4Sum, kUdp4Sum}},
                      MapCase{"Udp4LaterFragment",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              udp4_later_fragment,
                              {kIp4Sum, kUdp4Sum}},
                      MapCase{"Tcp4BehindVlanTag",
                              {"10.66.66.66=192.168.1.66"},
                              "10.66.66.66",
                              "192.168.1.10",
                              "192.168.1.66",
                              "192.168.1.10",
                              vlan_tcp4,
                              {kIp4Sum + 4}},
                      MapCase{"Tcp6",
                              {"2001:db8:66::66=fd00:1::66"},
                              "2001:db8:66::66",
                              "fd00:1::10",
                              "fd00:1::66",
                              "fd00:1::10",
                              tcp6,
                              {kTcp6Sum}},
                      MapCase{"Udp6Prefix64",
                              {"2001:db8:66:1::/64=fd00:1:2:3::/64"},
                              "2001:db8:66:1::5",
                              "2001:db8:66:1:aaaa:bbbb:cccc:dddd",
                              "fd00:1:2:3::5",
                              "fd00:1:2:3:aaaa:bbbb:cccc:dddd",
                              udp6,
                              {kUdp6Sum}},
                      MapCase{"Tcp6Prefix36",
                              {"2001:db8:6000::/36=fd00:abcd:e000::/36"},
                              "2001:db8:6fff::1",
                              "2001:db8:6123::2",
                              "fd00:abcd:efff::1",
                              "fd00:abcd:e123::2",
                              tcp6,
                              {kTcp6Sum}},
                      MapCase{"Icmp6Echo",
                              {"2001:db8:66::66=fd00:1::66"},
                              "2001:db8:66::66",
                              "fd00:1::10",
                              "fd00:1::66",
                              "fd00:1::10",
                              icmp6_echo,
                              {kIcmp6Sum}},
                      MapCase{"Icmp6ErrorQuotingTcp",
                              {"2001:db8:66::/48=fd00:1::/48"},
                              "2001:db8:66::66",
                              "2001:db8:66::10",
                              "fd00:1::66",
                              "fd00:1::10",
                              icmp6_unreachable_tcp_whole,
                              {kIcmp6Sum}},
                      MapCase{"Icmp6ErrorQuotingEightBytes",
                              {"2001:db8:66::/48=fd00:1::/48"},
                              "2001:db8:66::66",
                              "2001:db8:66::10",
                              "fd00:1::66",
                              "fd00:1::10",
                              icmp6_unreachable_tcp_short,
                              {kIcmp6Sum}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record cut short: an address is mapped when it was captured whole, a checksum updated when
// its field was, and nothing past the captured bytes is written.
struct CutCase {
    const char* name;
    Builder build;
    std::uint32_t caplen;
    // How many leading bytes come from the mapped frame; the rest stay as recorded.
    std::size_t mapped_prefix;
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class AddressMappingCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(AddressMappingCut, TouchesOnlyWhatWasCapturedWhole) {
    const CutCase& c = GetParam();
    const std::vector<std::string> rules = {"10.66.0.0/16=192.168.0.0/16"};
    const Bytes whole = c.build("10.66.66.66", "10.66.1.10");
    const Bytes mapped = c.build("192.168.66.66", "192.168.1.10");
    Bytes frame = whole;
    map_of(rules).rewrite(DLT_EN10MB, frame.data(), c.caplen);
    Bytes expected = whole;
    std::copy(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(c.mapped_prefix),
              expected.begin());
    EXPECT_EQ(frame, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, AddressMappingCut,
    ::testing::Values(CutCase{"BeforeTheAddresses", tcp4, 24, 0},
                      // Half of the source: neither address, and so not the header checksum either.
                      CutCase{"InsideTheSource", tcp4, 28, 0},
                      CutCase{"IpHeaderWhole", tcp4, 34, 34},
                      CutCase{"TransportBeforeItsChecksum", tcp4, 44, 44},
                      // One byte of TCP's checksum is not a checksum that can be updated.
                      CutCase{"HalfTheTransportChecksum", tcp4, 51, 50},
                      CutCase{"TransportChecksumWhole", tcp4, 52, 52},
                      // The quoted header's addresses not captured: the outer ones are mapped, the
                      // ICMP checksum stays.
                      CutCase{"QuoteBeforeItsAddresses", icmp4_unreachable_udp, 54, 34},
                      CutCase{"QuoteWhole", icmp4_unreachable_udp, 70, 70}),
    [](const auto& info) { return std::string(info.param.name); });

// The one's-complement sum over `b`, 16 bits at a time.
std::uint32_t sum_of(const std::uint8_t* b, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(b[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// UDP over IPv6 behind a hop-by-hop header and a first fragment header, built by hand: its
// checksum, computed here over the pseudo-header, is right before and after the mapping.
TEST(AddressMapping, Ipv6ExtensionHeadersLeadToTheTransportChecksum) {
    Bytes p(40 + 8 + 8 + 8 + 12, 0);
    p[0] = 0x60;
    const auto payload_length = static_cast<std::uint16_t>(p.size() - 40);
    p[4] = static_cast<std::uint8_t>(payload_length >> 8);
    p[5] = static_cast<std::uint8_t>(payload_length);
    p[6] = 0;  // hop-by-hop
    p[7] = 64;
    inet_pton(AF_INET6, "2001:db8:66::66", p.data() + 8);
    inet_pton(AF_INET6, "2001:db8:1::10", p.data() + 24);
    p[40] = 44;  // fragment, then UDP
    p[41] = 0;
    p[42] = 1;  // PadN of four bytes
    p[43] = 4;
    p[48] = 17;
    p[51] = 1;  // offset 0, more fragments
    p[55] = 0x2a;
    std::uint8_t* udp = p.data() + 56;
    udp[0] = 0x13;  // ports 5000 and 53
    udp[1] = 0x88;
    udp[3] = 53;
    udp[5] = 20;  // the length of the whole datagram
    for (int i = 8; i < 20; ++i) udp[i] = static_cast<std::uint8_t>('a' + i);
    auto udp_sum = [&p, udp]() {
        std::uint8_t pseudo[40] = {};
        std::copy(p.begin() + 8, p.begin() + 40, pseudo);
        pseudo[35] = 20;
        pseudo[39] = 17;
        return sum_of(udp, 20, sum_of(pseudo, 40));
    };
    udp[6] = udp[7] = 0;
    const auto sum = static_cast<std::uint16_t>(~udp_sum());
    udp[6] = static_cast<std::uint8_t>(sum >> 8);
    udp[7] = static_cast<std::uint8_t>(sum);
    ASSERT_EQ(udp_sum(), 0xFFFFu);

    address_map map = map_of({"2001:db8::/32=fd00:9::/32"});
    EXPECT_TRUE(map.rewrite_ip(p.data(), static_cast<std::uint32_t>(p.size())));
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, p.data() + 8, text, sizeof text), "fd00:9:66::66");
    EXPECT_STREQ(inet_ntop(AF_INET6, p.data() + 24, text, sizeof text), "fd00:9:1::10");
    EXPECT_EQ(udp_sum(), 0xFFFFu);
}

TEST(AddressMapping, MacAddressesOfEthernetFrames) {
    address_map map;
    map.add_mac("00:00:00:00:00:01=02:aa:bb:cc:dd:01");
    Bytes frame = tcp4("10.0.0.1", "10.0.0.2");
    const Bytes before = frame;
    EXPECT_TRUE(map.rewrite(DLT_EN10MB, frame.data(), static_cast<std::uint32_t>(frame.size())));
    // The source only: the destination is not mapped; nothing else moves.
    const Bytes source = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 12), source);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), Bytes(before.begin(), before.begin() + 6));
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()), Bytes(before.begin() + 12, before.end()));
}

TEST(AddressMapping, AddressesNoRuleHoldsStayAsTheyAre) {
    Bytes frame = icmp4_ttl_tcp("10.0.0.1", "10.0.0.2");
    const Bytes before = frame;
    EXPECT_FALSE(map_of({"10.66.0.0/16=192.168.0.0/16", "2001:db8::1=fd00::1"})
                     .rewrite(DLT_EN10MB, frame.data(), static_cast<std::uint32_t>(frame.size())));
    EXPECT_EQ(frame, before);
}

struct RuleCase {
    const char* rule;
    const char* says;
    bool mac = false;
};
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.rule;
}

class AddressMapRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AddressMapRules, AreRefusedWithAReason) {
    const RuleCase& c = GetParam();
    address_map map;
    map.add_ip("10.1.0.0/16=10.2.0.0/16");
    try {
        if (c.mac) {
            map.add_mac(c.rule);
        } else {
            map.add_ip(c.rule);
        }
        ADD_FAILURE() << c.rule << " was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressMapRules,
    ::testing::Values(RuleCase{"10.0.0.1", "give OLD=NEW"},
                      RuleCase{"10.0.0.1=10.0.0.2=10.0.0.3", "give OLD=NEW"},
                      RuleCase{"10.0.0.x=10.0.0.2", "not an IPv4 or IPv6 address"},
                      RuleCase{"10.0.0.1=2001:db8::1", "both sides must be IPv4, or both IPv6"},
                      RuleCase{"10.0.0.0/8=192.168.0.0/16", "same prefix length"},
                      RuleCase{"10.0.0.0/33=10.0.0.0/33", "prefix length of 0 to 32"},
                      RuleCase{"10.0.0.1/24=10.9.9.0/24", "bits set past its /24 prefix"},
                      RuleCase{"10.1.0.0/16=10.3.0.0/16", "mapped twice"},
                      RuleCase{"00:00:00:00:00:0g=00:00:00:00:00:01", "two MAC addresses", true},
                      RuleCase{"00:00:00:00:00:01", "two MAC addresses", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

namespace more {

// Damaged and cut headers of every kind the mapping reads: it reads and writes inside the
// captured bytes only, whatever their lengths say (the sanitizer build sees every byte
// past them: the buffer ends where they do). A record only cut, not damaged, comes back
// byte for byte when mapped back: the checksums change by the addresses' change alone.
TEST(AddressMapping, StaysInsideTheCapturedBytesAndMapsBack) {
    // Each frame and whether it is IPv4.
    const std::vector<std::pair<Builder, bool>> builders = {{tcp4, true},
                                                            {udp4, true},
                                                            {icmp4_unreachable_udp, true},
                                                            {icmp4_ttl_tcp, true},
                                                            {udp4_first_fragment, true},
                                                            {vlan_tcp4, true},
                                                            {tcp6, false},
                                                            {icmp6_unreachable_tcp_whole, false},
                                                            {icmp6_unreachable_tcp_short, false}};
    const std::vector<std::string> rules = {"10.66.0.0/16=192.168.0.0/16",
                                            "2001:db8:66::/48=fd00:1::/48"};
    const address_map map = map_of(rules);
    const address_map back =
        map_of({"192.168.0.0/16=10.66.0.0/16", "fd00:1::/48=2001:db8:66::/48"});
    std::uint64_t state = 12345;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    for (int round = 0; round < 20000; ++round) {
        const auto& [build, v4] = builders[next() % builders.size()];
        Bytes frame =
            build(v4 ? "10.66.66.66" : "2001:db8:66::66", v4 ? "10.66.1.10" : "2001:db8:66::10");
        // In every other round a few bytes anywhere set at random: lengths, versions,
        // protocols, offsets.
        const bool damaged = round % 2 == 1;
        for (std::uint32_t k = damaged ? 1 + next() % 5 : 0; k > 0; --k) {
            frame[next() % frame.size()] = static_cast<std::uint8_t>(next());
        }
        const auto caplen = 1 + static_cast<std::uint32_t>(next() % frame.size());
        Bytes buffer(frame.begin(), frame.begin() + caplen);
        const bool changed = map.rewrite(DLT_EN10MB, buffer.data(), caplen);
        if (damaged) continue;
        if (changed) back.rewrite(DLT_EN10MB, buffer.data(), caplen);
        ASSERT_EQ(buffer, Bytes(frame.begin(), frame.begin() + caplen)) << "round " << round;
    }
}

}  // namespace more

}  // namespace
