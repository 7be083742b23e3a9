#include "utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using std::chrono::microseconds;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// split_str

struct SplitCase {
    std::string text;
    Texts fields;
};

class SplitStr : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStr, AppendsFieldsAfterExistingOnes) {
    const SplitCase& c = GetParam();
    Texts v{"kept"};
    split_str(c.text, '.', v);
    Texts expected{"kept"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(v, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitStr,
                         ::testing::Values(SplitCase{"192.168.0.1", {"192", "168", "0", "1"}},
                                           SplitCase{"a..b", {"a", "", "b"}},
                                           SplitCase{".a", {"", "a"}}, SplitCase{"a.", {"a", ""}},
                                           SplitCase{"..", {"", "", ""}}, SplitCase{"abc", {}},
                                           SplitCase{"", {}}, SplitCase{"fe80::1", {}}));

TEST(SplitStrDelimiter, UsesTheGivenCharacter) {
    Texts v;
    split_str("fe80::1", ':', v);
    EXPECT_EQ(v, (Texts{"fe80", "", "1"}));
}

// ---------------------------------------------------------------------------------------
// getIPv4Class

struct ClassCase {
    std::string address;
    std::string expected;
};

class IPv4Class : public ::testing::TestWithParam<ClassCase> {};

TEST_P(IPv4Class, NamesTheClass) {
    EXPECT_EQ(getIPv4Class(GetParam().address), GetParam().expected)
        << "address " << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IPv4Class,
    ::testing::Values(ClassCase{"0.0.0.0", "Unknown"}, ClassCase{"255.255.255.255", "Unknown"},
                      ClassCase{"1.0.0.1", "A"}, ClassCase{"10.0.0.1", "A-private"},
                      ClassCase{"126.1.2.3", "A"}, ClassCase{"127.0.0.1", "A-unused"},
                      ClassCase{"128.0.0.1", "B"}, ClassCase{"172.15.0.1", "B"},
                      ClassCase{"172.16.0.1", "B-private"},
                      ClassCase{"172.31.255.255", "B-private"}, ClassCase{"172.32.0.1", "B"},
                      ClassCase{"191.255.0.1", "B"}, ClassCase{"192.168.1.1", "C-private"},
                      ClassCase{"192.169.0.1", "C"}, ClassCase{"223.1.1.1", "C"},
                      ClassCase{"224.0.0.1", "D"}, ClassCase{"239.255.255.255", "D"},
                      ClassCase{"240.0.0.1", "E"}, ClassCase{"254.1.1.1", "E"},
                      // Only the first two fields count, read like strtol.
                      ClassCase{"10", "Unknown"}, ClassCase{"10.5", "A-private"},
                      ClassCase{"172.16abc", "B-private"}, ClassCase{" +10.x9", "Unknown"},
                      ClassCase{" +10.9x", "A-private"}, ClassCase{"-5.1.1.1", "Unknown"},
                      ClassCase{"1000.1.1.1", "Unknown"}, ClassCase{"4294967306.1.1.1", "Unknown"},
                      ClassCase{"10..1.1", "Unknown"}, ClassCase{"fe80::1", "Unknown"},
                      ClassCase{"::ffff:10.1.2.3", "Unknown"}, ClassCase{"", "Unknown"}));

// ---------------------------------------------------------------------------------------
// convertIPv4toArray

struct OctetCase {
    std::string text;
    std::array<u16, 4> octets;
};

class ConvertIPv4 : public ::testing::TestWithParam<OctetCase> {};

TEST_P(ConvertIPv4, WritesAllFourOctets) {
    // Pre-filled so that an element left unwritten shows.
    u16 bytes[4] = {0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF};
    convertIPv4toArray(GetParam().text, bytes);
    EXPECT_EQ((std::array<u16, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}), GetParam().octets)
        << "text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertIPv4,
    ::testing::Values(OctetCase{"192.168.0.1", {192, 168, 0, 1}},
                      OctetCase{"10.0.0.255", {10, 0, 0, 255}}, OctetCase{"1.2", {1, 2, 0, 0}},
                      OctetCase{"", {0, 0, 0, 0}}, OctetCase{"10", {0, 0, 0, 0}},
                      OctetCase{"a.b.c.d", {0, 0, 0, 0}}, OctetCase{"1.2.3.4.5", {1, 2, 3, 4}},
                      OctetCase{"99999999999.1.1.1", {0, 1, 1, 1}},
                      OctetCase{"1.2.3.", {1, 2, 3, 0}},
                      OctetCase{" 7.8x.-1.65537", {7, 8, 65535, 1}}));

// ---------------------------------------------------------------------------------------
// getClosestIndex and timestamp_list

std::vector<microseconds> to_us(const std::vector<std::int64_t>& raw) {
    std::vector<microseconds> out;
    for (std::int64_t r : raw) out.emplace_back(r);
    return out;
}

timestamp_list to_list(const std::vector<microseconds>& v) {
    timestamp_list list;
    for (microseconds t : v) list.push_back(t);
    return list;
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ClosestCase {
    std::vector<std::int64_t> values;
    std::int64_t ref;
    int expected;
};

class ClosestIndex : public ::testing::TestWithParam<ClosestCase> {};

TEST_P(ClosestIndex, LinearScanAndListAgreeOnTheLowestClosestIndex) {
    const ClosestCase& c = GetParam();
    const std::vector<microseconds> v = to_us(c.values);
    EXPECT_EQ(getClosestIndex(v, microseconds(c.ref)), c.expected);
    EXPECT_EQ(getClosestIndex(to_list(v), microseconds(c.ref)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosestIndex,
    ::testing::Values(ClosestCase{{}, 42, 0}, ClosestCase{{10, 20}, 15, 0},
                      ClosestCase{{10, 20, 20}, 20, 1}, ClosestCase{{30, 10, 20}, 12, 1},
                      ClosestCase{{10, 20, 30}, 5, 0}, ClosestCase{{10, 20, 30}, 99, 2},
                      ClosestCase{{10, 10, 20, 20}, 15, 0}, ClosestCase{{20, 20, 10, 10}, 15, 0},
                      ClosestCase{{10, 12, 12, 30}, 13, 1}, ClosestCase{{30, 12, 12, 10}, 13, 1},
                      // Distances beyond the signed 64-bit range.
                      ClosestCase{{kMin, kMax}, 0, 1}, ClosestCase{{kMax, kMin}, -1, 1},
                      ClosestCase{{kMin + 1, kMax}, 0, 0}, ClosestCase{{kMin, 0}, kMax, 1},
                      ClosestCase{{kMax, kMin, 0}, kMin, 1}, ClosestCase{{0, kMax}, kMin, 0}));

// Draws lists of several shapes, pushing one value at a time and querying between pushes
// (queries are what index the pending positions), and compares with the linear scan.
TEST(TimestampList, MatchesLinearScanOnRandomLists) {
    std::mt19937_64 rng(20240611);
    auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    enum Shape {
        Ordered,
        Unordered,
        FewValues,
        OrderedThenUnordered,
        SlightlyDisordered,
        Extreme,
        ShapeCount
    };

    for (int iteration = 0; iteration < 1500; ++iteration) {
        const Shape shape = static_cast<Shape>(iteration % ShapeCount);
        const int count = static_cast<int>(pick(0, iteration % 10 == 0 ? 600 : 60));
        const int turn = static_cast<int>(pick(0, count));
        const int query_chance = static_cast<int>(pick(0, 100));
        timestamp_list list;
        std::vector<microseconds> plain;
        std::int64_t last = pick(-1000, 1000);

        auto next_value = [&](int k) -> std::int64_t {
            switch (shape) {
                case Ordered:
                    return last += pick(0, 3);
                case Unordered:
                    return pick(-500, 500);
                case FewValues:
                    return pick(0, 4) * 10;
                case OrderedThenUnordered:
                    return k < turn ? (last += pick(0, 2)) : last + pick(-50, 5);
                case SlightlyDisordered:  // as in a capture: one packet in ten a little late
                    return pick(0, 9) == 0 ? last - pick(0, 40) : (last += pick(0, 3));
                default: {
                    const std::int64_t extremes[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
                    return extremes[pick(0, 6)];
                }
            }
        };
        auto check = [&](std::int64_t ref) {
            ASSERT_EQ(list.closest_index(microseconds(ref)),
                      getClosestIndex(plain, microseconds(ref)))
                << "iteration " << iteration << ", size " << plain.size() << ", ref " << ref;
        };
        auto query = [&]() {
            if (plain.empty()) {
                check(pick(-10, 10));
                return;
            }
            const std::int64_t a = plain[pick(0, plain.size() - 1)].count();
            const std::int64_t b = plain[pick(0, plain.size() - 1)].count();
            check(a);
            check(a / 2 + b / 2);  // near-midpoints give ties
            check(a == kMax ? a : a + 1);
            check(a == kMin ? a : a - 1);
            check(shape == Extreme ? pick(kMin, kMax) : pick(-2000, 2000));
        };

        for (int k = 0; k < count; ++k) {
            const microseconds t(next_value(k));
            list.push_back(t);
            plain.push_back(t);
            ASSERT_EQ(list.ordered(), std::is_sorted(plain.begin(), plain.end()));
            if (pick(0, 99) < query_chance) query();
            if (HasFatalFailure()) return;
        }
        query();
        if (HasFatalFailure()) return;
        ASSERT_EQ(list.values(), plain);
    }
}

// ---------------------------------------------------------------------------------------
// tcp_sum_calc and check_tcpChecksum

// A 20-byte SYN header from port 1024 to port 80, seq 1, window 8192, with the given
// stored checksum, followed by `payload`.
std::vector<std::uint8_t> syn_segment(std::uint16_t stored, const std::string& payload) {
    std::vector<std::uint8_t> bytes = {0x04,
                                       0x00,
                                       0x00,
                                       0x50,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x01,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x00,
                                       0x50,
                                       0x02,
                                       0x20,
                                       0x00,
                                       static_cast<std::uint8_t>(stored >> 8),
                                       static_cast<std::uint8_t>(stored & 0xFF),
                                       0x00,
                                       0x00};
    for (char ch : payload) bytes.push_back(static_cast<std::uint8_t>(ch));
    return bytes;
}

const u16 kSender[4] = {192, 168, 0, 1};
const u16 kReceiver[4] = {192, 168, 0, 2};

struct ChecksumCase {
    std::string payload;
    bool padding;
    u16 checksum;
};

class TcpChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(TcpChecksum, SumMatchesKnownValue) {
    const ChecksumCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = syn_segment(0, c.payload);
    // Exactly the segment's length: the pad byte must not be read from the buffer.
    const std::vector<u16> widened(bytes.begin(), bytes.end());
    EXPECT_EQ(tcp_sum_calc(static_cast<u16>(widened.size()), kSender, kReceiver, c.padding,
                           widened.data()),
              c.checksum);
}

TEST_P(TcpChecksum, VerifiesStoredChecksumOfParsedSegment) {
    const ChecksumCase& c = GetParam();
    const std::vector<std::uint8_t> right = syn_segment(c.checksum, c.payload);
    const std::vector<std::uint8_t> wrong = syn_segment(c.checksum ^ 0x0100, c.payload);
    const std::vector<std::uint8_t> zero = syn_segment(0, c.payload);
    auto check = [](const std::vector<std::uint8_t>& b) {
        return check_tcpChecksum("192.168.0.1", "192.168.0.2",
                                 Tins::TCP(b.data(), static_cast<std::uint32_t>(b.size())));
    };
    EXPECT_TRUE(check(right));
    EXPECT_FALSE(check(wrong));
    EXPECT_FALSE(check(zero));
    // The addresses are part of the sum.
    EXPECT_FALSE(
        check_tcpChecksum("192.168.0.1", "192.168.0.3",
                          Tins::TCP(right.data(), static_cast<std::uint32_t>(right.size()))));
}

INSTANTIATE_TEST_SUITE_P(Vectors, TcpChecksum,
                         ::testing::Values(ChecksumCase{"", false, 0x0A3E},
                                           ChecksumCase{"A", true, 0xC93C},
                                           ChecksumCase{"AB", false, 0xC8F9}));

TEST(TcpChecksumSerialisation, DetachedSegmentIsWrittenWithZeroChecksum) {
    const std::vector<std::uint8_t> bytes = syn_segment(0x0A3E, "");
    Tins::TCP tcp(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ASSERT_EQ(tcp.checksum(), 0x0A3E);
    const std::vector<std::uint8_t> out = tcp.serialize();
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out[16], 0);
    EXPECT_EQ(out[17], 0);
}

// Frames whose checksum libtins computed when serialising them inside IPv4, read back the
// way a capture is: every payload length, odd and even, and a header with options.
TEST(TcpChecksumSerialisation, AcceptsChecksumsWrittenByLibtins) {
    for (std::size_t len = 0; len < 8; ++len) {
        Tins::EthernetII frame = fixtures::eth_tcp("172.16.5.4", 40000, "10.9.8.7", 443,
                                                   Tins::TCP::SYN, std::string(len, '\xA7'));
        if (len % 3 == 0) frame.rfind_pdu<Tins::TCP>().mss(1460);
        const std::vector<std::uint8_t> wire = frame.serialize();
        Tins::EthernetII parsed(wire.data(), static_cast<std::uint32_t>(wire.size()));
        const Tins::TCP& tcp = parsed.rfind_pdu<Tins::TCP>();
        ASSERT_NE(tcp.checksum(), 0) << "payload length " << len;
        EXPECT_TRUE(check_tcpChecksum("172.16.5.4", "10.9.8.7", tcp)) << "payload length " << len;
    }
}

// A payload whose writer refuses, standing in for a segment that cannot be serialised.
class UnwritablePDU : public Tins::PDU {
  public:
    std::uint32_t header_size() const override { return 4; }
    PDUType pdu_type() const override { return USER_DEFINED_PDU; }
    UnwritablePDU* clone() const override { return new UnwritablePDU(*this); }

  private:
    void write_serialization(std::uint8_t*, std::uint32_t) override {
        throw Tins::serialization_error();
    }
};

TEST(TcpChecksumSerialisation, FailureIsReportedOnStandardOutputAndCountsAsWrong) {
    Tins::TCP tcp(80, 1024);
    tcp.seq(0xFFFFFFF0u);
    tcp.inner_pdu(new UnwritablePDU());
    ::testing::internal::CaptureStdout();
    const bool ok = check_tcpChecksum("1.2.3.4", "5.6.7.8", tcp);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out,
              "Error: Could not serialize TCP packet with sender: 1.2.3.4, receiver: 5.6.7.8, "
              "seq: 4294967280\n");
}

// ---------------------------------------------------------------------------------------
// snifferIteratorIncrement

class SnifferAdvance : public ::testing::Test {
  protected:
    // Packet k (from 1) of the capture is stamped k milliseconds after the epoch second 1000.
    static int packet_number(const Tins::Packet& p) {
        const std::int64_t us = p.timestamp().seconds() * 1000000 + p.timestamp().microseconds();
        return static_cast<int>((us - fixtures::us(1000).count()) / 1000) + 1;
    }
    std::string capture(int count) {
        const std::string path = dir_.file("series-" + std::to_string(count) + ".pcap");
        fixtures::write_udp_series(path, count, fixtures::us(1000), microseconds(1000));
        return path;
    }
    // The overview walk: the packet numbers it visits.
    std::vector<int> overview(int count) {
        Tins::FileSniffer sniffer(capture(count), "");
        std::vector<int> visited;
        for (auto it = sniffer.begin(); it != sniffer.end(); snifferIteratorIncrement(it)) {
            visited.push_back(packet_number(*it));
        }
        return visited;
    }

  private:
    fixtures::TempDir dir_;
};

TEST_F(SnifferAdvance, KeepsTheFirstOfTenPacketsRead) {
    Tins::FileSniffer sniffer(capture(12), "");
    auto it = sniffer.begin();
    ASSERT_EQ(packet_number(*it), 1);
    snifferIteratorIncrement(it);
    ASSERT_NE(it, sniffer.end());
    EXPECT_EQ(packet_number(*it), 2);
    snifferIteratorIncrement(it);  // reads packets 12 and past the end
    ASSERT_NE(it, sniffer.end());
    EXPECT_EQ(packet_number(*it), 12);
    snifferIteratorIncrement(it);
    EXPECT_EQ(it, sniffer.end());
}

TEST_F(SnifferAdvance, OverviewWalkVisitsOneTwoThenEveryTenth) {
    EXPECT_EQ(overview(0), (std::vector<int>{}));
    EXPECT_EQ(overview(1), (std::vector<int>{1}));
    EXPECT_EQ(overview(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(overview(11), (std::vector<int>{1, 2}));
    EXPECT_EQ(overview(12), (std::vector<int>{1, 2, 12}));
    EXPECT_EQ(overview(25), (std::vector<int>{1, 2, 12, 22}));
    const std::vector<int> hundred_one = overview(101);
    ASSERT_EQ(hundred_one.size(), 11u);
    EXPECT_EQ(hundred_one.back(), 92);
}

}  // namespace
