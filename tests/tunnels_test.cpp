// Encapsulations: for each kind, a record built byte by byte and the inner addresses,
// ports and tunnel the pass reads from it with --tunnels; without it, the outer layers
// and the count of tunnelled records.
#include "decode/tunnels.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::TempDir;
using fixtures::us;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Joins the parts in the order given, so a record reads in the source as its headers stand,
// outermost first. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// High byte first, as network headers carry it: 0x86DD becomes 0x86, 0xDD.
Bytes be16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Fourteen bytes: destination address, source address, ethertype. An inner frame passes its own
// last_octet, which gives it a source address other than the outer frame's.
Bytes ether(std::uint16_t type, std::uint8_t last_octet = 1) {
    return cat({{0x02, 0, 0, 0, 0, 0x02}, {0x02, 0, 0, 0, 0, last_octet}, be16(type)});
}

// An IPv4 or IPv6 header (by the address texts) in front of `payload`, libtins' bytes.
Bytes ip(const std::string& src, const std::string& dst, std::uint8_t protocol,
         const Bytes& payload) {
    // As raw bytes the payload goes out exactly as given, even when it is a header cut short.
    Tins::RawPDU raw(payload.data(), static_cast<std::uint32_t>(payload.size()));
    if (src.find(':') != std::string::npos) {
        Tins::IPv6 p(dst, src);
        // A raw payload gives libtins no type to derive the next header from, so it is set by
        // hand, as is the protocol for IPv4 below.
        p.next_header(protocol);
        return (p / raw).serialize();
    }
    Tins::IP p(dst, src);
    p.protocol(protocol);
    return (p / raw).serialize();
}

// The length field covers the eight header bytes and the payload: 56 bytes of payload give 64. A
// checksum of 0 means, in UDP over IPv4, that none was computed.
Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
    return cat({be16(sport), be16(dport), be16(static_cast<std::uint16_t>(8 + payload.size())),
                be16(0), payload});
}

// The innermost packets: TCP or UDP between the two addresses, from libtins.
Bytes tcp_packet(const std::string& src, std::uint16_t sport, const std::string& dst,
                 std::uint16_t dport) {
    // A colon in the source text picks IPv6, so both addresses must be of one family. libtins
    // takes the destination before the source, for addresses and ports alike, hence the swapped
    // arguments.
    if (src.find(':') != std::string::npos) {
        return (Tins::IPv6(dst, src) / Tins::TCP(dport, sport)).serialize();
    }
    return (Tins::IP(dst, src) / Tins::TCP(dport, sport)).serialize();
}
Bytes udp_packet(const std::string& src, std::uint16_t sport, const std::string& dst,
                 std::uint16_t dport) {
    if (src.find(':') != std::string::npos) {
        return (Tins::IPv6(dst, src) / Tins::UDP(dport, sport) / Tins::RawPDU("x")).serialize();
    }
    return (Tins::IP(dst, src) / Tins::UDP(dport, sport) / Tins::RawPDU("x")).serialize();
}

// The header's length follows from its flags: four bytes, then a four-byte word for each of
// checksum, key and sequence number that is set. 0xB000 sets all three and gives 16 bytes; 0x2000
// sets the key alone and gives 8.
Bytes gre(std::uint16_t flags, std::uint16_t type) {
    Bytes h = cat({be16(flags), be16(type)});
    for (std::uint16_t bit : {0x8000, 0x2000, 0x1000}) {
        // The optional words share one filler value, so the checksum word holds no computed sum.
        if (flags & bit) h.insert(h.end(), {0, 0, 0, 7});
    }
    return h;
}

