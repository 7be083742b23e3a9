#include "pcap_processor.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"

using fixtures::TempDir;
using fixtures::us;
using std::chrono::microseconds;

namespace {

// Sorted end keys of the closed intervals.
std::vector<std::string> interval_keys(const statistics& s) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : s.intervalStatistics()) {
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::stoll(a) < std::stoll(b);
    });
    return keys;
}

std::vector<fixtures::RawRecord> udp_records(const std::vector<microseconds>& times) {
    std::vector<fixtures::RawRecord> records;
    for (microseconds t : times) {
        records.push_back({fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize(), t});
    }
    return records;
}

struct PassRun {
    std::string out;
    std::string err;
};

PassRun run_pass(pcap_processor& processor) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    processor.collect_statistics();
    PassRun run;
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

}  // namespace

// --- Scheduling of interval closes ------------------------------------------------------

struct ScheduleCase {
    std::string name;
    std::vector<std::int64_t> offsets_us;  // packet offsets from a fixed start, file order
    std::vector<int> closing_packets;      // 1-based numbers of the packets that close one
    bool empty_message;
};
void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

class CapturePass : public testing::TestWithParam<ScheduleCase> {};

TEST_P(CapturePass, ClosesIntervalsAtTheExpectedPackets) {
    const ScheduleCase& c = GetParam();
    const microseconds start = us(1700000000);
    std::vector<microseconds> times;
    for (std::int64_t off : c.offsets_us) {
        times.push_back(start + microseconds(off));
    }
    TempDir dir;
    const std::string path = dir.file("c.pcap");
    fixtures::write_pcap(path, udp_records(times));

    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);

    std::vector<std::string> expected;
    for (int n : c.closing_packets) {
        expected.push_back(std::to_string(times[n - 1].count()));
    }
    EXPECT_EQ(interval_keys(processor.stats), expected);
    EXPECT_EQ(processor.stats.getPacketCount(), static_cast<std::int64_t>(times.size()));
    EXPECT_EQ(run.out.find("ERROR: PCAP file is empty!") != std::string::npos, c.empty_message);
    EXPECT_EQ(run.out.rfind("Loading pcap...\nempty loop: ", 0), 0u) << run.out;
    if (!times.empty()) {
        EXPECT_EQ(to_microseconds(processor.stats.getTimestampFirstPacket()), times.front());
        EXPECT_EQ(to_microseconds(processor.stats.getTimestampLastPacket()), times.back());
    }
}

