// The IPv6 extension-header walk through a whole pass: ESP, the authentication header and no
// next header end it, on every link type and whichever way the packet is decoded.
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/wire_format.h"
#include "fixtures.h"
#include "pass/pcap_processor.h"

using fixtures::TempDir;
using fixtures::us;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv6 packet from 2001:db8::`from` to 2001:db8::`to` whose fixed header announces
// `next`, followed by `after`.
Bytes ipv6_with(int from, int to, std::uint8_t next, const Bytes& after) {
    Tins::IPv6 ip("2001:db8::" + std::to_string(to), "2001:db8::" + std::to_string(from));
    Bytes bytes = ip.serialize();
    bytes[6] = next;
    bytes[4] = static_cast<std::uint8_t>(after.size() >> 8);
    bytes[5] = static_cast<std::uint8_t>(after.size());
    bytes.insert(bytes.end(), after.begin(), after.end());
    return bytes;
}

// An ESP packet: the SPI, the sequence number, then `length` bytes of ciphertext.
Bytes esp(std::uint32_t spi, std::uint32_t sequence, std::size_t length) {
    Bytes bytes;
    for (std::uint32_t v : {spi, sequence}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(spi * 31 + sequence * 7 + i * 13));
    }
    return bytes;
}

struct Packet {
    Bytes ip;
    std::string sender;
};

// Like zeek's ip6_esp capture: security associations between three pairs of hosts, each
// direction with its own SPI, whose first byte libtins would take for the next protocol (0
// hop-by-hop, 128, 45, 69, 188, TCP, UDP) and whose second for a header length; one pair
// with a hop-by-hop header in front of ESP; and a pair whose packets announce no next
// header and are followed by the bytes of a TCP header.
std::vector<Packet> esp_exchange() {
    struct Association {
        int from, to;
        std::uint32_t spi;
        bool hop_by_hop;
    };
    const Association associations[] = {
        {1, 2, 0x00000101, false}, {2, 1, 0x80020304, false}, {3, 4, 0x2D000001, false},
        {4, 3, 0x45010203, false}, {5, 6, 0xBC000010, true},  {6, 5, 0x06000002, true},
        {1, 2, 0x11000003, false},
    };
    std::vector<Packet> packets;
    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence) {
        for (const Association& a : associations) {
            const Bytes payload = esp(a.spi, sequence, 40 + 8 * sequence);
            Bytes ip;
            if (a.hop_by_hop) {
                Bytes after = {wire::kProtoEsp, 0, 1, 4, 0, 0, 0, 0};  // PadN over 6 bytes
                after.insert(after.end(), payload.begin(), payload.end());
                ip = ipv6_with(a.from, a.to, 0, after);
            } else {
                ip = ipv6_with(a.from, a.to, wire::kProtoEsp, payload);
            }
            packets.push_back({ip, "2001:db8::" + std::to_string(a.from)});
        }
        Tins::TCP tcp(80, 40000);
        tcp.flags(Tins::TCP::SYN);
        packets.push_back(
            {ipv6_with(7, 8, wire::kIpv6NoNextHeader, tcp.serialize()), "2001:db8::7"});
        // An authentication header of 24 bytes (a length of 4: six words less two) with a
        // 96-bit ICV, then the TCP segment it protects; libtins' rule would read 40 bytes.
        Bytes ah = {wire::kProtoTcp,
                    4,
                    0,
                    0,
                    0,
                    0,
                    0x10,
                    0x01,
                    0,
                    0,
                    0,
                    static_cast<std::uint8_t>(sequence)};
        ah.resize(24, 0xA5);
        const Bytes segment = tcp.serialize();
        ah.insert(ah.end(), segment.begin(), segment.end());
        packets.push_back({ipv6_with(9, 10, 51, ah), "2001:db8::9"});
    }
    return packets;
}

Bytes framed(int dlt, const Bytes& ip) {
    Bytes frame;
    switch (dlt) {
        case 1:  // Ethernet II, or with an 802.1Q tag
            frame = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xDD};
            break;
        case 9:  // PPP
            frame = {0xFF, 0x03, 0x00, 0x57};
            break;
        case 105:  // an 802.11 data frame, then LLC/SNAP
            frame = {0x08, 0, 0, 0, 2, 0, 0, 0, 0,    1,    2,    0, 0, 0, 0,    2,
                     2,    0, 0, 0, 0, 3, 0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xDD};
            break;
        case 276:  // Linux cooked v2
            frame = {0x86, 0xDD, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
            break;
        default:  // raw IPv6
            break;
    }
    frame.insert(frame.end(), ip.begin(), ip.end());
    return frame;
}

struct LinkCase {
    const char* name;
    int dlt;
    bool vlan_tag;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class EspAndNoNextHeader : public testing::TestWithParam<LinkCase> {};

// ESP packets give flows of protocol 50 without ports, however the SPI begins; packets
// announcing no next header give a flow of protocol 59, and those behind an authentication
// header one of protocol 51, as in IPv4; none counts a transport layer in the eleven tables.
TEST_P(EspAndNoNextHeader, EndTheWalkWithTheirOwnProtocol) {
    const LinkCase& c = GetParam();
    const std::vector<Packet> packets = esp_exchange();
    std::vector<fixtures::RawRecord> records;
    std::int64_t at = 0;
    for (const Packet& p : packets) {
        Bytes frame = framed(c.dlt, p.ip);
        if (c.vlan_tag) {
            frame.insert(frame.begin() + 12, {0x81, 0x00, 0x00, 0x0A});
        }
        records.push_back({frame, us(10, at += 1000)});
    }
    TempDir dir;
    const std::string path = dir.file("esp.pcap");
    fixtures::write_pcap(path, records, c.dlt);
    pcap_processor processor(path, "True");
    processor.seeThroughVlan = c.vlan_tag;
    fixtures::PassRun run = fixtures::run_pass(processor);
    EXPECT_EQ(processor.undecodedPackets, 0u) << run.err;

    std::multiset<int> protocols;
    std::uint64_t in_flows = 0;
    processor.wire->flows.for_each([&](const flow_table::flow& f) {
        protocols.insert(f.protocol);
        in_flows += f.pkts[0] + f.pkts[1];
        EXPECT_EQ(f.sport, 0);
        EXPECT_EQ(f.dport, 0);
    });
    EXPECT_EQ(protocols, (std::multiset<int>{50, 50, 50, 51, 59}));
    EXPECT_EQ(in_flows, packets.size());

    const statistics& s = processor.stats;
    std::set<std::string> senders;
    for (const Packet& p : packets) senders.insert(p.sender);
    std::set<std::string> counted;
    for (const auto& [key, count] : s.protocolDistribution()) {
        EXPECT_EQ(key.protocol, "IPv6") << key.ipAddress;
        counted.insert(key.ipAddress);
    }
    EXPECT_EQ(counted, senders);
    EXPECT_TRUE(s.ipPorts().empty());
    EXPECT_TRUE(s.convStatistics().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, EspAndNoNextHeader,
    testing::Values(LinkCase{"Ethernet", 1, false}, LinkCase{"EthernetVlanSeenThrough", 1, true},
                    LinkCase{"RawIpv6", 229, false}, LinkCase{"Ppp", 9, false},
                    LinkCase{"Dot11", 105, false}, LinkCase{"LinuxCookedV2", 276, false}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