// Packs one label stack entry: the label in the top 20 bits, the bottom-of-stack bit at 0x100, a
// time to live of 64 in the low byte. Label 16 at the bottom is 0x10000 | 0x100 | 0x40, the bytes
// 00 01 01 40. The bottom bit ends the stack, so the last label must pass true.
Bytes mpls_label(std::uint32_t label, bool bottom) {
    const std::uint32_t v = label << 12 | (bottom ? 0x100u : 0u) | 64u;
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The inner packets use none of these addresses, so an address alone shows which layer was read.
const std::string kOuterA = "192.0.2.1", kOuterB = "192.0.2.2";
const Bytes kInner4 = tcp_packet("10.1.0.1", 40000, "10.1.0.2", 443);
// Differs from kInner4 in family, addresses, ports and transport protocol, so landing on the wrong
// kind of packet shows in the expected values.
const Bytes kInner6 = udp_packet("fd00::1", 5353, "fd00::2", 53);

// The inner Ethernet frame of a bridging tunnel: a VLAN tag, then IPv4.
Bytes inner_frame(const Bytes& packet) {
    // Eighteen bytes go in front of the packet: two addresses, 0x8100, the tag 0x0005 (VLAN 5) and
    // 0x0800. That last ethertype is fixed, so the packet must be IPv4; a row with IPv6 in a frame
    // writes its own ether(0x86DD).
    return cat({ether(0x8100, 9), {0x00, 0x05}, be16(0x0800), packet});
}

}  // namespace

// One row of the table: a record and what reading it with --tunnels must end at. The name becomes
// part of a test name, so it must be unique and made of letters, digits and underscores.
struct TunnelCase {
    std::string name;
    // The link type written to the capture file: 1 is Ethernet, 12 is raw IP, where the record
    // starts at the IP header.
    int dlt;
    Bytes record;
    std::string src, dst;  // the innermost IP packet's addresses
    // Both 0 when the last packet read whole has no ports, as for an outer IP header that carries
    // GRE.
    std::uint16_t sport, dport;
    // Outermost first and separated by commas, as in "gre,vxlan"; empty when no tunnel is to be
    // reported.
    std::string kinds;  // flows.tunnel
};
// GoogleTest finds this by argument type and prints the name in place of the object's raw bytes.
void PrintTo(const TunnelCase& c, std::ostream* os) {
    *os << c.name;
}