std::vector<std::int64_t> steps(int count, std::int64_t step) {
    std::vector<std::int64_t> v;
    for (int k = 0; k < count; ++k) {
        v.push_back(k * step);
    }
    return v;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int k = from; k <= to; ++k) {
        v.push_back(k);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, CapturePass,
    testing::Values(
        // Interval 110 us: packets 2 to 12 each close one interval.
        ScheduleCase{"TwelvePacketsOneMsApart", steps(12, 1000), range(2, 12), false},
        // Packets 1 and 2 share a time, so the overview spans nothing: every packet still
        // counts, and no interval closes.
        ScheduleCase{"OverviewOfZeroLength",
                     {0, 0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
                     {},
                     false},
        ScheduleCase{"OnePacket", {0}, {}, false}, ScheduleCase{"NoPacket", {}, {}, true},
        // 40 us overview: interval 0, nothing closes, everything counts.
        ScheduleCase{"OverviewBelow100us", steps(5, 10), {}, false},
        // Packet 2 lies exactly on the boundary (110 us) and does not close; packet 3 does.
        ScheduleCase{"PacketOnBoundaryBelongsToCurrentInterval",
                     {0, 110, 111, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 11000},
                     range(3, 12),
                     false},
        // Packet 13 lies beyond the overview's last packet (12) and closes one more.
        ScheduleCase{
            "PacketBeyondTheOverview",
            {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 1000000},
            range(2, 13),
            false},
        // Earlier than the first packet: negative offsets never close an interval.
        ScheduleCase{"PacketsBeforeTheFirst",
                     {5000, 0, 1000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 16000},
                     range(4, 12),
                     false},
        // 100 hours: the interval length (3.6e9 us) exceeds 32 bits and must not wrap.
        ScheduleCase{"CaptureOfOneHundredHours", steps(12, 32727272727), range(2, 12), false}),
    [](const testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

TEST(CapturePass, LongCaptureRatesUseTheFullIntervalLength) {
    TempDir dir;
    const std::string path = dir.file("long.pcap");
    // 12 packets over 110 hours: interval = 3.96e9 us, beyond the 32-bit range.
    std::vector<microseconds> times;
    for (int k = 0; k < 12; ++k) {
        times.push_back(us(1600000000) + microseconds(std::int64_t{36000000000} * k));
    }
    fixtures::write_pcap(path, udp_records(times));
    pcap_processor processor(path, "False");
    run_pass(processor);
    const entry_ipStat& sender = processor.stats.ipStatistics().at("10.0.0.1");
    ASSERT_FALSE(sender.interval_pkt_rate.empty());
    // The first interval holds one packet: 1 / 3960 s.
    EXPECT_FLOAT_EQ(sender.interval_pkt_rate.front(), 1e6f / 3960000000.0f);
}

TEST(CapturePass, MissingFileLeavesTheStoreUntouchedAndPrintsNothing) {
    pcap_processor processor("/nonexistent/capture.pcap", "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(processor.stats.getPacketCount(), 0);
}

TEST(CapturePass, UnreadableFileReachesTheCaller) {
    TempDir dir;
    const std::string path = dir.file("text.pcap");
    std::ofstream(path) << "this is not a capture\n";
    pcap_processor processor(path, "False");
    testing::internal::CaptureStdout();
    EXPECT_THROW(processor.collect_statistics(), capture_error);
    testing::internal::GetCapturedStdout();
}

// --- Packet lookup and constructor -------------------------------------------------------

TEST(TimestampLookup, ReturnsTheMicrosecondAfterThePacketOrMinusOne) {
    TempDir dir;
    const std::string path = dir.file("l.pcap");
    fixtures::write_udp_series(path, 5, us(1700000000, 250), microseconds(1000));
    pcap_processor processor(path, "False");
    EXPECT_EQ(processor.get_timestamp_mu_sec(1), 1700000000000250.0L + 1);
    EXPECT_EQ(processor.get_timestamp_mu_sec(5), 1700000000004250.0L + 1);
    EXPECT_EQ(processor.get_timestamp_mu_sec(0), -1);
    EXPECT_EQ(processor.get_timestamp_mu_sec(-3), -1);
    EXPECT_EQ(processor.get_timestamp_mu_sec(6), -1);
    pcap_processor missing(dir.file("none.pcap"), "False");
    EXPECT_EQ(missing.get_timestamp_mu_sec(1), -1);
}

TEST(TimestampLookup, FindsPacket87OfTheSample) {
    pcap_processor processor(SAMPLE_CAPTURE, "False");
    capture_reader reader(SAMPLE_CAPTURE);
    for (int k = 0; k < 87; ++k) {
        ASSERT_TRUE(reader.next());
    }
    EXPECT_EQ(processor.get_timestamp_mu_sec(87),
              static_cast<long double>(reader.current().timestamp.count() + 1));
}

TEST(Processor, TestsSwitchIsOnOnlyForExactlyTrue) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"True", true}, {"true", false},  {"TRUE", false}, {"False", false},
        {"", false},    {"True ", false}, {"yes", false}};
    for (const auto& [text, expected] : cases) {
        pcap_processor processor("x.pcap", text);
        EXPECT_EQ(processor.stats.getDoTests(), expected) << '"' << text << '"';
    }
}

TEST(Processor, FileExistsForFilesAndDirectories) {
    TempDir dir;
    EXPECT_TRUE(pcap_processor::file_exists(dir.path()));
    EXPECT_FALSE(pcap_processor::file_exists(dir.file("missing")));
    std::ofstream(dir.file("f")) << "x";
    EXPECT_TRUE(pcap_processor::file_exists(dir.file("f")));
}

// --- Dissection ---------------------------------------------------------------------------

namespace {

int count_of(const std::unordered_map<ipAddress_protocol, int>& m, const std::string& ip,
             const std::string& protocol) {
    auto it = m.find(ipAddress_protocol{ip, protocol});
    return it == m.end() ? 0 : it->second;
}

template <class Map, class Key>
int count_at(const Map& m, const Key& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Dissects the frame as it would arrive from a capture: serialised, then parsed again.
template <class Frame>
void dissect(pcap_processor& processor, Frame& frame, microseconds ts = us(100)) {
    std::vector<std::uint8_t> bytes = frame.serialize();
    Frame parsed(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    processor.process_packets(Tins::Packet(parsed, Tins::Timestamp(ts)));
}

Tins::EthernetII syn_with_mss() {
    Tins::TCP tcp(80, 1234);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(29200);
    tcp.mss(1460);
    Tins::IP ip("10.0.0.2", "10.0.0.1");
    ip.ttl(57);
    ip.tos(0xB8);
    return Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / ip / tcp;
}

}  // namespace

TEST(Dissection, Ipv4TcpSynWithMssFeedsEveryCounter) {
    pcap_processor processor("x", "True");
    Tins::EthernetII frame = syn_with_mss();
    dissect(processor, frame);
    statistics& s = processor.stats;
    const auto& ip = s.ipStatistics();
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(ip.at("10.0.0.1").pkts_sent, 1);
    EXPECT_EQ(ip.at("10.0.0.2").pkts_received, 1);
    EXPECT_FLOAT_EQ(ip.at("10.0.0.1").kbytes_sent, 60 / 1024.0f);
    EXPECT_EQ(count_at(s.ttlDistribution(), ipAddress_ttl{"10.0.0.1", 57}), 1);
    EXPECT_EQ(count_at(s.tosDistribution(), ipAddress_tos{"10.0.0.1", 0xB8}), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "IPv4"), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "TCP"), 1);
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), "00:00:00:00:00:01");
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.2"), "00:00:00:00:00:02");
    EXPECT_EQ(count_at(s.winDistribution(), ipAddress_win{"10.0.0.1", 29200}), 1);
    EXPECT_EQ(count_at(s.mssDistribution(), ipAddress_mss{"10.0.0.1", 1460}), 1);
    EXPECT_EQ(count_at(s.ipPorts(), ipAddress_inOut_port{"10.0.0.1", "out", 1234}), 1);
    EXPECT_EQ(count_at(s.ipPorts(), ipAddress_inOut_port{"10.0.0.2", "in", 80}), 1);
    EXPECT_EQ(s.convStatistics().count(conv{"10.0.0.1", 1234, "10.0.0.2", 80}), 1u);
    EXPECT_EQ(s.getValidToSCount(), 1);
    // The segment was serialised by libtins, so its checksum is right.
    EXPECT_EQ(s.getCorrectTCPChecksumCount(), 1);
    EXPECT_EQ(s.getIncorrectTCPChecksumCount(), 0);
    EXPECT_EQ(s.getPayloadCount(), 0);
    EXPECT_EQ(s.getSumPacketSize(), 60u);  // 14 + 20 + 24, padded to the Ethernet minimum
}

