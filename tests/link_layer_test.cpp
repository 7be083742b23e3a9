#include "link_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pcap_processor.h"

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
    // An Ethernet header announcing IPv4, followed by three bytes of it.
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + 17);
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