// Feeds three tests: the parameterised one, the one that cuts records and the one that runs the
// command. Rows with empty kinds hold no readable tunnel and expect the same result with and
// without the option. A new Ethernet row also enters the last test's capture, whose warning text
// and ERSPAN flow count are spelled out there.
std::vector<TunnelCase> tunnel_cases() {
    const Bytes v4 = kInner4, v6 = kInner6;
    const auto over4 = [](std::uint8_t protocol, const Bytes& payload) {
        return cat({ether(0x0800), ip(kOuterA, kOuterB, protocol, payload)});
    };
    // The port chooses how the payload is read: 4789 VXLAN, 6081 Geneve, 2152 GTP-U, 1701 L2TP,
    // and 3544 Teredo, which the rows put on either side. over4 is held by reference, so this
    // lambda must not outlive the function.
    const auto over_udp = [&](std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
        return over4(17, udp(sport, dport, payload));
    };
    const std::string a4 = "10.1.0.1", b4 = "10.1.0.2", a6 = "fd00::1", b6 = "fd00::2";
    return {
        {"IPv4InIPv4", 1, over4(4, v4), a4, b4, 40000, 443, "ip-in-ip"},
        {"IPv6InIPv4", 1, over4(41, v6), a6, b6, 5353, 53, "ip-in-ip"},
        {"IPv4InIPv6", 1, cat({ether(0x86DD), ip("2001:db8::1", "2001:db8::2", 4, v4)}), a4, b4,
         40000, 443, "ip-in-ip"},
        {"IPv6InIPv6", 1, cat({ether(0x86DD), ip("2001:db8::1", "2001:db8::2", 41, v6)}), a6, b6,
         5353, 53, "ip-in-ip"},
        {"IPv6InIPv6BehindDestinationOptions", 1,
         cat({ether(0x86DD),
              ip("2001:db8::1", "2001:db8::2", 60, cat({{41, 0, 1, 4, 0, 0, 0, 0}, v6}))}),
         a6, b6, 5353, 53, "ip-in-ip"},
        {"RawIpLinkType", 12, ip(kOuterA, kOuterB, 4, v4), a4, b4, 40000, 443, "ip-in-ip"},
        {"GreIPv4", 1, over4(47, cat({gre(0, 0x0800), v4})), a4, b4, 40000, 443, "gre"},
        {"GreIPv6ChecksumKeySequence", 1, over4(47, cat({gre(0xB000, 0x86DD), v6})), a6, b6, 5353,
         53, "gre"},
        {"GreEthernetBridging", 1, over4(47, cat({gre(0x2000, 0x6558), inner_frame(v4)})), a4, b4,
         40000, 443, "gre"},
        {"ErspanTypeI", 1, over4(47, cat({gre(0, 0x88BE), inner_frame(v4)})), a4, b4, 40000, 443,
         "gre,erspan"},
        {"ErspanTypeII", 1,
         over4(47,
               cat({gre(0x1000, 0x88BE), {0x10, 0x01, 0x00, 0x00, 0, 0, 0, 0}, inner_frame(v4)})),
         a4, b4, 40000, 443, "gre,erspan"},
        {"ErspanTypeIIIWithPlatformSubheader", 1,
         over4(47, cat({gre(0x1000, 0x22EB),
                        {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
                        Bytes(8, 0),
                        ether(0x86DD, 7),
                        v6})),
         a6, b6, 5353, 53, "gre,erspan"},
        {"GreMpls", 1, over4(47, cat({gre(0, 0x8847), mpls_label(16, true), v4})), a4, b4, 40000,
         443, "gre,mpls"},
        {"Vxlan", 1, over_udp(49152, 4789, cat({{0x08, 0, 0, 0, 0, 0, 0x2A, 0}, inner_frame(v4)})),
         a4, b4, 40000, 443, "vxlan"},
        {"GeneveWithOptions", 1,
         over_udp(
             49152, 6081,
             cat({{0x02, 0x00}, be16(0x6558), {0, 0, 0x2A, 0}, Bytes(8, 0xEE), inner_frame(v4)})),
         a4, b4, 40000, 443, "geneve"},
        {"GeneveIPv6", 1,
         over_udp(49152, 6081, cat({{0x00, 0x00}, be16(0x86DD), {0, 0, 1, 0}, v6})), a6, b6, 5353,
         53, "geneve"},
        {"GtpUWithAnExtensionHeader", 1,
         over_udp(2152, 2152,
                  cat({{0x34, 0xFF},
                       be16(static_cast<std::uint16_t>(8 + v4.size())),
                       {0, 0, 0, 1},
                       {0, 0, 0, 0x85},
                       {0x01, 0x00, 0x09, 0x00},
                       v4})),
         a4, b4, 40000, 443, "gtp-u"},
        {"TeredoWithOriginIndication", 1,
         over_udp(3544, 50000, cat({{0, 0, 0xAB, 0xCD, 1, 2, 3, 4}, v6})), a6, b6, 5353, 53,
         "teredo"},
        {"TeredoWithAuthentication", 1,
         over_udp(50000, 3544, cat({{0, 1, 2, 1, 0xA, 0xB, 0xC}, Bytes(9, 0), v6})), a6, b6, 5353,
         53, "teredo"},
        {"L2tpV2DataWithLengthAndSequence", 1,
         over_udp(1701, 1701,
                  cat({be16(0x4802),
                       be16(static_cast<std::uint16_t>(16 + v4.size())),
                       {0, 1, 0, 2, 0, 0, 0, 0},
                       {0xFF, 0x03},
                       be16(0x0021),
                       v4})),
         a4, b4, 40000, 443, "l2tp"},
        {"L2tpV2CompressedPppIPv6", 1,
         over_udp(1701, 1701, cat({be16(0x0002), {0, 1, 0, 2}, {0x57}, v6})), a6, b6, 5353, 53,
         "l2tp"},
        {"MplsTwoLabelsIPv4", 1,
         cat({ether(0x8847), mpls_label(100, false), mpls_label(200, true), v4}), a4, b4, 40000,
         443, "mpls"},
        {"MplsIPv6", 1, cat({ether(0x8847), mpls_label(2, true), v6}), a6, b6, 5353, 53, "mpls"},
        {"MplsPseudowireControlWord", 1,
         cat({ether(0x8847), mpls_label(300, true), {0, 0, 0, 0}, inner_frame(v4)}), a4, b4, 40000,
         443, "mpls"},
        {"Pbb", 1,
         cat({ether(0x88A8), {0x00, 0x07}, be16(0x88E7), {0, 0, 0x12, 0x34}, ether(0x0800, 5), v4}),
         a4, b4, 40000, 443, "pbb"},
        {"VxlanInsideGre", 1,
         over4(47,
               cat({gre(0, 0x0800),
                    ip("198.51.100.1", "198.51.100.2", 17,
                       udp(49152, 4789, cat({{0x08, 0, 0, 0, 0, 0, 1, 0}, inner_frame(v4)})))})),
         a4, b4, 40000, 443, "gre,vxlan"},
        // No tunnel: an 802.3 frame that spells its ethertype in an LLC/SNAP header carries
        // IP, with or without --tunnels.
        {"Ieee8023LlcSnapIPv4", 1,
         cat({{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01},
              be16(static_cast<std::uint16_t>(8 + v4.size())),
              {0xAA, 0xAA, 0x03, 0, 0, 0},
              be16(0x0800),
              v4}),
         a4, b4, 40000, 443, ""},
        // A damaged inner header: the record counts at the last packet read whole, the
        // outer one, as if it carried no tunnel.
        {"GreWithTheInnerHeaderCutShort", 1,
         over4(47, cat({gre(0, 0x0800), Bytes(kInner4.begin(), kInner4.begin() + 12)})), kOuterA,
         kOuterB, 0, 0, ""},
        {"VxlanWithoutItsValidFlag", 1,
         over_udp(49152, 4789, cat({{0x00, 0, 0, 0, 0, 0, 0x2A, 0}, inner_frame(v4)})), kOuterA,
         kOuterB, 49152, 4789, ""},
    };
}

class Tunnel : public testing::TestWithParam<TunnelCase> {};

std::string address_text(const packet_view& v, const std::array<std::uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN] = "";
    // For IPv4 the first four of the sixteen bytes are read. A view without a network layer would
    // be taken as IPv4 too, so callers check for none first.
    inet_ntop(v.network == packet_view::network_kind::ipv6 ? AF_INET6 : AF_INET, bytes.data(), text,
              sizeof text);
    return text;
}