// The address texts of a packet come from a direct-mapped cache; two addresses of one slot
// in one packet must not overwrite each other's text.
TEST(Dissection, AddressesSharingACacheSlotKeepTheirTexts) {
    auto bytes_of = [](const Tins::IPv4Address& a) {
        const std::uint32_t bits = a;
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &bits, 4);
        return b;
    };
    const Tins::IPv4Address first("10.0.0.1");
    const std::size_t slot = address_text_cache<4>::index(bytes_of(first).data());
    Tins::IPv4Address second;
    for (std::uint32_t host = 2;; ++host) {
        second = Tins::IPv4Address(Tins::Endian::host_to_be(0x0A000000u + host));
        if (address_text_cache<4>::index(bytes_of(second).data()) == slot) break;
    }
    pcap_processor processor("x", "False");
    for (int k = 0; k < 2; ++k) {
        Tins::EthernetII frame = Tins::EthernetII() / Tins::IP(second, first) / Tins::UDP(53, 5353);
        dissect(processor, frame);
    }
    const auto& ip = processor.stats.ipStatistics();
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(ip.at(first.to_string()).pkts_sent, 2);
    EXPECT_EQ(ip.at(first.to_string()).pkts_received, 0);
    EXPECT_EQ(ip.at(second.to_string()).pkts_received, 2);
    EXPECT_EQ(
        count_at(processor.stats.ipPorts(), ipAddress_inOut_port{second.to_string(), "in", 53}), 2);
}

TEST(Dissection, Ipv6TcpSkipsTheIpv4OnlyChecks) {
    pcap_processor processor("x", "True");
    Tins::TCP tcp(443, 50000);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(64800);
    tcp.mss(1440);
    Tins::IPv6 ip6("2001:db8::2", "2001:db8::1");
    ip6.hop_limit(255);
    Tins::EthernetII frame = Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / ip6 / tcp;
    dissect(processor, frame);
    statistics& s = processor.stats;
    EXPECT_EQ(count_at(s.ttlDistribution(), ipAddress_ttl{"2001:db8::1", 255}), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "2001:db8::1", "IPv6"), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "2001:db8::1", "TCP"), 1);
    EXPECT_TRUE(s.tosDistribution().empty());
    EXPECT_EQ(count_at(s.mssDistribution(), ipAddress_mss{"2001:db8::1", 1440}), 1);
    EXPECT_EQ(s.getValidToSCount() + s.getInvalidToSCount(), 0);
    EXPECT_EQ(s.getCorrectTCPChecksumCount() + s.getIncorrectTCPChecksumCount(), 0);
    EXPECT_EQ(s.getPayloadCount(), 0);
}

TEST(Dissection, WindowIsCountedOnSynSegmentsOnly) {
    struct Case {
        std::uint16_t flags;
        bool counted;
    };
    for (Case c : {Case{Tins::TCP::ACK, false}, Case{Tins::TCP::SYN | Tins::TCP::ACK, true},
                   Case{Tins::TCP::SYN, true}, Case{Tins::TCP::FIN | Tins::TCP::ACK, false}}) {
        pcap_processor processor("x", "False");
        Tins::EthernetII frame = fixtures::eth_tcp("10.0.0.1", 1000, "10.0.0.2", 80, c.flags);
        dissect(processor, frame);
        EXPECT_EQ(processor.stats.winDistribution().size(), c.counted ? 1u : 0u) << c.flags;
        EXPECT_TRUE(processor.stats.mssDistribution().empty());
        EXPECT_EQ(processor.stats.ipPorts().size(), 2u);
    }
}

TEST(Dissection, MalformedMssOptionCountsLikeNoOption) {
    pcap_processor processor("x", "False");
    Tins::TCP tcp(80, 1000);
    tcp.flags(Tins::TCP::SYN);
    tcp.add_option(
        Tins::TCP::option(Tins::TCP::MSS, 3, reinterpret_cast<const uint8_t*>("\x05\xb4\x00")));
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / tcp;
    EXPECT_NO_THROW(dissect(processor, frame));
    EXPECT_TRUE(processor.stats.mssDistribution().empty());
    EXPECT_EQ(processor.stats.ipPorts().size(), 2u);
}

TEST(Dissection, FramesWithoutIpContributeOnlyTheirSize) {
    Tins::EthernetII arp = Tins::ARP::make_arp_request("10.0.0.2", "10.0.0.1", "00:00:00:00:00:01");
    Tins::EthernetII empty("00:00:00:00:00:02", "00:00:00:00:00:01");
    Tins::EthernetII vlan = Tins::EthernetII() / Tins::Dot1Q(7) / Tins::IP("10.0.0.2", "10.0.0.1") /
                            Tins::UDP(53, 5000);
    for (Tins::EthernetII* frame : {&arp, &empty, &vlan}) {
        pcap_processor processor("x", "True");
        dissect(processor, *frame);
        std::vector<std::uint8_t> bytes = frame->serialize();
        EXPECT_EQ(processor.stats.getSumPacketSize(),
                  Tins::EthernetII(bytes.data(), static_cast<std::uint32_t>(bytes.size())).size());
        EXPECT_TRUE(processor.stats.ipStatistics().empty());
        EXPECT_TRUE(processor.stats.protocolDistribution().empty());
    }
}