// The tunnels named by the flows, "" for a flow read outside any.
std::vector<std::string> flow_tunnels(const pcap_processor& processor) {
    std::vector<std::string> out;
    processor.wire->flows.for_each([&](const flow_table::flow& f) {
        out.push_back(f.tunnel != 0 ? processor.wire->tunnels.kinds(f.tunnel) : "");
    });
    return out;
}

// Runs the same one-record capture twice, without and with the option, and reads the result from
// the last view, the counters and the flows.
TEST_P(Tunnel, InnerPacketIsTheNetworkLayerWithTunnelsOnly) {
    const TunnelCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("t.pcap");
    fixtures::write_pcap(path, {{c.record, us(1700000000)}}, c.dlt);
    // Outlives both passes: the pass without the option runs first and stores the size that the
    // second is compared with.
    std::uint32_t frame_size = 0;
    for (const bool tunnels : {false, true}) {
        SCOPED_TRACE(tunnels ? "--tunnels" : "without --tunnels");
        pcap_processor processor(path, "False");
        processor.mode = run_mode::command_line;
        processor.seeThroughTunnels = tunnels;
        fixtures::run_pass(processor);
        const packet_view& v = processor.lastView();
        // The size is the frame's, as for VLAN tags.
        if (!tunnels) frame_size = v.size;
        EXPECT_EQ(v.size, frame_size);
        EXPECT_EQ(processor.undecodedPackets, 0u);
        // Records are counted as tunnelled when they are left unopened. With the option on the
        // count is 0, since the inner packet is counted instead.
        EXPECT_EQ(processor.tunnelledPackets, !tunnels && !c.kinds.empty() ? 1u : 0u);
        if (tunnels || c.kinds.empty()) {
            ASSERT_NE(v.network, packet_view::network_kind::none);
            EXPECT_EQ(address_text(v, v.ip_src), c.src);
            EXPECT_EQ(address_text(v, v.ip_dst), c.dst);
            EXPECT_EQ(v.sport, c.sport);
            EXPECT_EQ(v.dport, c.dport);
            // Compares the whole list, so it also proves that the record made exactly one flow.
            EXPECT_EQ(flow_tunnels(processor), std::vector<std::string>{c.kinds});
        } else {
            // MPLS and PBB frames have no outer IP layer, so the view may hold none; in the other
            // kinds the outer source address must be there, not the inner one.
            EXPECT_TRUE(v.network == packet_view::network_kind::none ||
                        address_text(v, v.ip_src) != c.src);
            EXPECT_TRUE(flow_tunnels(processor).empty() ||
                        flow_tunnels(processor) == std::vector<std::string>{""});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Tunnel, testing::ValuesIn(tunnel_cases()),
                         [](const testing::TestParamInfo<TunnelCase>& info) {
                             return info.param.name;
                         });

// Every header is checked before it is read: each record cut after every byte is walked
// without reading past it (the address sanitizer sees every load), and a cut inside the
// inner packet's header never lands there.
TEST(Tunnels, RecordsCutAnywhereAreWalkedWithinTheirBytes) {
    for (const TunnelCase& c : tunnel_cases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t size = 0; size <= c.record.size(); ++size) {
            // A copy of exactly this size, so that a read past the cut leaves the allocation.
            // Cutting a view of the whole record would hide it.
            const std::vector<std::uint8_t> cut(c.record.begin(), c.record.begin() + size);
            tunnel_path path;
            const bool found =
                find_tunnels(c.dlt, cut.data(), static_cast<std::uint32_t>(size), true, path);
            if (found) {
                // Twenty bytes is the shortest IPv4 header: a found packet must have at least that
                // much left in the cut.
                EXPECT_LE(path.ip_offset + 20, size);
                // A cut can stop between two tunnels: "gre,vxlan" may come back as "gre", which is
                // right as long as it is a prefix of the full list.
                EXPECT_EQ(path.kinds_text(), c.kinds.substr(0, path.kinds_text().size()));
            }
            if (size == c.record.size()) {
                EXPECT_EQ(found, !c.kinds.empty());
            }
        }
    }
}

// Two overlays that reuse the same inner addresses and ports stay two flows; the reply,
// whose outer addresses are reversed, joins its flow.
TEST(Tunnels, FlowsAreKeyedByTheTunnelsEndpointsToo) {
    // The VXLAN network number is 42 throughout, so the outer addresses are all that separates the
    // two overlays.
    const auto vxlan = [](const std::string& a, const std::string& b, const Bytes& inner) {
        return cat(
            {ether(0x0800),
             ip(a, b, 17,
                udp(49152, 4789, cat({{0x08, 0, 0, 0, 0, 0, 0x2A, 0}, inner_frame(inner)})))});
    };
    const Bytes reply = tcp_packet("10.1.0.2", 443, "10.1.0.1", 40000);
    TempDir dir;
    const std::string path = dir.file("overlays.pcap");
    fixtures::write_pcap(path,
                         {{vxlan("192.0.2.1", "192.0.2.2", kInner4), us(1700000000, 0)},
                          {vxlan("192.0.2.2", "192.0.2.1", reply), us(1700000000, 1)},
                          {vxlan("198.51.100.1", "198.51.100.2", kInner4), us(1700000000, 2)}});
    pcap_processor processor(path, "False");
    processor.mode = run_mode::command_line;
    processor.seeThroughTunnels = true;
    fixtures::run_pass(processor);
    std::vector<std::uint32_t> packets;
    processor.wire->flows.for_each(
        [&](const flow_table::flow& f) { packets.push_back(f.pkts[0] + f.pkts[1]); });
    // Sorted so that the check does not depend on the order in which flows are visited. Packets 1
    // and 2 are the two directions of one flow, packet 3 is the other flow: {1, 2}.
    std::sort(packets.begin(), packets.end());
    EXPECT_EQ(packets, (std::vector<std::uint32_t>{1, 2}));
    // The hosts are the inner ones, the tunnel's endpoints absent.
    EXPECT_EQ(processor.stats.ipStatistics().size(), 2u);
}

// Without --tunnels: one record of each kind counts in tunnelledRecords, one warning line
// names the count, the kinds and --tunnels, and every table is as before; with it, the
// hosts are the inner ones and capture_info says so.
TEST(Tunnels, WithoutTheOptionTheRecordsAreCountedAndNamed) {
    TempDir dir;
    std::vector<fixtures::RawRecord> records;
    int tunnelled = 0, inner = 0;
    for (const TunnelCase& c : tunnel_cases()) {
        // A classic pcap file has a single link type, so the raw IP row stays out.
        if (c.dlt != 1) continue;
        records.push_back({c.record, us(1700000000, static_cast<std::int64_t>(records.size()))});
        if (!c.kinds.empty()) ++tunnelled;
        // Goes by the expected source, not by the kinds: the 802.3 row counts here though it is no
        // tunnel, the two damaged rows do not. With the present table that makes 25 tunnelled and
        // 26 inner records.
        if (c.src.rfind("10.1.0.", 0) == 0 || c.src.rfind("fd00::", 0) == 0) ++inner;
    }
    fixtures::write_pcap(dir.file("kinds.pcap"), records);
    const fixtures::CommandResult plain =
        fixtures::run_pcapstats("--no-progress -q -o plain kinds.pcap", dir.path(), 60);
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.err, "pcapstats: warning: kinds.pcap: " + std::to_string(tunnelled) +
                             " record(s) carry IP inside mpls, gre, erspan, vxlan, geneve, gtp-u, "
                             "ip-in-ip, teredo, l2tp, pbb; the tables count their outer layers, "
                             "--tunnels counts the inner IP\n");
    SQLite::Database db(dir.file("plain.sqlite3"), SQLite::OPEN_READONLY);
    EXPECT_EQ(
        db.execAndGet("SELECT tunnels || '/' || tunnelledRecords FROM capture_info").getString(),
        "0/" + std::to_string(tunnelled));
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM flows WHERE tunnel IS NOT NULL").getInt(), 0);

    const fixtures::CommandResult seen =
        fixtures::run_pcapstats("--no-progress -q --tunnels -o seen kinds.pcap", dir.path(), 60);
    ASSERT_EQ(seen.exit_status, 0) << seen.err;
    EXPECT_EQ(seen.err, "");
    SQLite::Database t(dir.file("seen.sqlite3"), SQLite::OPEN_READONLY);
    EXPECT_EQ(
        t.execAndGet("SELECT tunnels || '/' || tunnelledRecords FROM capture_info").getString(),
        "1/0");
    // The inner hosts carry every tunnelled record and the 802.3 one; the two damaged ones
    // count outside.
    EXPECT_EQ(t.execAndGet("SELECT sum(pktsSent) FROM hosts WHERE ipAddress LIKE '10.1.0.%' OR "
                           "ipAddress LIKE 'fd00::%'")
                  .getInt(),
              inner);
    // ERSPAN types I and II carry the same packet between the same endpoints: one flow.
    EXPECT_EQ(t.execAndGet("SELECT count(*) || '/' || sum(pktsForward + pktsBackward) FROM flows "
                           "WHERE tunnel = 'gre,erspan'")
                  .getString(),
              "2/3");
}