TEST(Dissection, NonEthernetLinkLayerGivesEmptyMacTexts) {
    pcap_processor processor("x", "False");
    Tins::SLL sll;
    sll.protocol(0x0800);
    Tins::SLL packet = sll / Tins::IP("10.0.0.2", "10.0.0.1") / Tins::ICMP();
    dissect(processor, packet);
    statistics& s = processor.stats;
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), "");
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.2"), "");
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "IPv4"), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "ICMP"), 1);
}

TEST(Dissection, IcmpOverIpv4CountsPayloadButNoPorts) {
    pcap_processor processor("x", "True");
    Tins::EthernetII frame =
        Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / Tins::ICMP() / Tins::RawPDU("ping");
    dissect(processor, frame);
    statistics& s = processor.stats;
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "ICMP"), 1);
    EXPECT_EQ(s.getPayloadCount(), 1);
    EXPECT_TRUE(s.ipPorts().empty());
    EXPECT_TRUE(s.convStatistics().empty());
}

TEST(Dissection, TestsSwitchOffChangesOnlyTheConformanceCounts) {
    pcap_processor on("x", "True");
    pcap_processor off("x", "False");
    Tins::EthernetII frame = syn_with_mss() / Tins::RawPDU("data");
    dissect(on, frame);
    dissect(off, frame);
    EXPECT_EQ(off.stats.getPayloadCount() + off.stats.getValidToSCount() +
                  off.stats.getCorrectTCPChecksumCount() + off.stats.getIncorrectTCPChecksumCount(),
              0);
    EXPECT_EQ(on.stats.getPayloadCount(), 1);
    EXPECT_EQ(on.stats.protocolDistribution(), off.stats.protocolDistribution());
    EXPECT_EQ(on.stats.ipPorts(), off.stats.ipPorts());
    EXPECT_EQ(on.stats.mssDistribution(), off.stats.mssDistribution());
    EXPECT_EQ(on.stats.getSumPacketSize(), off.stats.getSumPacketSize());
}

TEST(Dissection, ConversationCollectsBothDirectionsWithDelays) {
    pcap_processor processor("x", "False");
    Tins::EthernetII ab = fixtures::eth_tcp("10.0.0.1", 1000, "10.0.0.2", 80);
    Tins::EthernetII ba = fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", 1000);
    dissect(processor, ab, us(10));
    dissect(processor, ba, us(10, 5000));
    dissect(processor, ab, us(10, 8000));
    const auto& convs = processor.stats.convStatistics();
    ASSERT_EQ(convs.size(), 1u);
    const entry_convStat& e = convs.at(conv{"10.0.0.1", 1000, "10.0.0.2", 80});
    EXPECT_EQ(e.pkts_count, 3);
    EXPECT_EQ(e.pkts_delay, (std::vector<microseconds>{microseconds(5000), microseconds(3000)}));
}

// --- Reading captures as users have them ---------------------------------------------------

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

TEST(CaptureReader, RefusesUnsupportedLinkTypesNamingThem) {
    TempDir dir;
    const std::string path = dir.file("ppp.pcap");
    fixtures::write_pcap(path, {{{0xff, 0x03, 0x00, 0x21}, us(1)}}, 9);
    pcap_processor processor(path, "False");
    testing::internal::CaptureStdout();
    try {
        processor.collect_statistics();
        ADD_FAILURE() << "no error";
    } catch (const capture_error& e) {
        EXPECT_NE(std::string(e.what()).find("9 (PPP"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(processor.stats.getPacketCount(), 0);
}

TEST(CaptureReader, PcapngReadsLikePcap) {
    TempDir dir;
    std::vector<fixtures::RawRecord> records = udp_records({us(5), us(6), us(7)});
    fixtures::write_pcap(dir.file("a.pcap"), records);
    fixtures::write_pcapng(dir.file("a.pcapng"), records);
    pcap_processor a(dir.file("a.pcap"), "False");
    pcap_processor b(dir.file("a.pcapng"), "False");
    run_pass(a);
    run_pass(b);
    EXPECT_EQ(b.stats.getPacketCount(), 3);
    EXPECT_EQ(a.stats.getSumPacketSize(), b.stats.getSumPacketSize());
    EXPECT_EQ(to_microseconds(b.stats.getTimestampLastPacket()), us(7));
}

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

TEST(CaptureReader, CaptureCutShortKeepsThePacketsReadAndWarns) {
    TempDir dir;
    const std::string path = dir.file("cut.pcap");
    fixtures::write_udp_series(path, 20, us(1000), microseconds(1000));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 19);
    EXPECT_TRUE(processor.endedEarly);
    EXPECT_NE(run.err.find(path), std::string::npos);
    EXPECT_NE(run.err.find("ends early after record 19"), std::string::npos) << run.err;
}

TEST(CaptureReader, ExtremeTimestampsAreReadSafely) {
    TempDir dir;
    const std::string path = dir.file("t.pcap");
    std::vector<std::uint8_t> frame = fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2).serialize();
    // Seconds past 2106 cannot be stored in pcap; the microsecond field can exceed 10^6.
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    for (auto [sec, usec] : {std::pair<long, long>{2147483647, 0}, {4294967295, 1500000}, {5, 0}}) {
        pcap_pkthdr h{};
        h.ts.tv_sec = sec;
        h.ts.tv_usec = usec;
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    pcap_processor processor(path, "True");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 3);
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

TEST(CaptureReader, ReadErrorBeforeTheFirstRecordIsReportedNotSilent) {
    TempDir dir;
    const std::string path = dir.file("first.pcap");
    fixtures::write_udp_series(path, 1, us(1000), microseconds(1000));
    std::filesystem::resize_file(path, 24 + 10);  // file header, then part of a record header
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_NE(run.out.find("ERROR: PCAP file is empty!"), std::string::npos);
    EXPECT_TRUE(processor.endedEarly);
    EXPECT_NE(run.err.find("ends early after record 0"), std::string::npos) << run.err;
}

// --- The mapped reader against libpcap ------------------------------------------------------

namespace {

// A classic pcap file spelled out field by field, so that byte order, resolution, version,
// snapshot length and damage can be chosen freely.
struct ClassicRecord {
    std::uint32_t seconds;
    std::uint32_t fraction;  // microseconds or nanoseconds, as the magic says
    std::vector<std::uint8_t> bytes;
    std::uint32_t len = 0;  // 0: the captured length
};

struct ClassicFile {
    std::uint32_t magic = 0xa1b2c3d4;
    bool big_endian = false;
    std::uint16_t version_minor = 4;
    std::uint32_t snaplen = 65535;
    std::vector<ClassicRecord> records;
    std::size_t cut = 0;  // bytes taken off the end
};

void write_classic(const std::string& path, const ClassicFile& f) {
    std::string out;
    auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = f.big_endian ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    put(f.magic, 4);
    put(2, 2);
    put(f.version_minor, 2);
    put(0, 4);
    put(0, 4);
    put(f.snaplen, 4);
    put(DLT_EN10MB, 4);
    for (const ClassicRecord& r : f.records) {
        const auto caplen = static_cast<std::uint32_t>(r.bytes.size());
        put(r.seconds, 4);
        put(r.fraction, 4);
        put(caplen, 4);
        put(r.len != 0 ? r.len : caplen, 4);
        out.append(r.bytes.begin(), r.bytes.end());
    }
    out.resize(out.size() - f.cut);
    std::ofstream(path, std::ios::binary) << out;
}

// A frame of `size` bytes whose content tells it apart from the others.
std::vector<std::uint8_t> frame_of(std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes =
        fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize();
    bytes.resize(size);
    for (std::size_t i = 42; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return bytes;
}

// Timestamp fields libpcap reads differently by byte order and resolution: the sign bit,
// all bits set, fractions beyond one second.
std::vector<ClassicRecord> awkward_records() {
    return {{1700000000, 250, frame_of(60, 1)},
            {0xFFFFFFFF, 0xFFFFFFFF, frame_of(1514, 2)},
            {0x80000000, 0x80000000, frame_of(54, 3), 1500},
            {5, 1999999999, frame_of(100, 4)},
            {0x7FFFFFFF, 999, frame_of(61, 5)}};
}

ClassicFile classic(std::uint32_t magic, bool big_endian) {
    ClassicFile f;
    f.magic = magic;
    f.big_endian = big_endian;
    f.records = awkward_records();
    return f;
}

ClassicFile with_long_record() {
    ClassicFile f = classic(0xa1b2c3d4, false);
    f.snaplen = 80;
    for (ClassicRecord& r : f.records) {
        r.bytes.resize(std::min<std::size_t>(r.bytes.size(), 80));
    }
    f.records[3].bytes = frame_of(100, 9);  // libpcap cuts it to the snapshot length
    return f;
}

ClassicFile cut_short(std::size_t cut) {
    ClassicFile f = classic(0xa1b2c3d4, false);
    f.cut = cut;
    return f;
}

ClassicFile larger_than_a_release_step() {
    ClassicFile f;
    for (int k = 0; k < 3000; ++k) {
        f.records.push_back({static_cast<std::uint32_t>(1700000000 + k / 7),
                             static_cast<std::uint32_t>(k * 977 % 1000000),
                             frame_of(60 + static_cast<std::size_t>(k * 37 % 1455), k)});
    }
    return f;
}

struct ReadRecord {
    std::vector<std::uint8_t> bytes;
    std::uint32_t caplen, len;
    std::int64_t timestamp;
    // The header handed to pcap_dump by the merge.
    std::int64_t header_sec, header_usec;
    std::uint32_t header_caplen, header_len;
    bool operator==(const ReadRecord& o) const {
        return std::tie(bytes, caplen, len, timestamp, header_sec, header_usec, header_caplen,
                        header_len) == std::tie(o.bytes, o.caplen, o.len, o.timestamp, o.header_sec,
                                                o.header_usec, o.header_caplen, o.header_len);
    }
};
void PrintTo(const ReadRecord& r, std::ostream* os) {
    *os << "{caplen " << r.caplen << ", len " << r.len << ", ts " << r.timestamp << ", header "
        << r.header_sec << "." << r.header_usec << " " << r.header_caplen << "/" << r.header_len
        << "}";
}

struct Walk {
    std::vector<ReadRecord> records;
    std::uint64_t records_read = 0;
    bool ended_with_error = false;
    std::string error_text;
    bool mapped_at_open = false;
    bool mapped_at_end = false;
};

Walk walk(const std::string& path, capture_reader::read_path how) {
    capture_reader reader(path, how);
    Walk w;
    w.mapped_at_open = reader.mapped();
    while (reader.next()) {
        const capture_record& r = reader.current();
        w.records.push_back({std::vector<std::uint8_t>(r.data, r.data + r.caplen), r.caplen, r.len,
                             r.timestamp.count(), r.header->ts.tv_sec, r.header->ts.tv_usec,
                             r.header->caplen, r.header->len});
    }
    // A further call after the end changes nothing.
    EXPECT_FALSE(reader.next());
    w.records_read = reader.records_read();
    w.ended_with_error = reader.ended_with_error();
    w.error_text = reader.error_text();
    w.mapped_at_end = reader.mapped();
    return w;
}

}  // namespace

struct ReaderCase {
    std::string name;
    std::function<void(const std::string&)> write;
    bool mapped_at_open;  // the mapping serves the first records
    bool mapped_at_end;   // ... and all of them
    std::size_t records;
    bool ends_with_error;
};
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class MappedReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(MappedReader, GivesWhatLibpcapGivesRecordForRecord) {
    const ReaderCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("c.pcap");
    c.write(path);
    const Walk expected = walk(path, capture_reader::read_path::libpcap_only);
    const Walk got = walk(path, capture_reader::read_path::mapped_when_simple);

    EXPECT_FALSE(expected.mapped_at_open);
    EXPECT_EQ(got.mapped_at_open, c.mapped_at_open);
    EXPECT_EQ(got.mapped_at_end, c.mapped_at_end);
    EXPECT_EQ(expected.records.size(), c.records);
    EXPECT_EQ(expected.ended_with_error, c.ends_with_error) << expected.error_text;
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.records_read, expected.records_read);
    EXPECT_EQ(got.ended_with_error, expected.ended_with_error);
    EXPECT_EQ(got.error_text, expected.error_text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MappedReader,
    testing::Values(
        ReaderCase{"MicrosecondsLittleEndian",
                   [](const std::string& p) { write_classic(p, classic(0xa1b2c3d4, false)); }, true,
                   true, 5, false},
        ReaderCase{"MicrosecondsBigEndian",
                   [](const std::string& p) { write_classic(p, classic(0xa1b2c3d4, true)); }, true,
                   true, 5, false},
        ReaderCase{"NanosecondsLittleEndian",
                   [](const std::string& p) { write_classic(p, classic(0xa1b23c4d, false)); }, true,
                   true, 5, false},
        ReaderCase{"NanosecondsBigEndian",
                   [](const std::string& p) { write_classic(p, classic(0xa1b23c4d, true)); }, true,
                   true, 5, false},
        ReaderCase{"HeaderOnly",
                   [](const std::string& p) {
                       ClassicFile f;
                       write_classic(p, f);
                   },
                   true, true, 0, false},
        // Pages behind the reading position are given back while the walk goes on.
        ReaderCase{"LargerThanAReleaseStep",
                   [](const std::string& p) { write_classic(p, larger_than_a_release_step()); },
                   true, true, 3000, false},
        ReaderCase{"SampleCapture",
                   [](const std::string& p) { std::filesystem::copy_file(SAMPLE_CAPTURE, p); },
                   true, true, 566, false},
        // Libpcap shortens the record to the snapshot length and goes on.
        ReaderCase{"RecordLongerThanTheSnapshotLength",
                   [](const std::string& p) { write_classic(p, with_long_record()); }, true, false,
                   5, false},
        ReaderCase{"LastRecordCutShort",
                   [](const std::string& p) { write_classic(p, cut_short(5)); }, true, false, 4,
                   true},
        ReaderCase{"LastRecordHeaderCutShort",
                   [](const std::string& p) { write_classic(p, cut_short(61 + 6)); }, true, false,
                   4, true},
        // Version 2.3 files may hold the lengths in the other order: libpcap swaps them
        // where the captured length is the larger, here losing its way in the file.
        ReaderCase{"OlderVersion",
                   [](const std::string& p) {
                       ClassicFile f = classic(0xa1b2c3d4, false);
                       f.version_minor = 3;
                       f.records[0].len = 40;
                       write_classic(p, f);
                   },
                   false, false, 1, true},
        ReaderCase{"Pcapng",
                   [](const std::string& p) {
                       fixtures::write_pcapng(p, udp_records({us(5), us(6), us(7)}));
                   },
                   false, false, 3, false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

TEST(MappedReader, ReadsRecordsAppendedAfterItOpenedAsLibpcapDoes) {
    TempDir dir;
    const std::string path = dir.file("growing.pcap");
    ClassicFile f = classic(0xa1b2c3d4, false);
    write_classic(path, f);
    capture_reader libpcap(path, capture_reader::read_path::libpcap_only);
    capture_reader mapped(path);
    ASSERT_TRUE(mapped.mapped());
    f.records.push_back({1800000000, 7, frame_of(70, 11)});
    write_classic(path, f);  // rewritten in place, one record longer
    std::vector<std::int64_t> a, b;
    while (libpcap.next()) {
        a.push_back(libpcap.current().timestamp.count());
    }
    while (mapped.next()) {
        b.push_back(mapped.current().timestamp.count());
    }
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b, a);
    EXPECT_FALSE(mapped.ended_with_error());
}
