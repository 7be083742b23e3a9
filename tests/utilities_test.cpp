#include "utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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
    ::testing::Values(
        OctetCase{"192.168.0.1", {192, 168, 0, 1}}, OctetCase{"10.0.0.255", {10, 0, 0, 255}},
        OctetCase{"1.2", {1, 2, 0, 0}}, OctetCase{"", {0, 0, 0, 0}}, OctetCase{"10", {0, 0, 0, 0}},
        OctetCase{"a.b.c.d", {0, 0, 0, 0}}, OctetCase{"1.2.3.4.5", {1, 2, 3, 4}},
        OctetCase{"99999999999.1.1.1", {0, 1, 1, 1}}, OctetCase{"1.2.3.", {1, 2, 3, 0}},
        OctetCase{" 7.8x.-1.65537", {7, 8, 65535, 1}},
        // Nine digits and more, leading zeros, a sign, an empty field.
        OctetCase{"123456789.0001.2147483647.2147483648", {52501, 1, 65535, 0}},
        OctetCase{"+5.1..4", {5, 1, 0, 4}}, OctetCase{"999999999.0.00.255", {51711, 0, 0, 255}},
        OctetCase{"1.2.3.4.", {1, 2, 3, 4}}));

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
// tcp_checksum_matches: the verdict of check_tcpChecksum without its copies

// The checksum check_tcpChecksum expects for the segment `bytes` when libtins writes them
// back unchanged: the sum of the segment with a zero checksum field, its length kept to 16
// bits.
u16 expected_checksum(std::vector<std::uint8_t> bytes, const u16 src[4], const u16 dst[4]) {
    bytes[16] = 0;
    bytes[17] = 0;
    const std::vector<u16> widened(bytes.begin(), bytes.end());
    return tcp_sum_calc(static_cast<u16>(bytes.size()), src, dst, false, widened.data());
}

// Random TCP segments inside IPv4 packets, as a capture holds them: every header field at
// random (the reserved bits and all eight flags included), a random list of options padded
// to whole words, and a payload of 0 to 1500 bytes.
class SegmentSource {
  public:
    explicit SegmentSource(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    std::vector<std::uint8_t> options() {
        std::vector<std::uint8_t> o;
        const std::uint32_t count = below(4) == 0 ? 0 : below(8);
        for (std::uint32_t k = 0; k < count; ++k) {
            std::vector<std::uint8_t> opt;
            switch (below(8)) {
                case 0:
                    opt = {1};
                    break;  // NOP
                case 1:
                    opt = {0};
                    break;  // end of list, options may follow
                case 2:
                    opt = {2, 4, byte(), byte()};
                    break;  // MSS
                case 3:
                    opt = {3, 3, byte()};
                    break;  // window scale, odd length
                case 4:
                    opt = {4, 2};
                    break;  // SACK permitted
                case 5: {   // SACK, one to four blocks
                    const std::uint8_t blocks = static_cast<std::uint8_t>(1 + below(4));
                    opt = {5, static_cast<std::uint8_t>(2 + 8 * blocks)};
                    for (int i = 0; i < 8 * blocks; ++i) opt.push_back(byte());
                    break;
                }
                case 6:  // timestamps
                    opt = {8, 10};
                    for (int i = 0; i < 8; ++i) opt.push_back(byte());
                    break;
                default: {  // any kind of any length, none without data included
                    static const std::uint8_t known[] = {2, 3, 5, 8};
                    const std::uint8_t kind =
                        below(3) == 0 ? known[below(4)] : static_cast<std::uint8_t>(9 + below(240));
                    const std::uint8_t len = static_cast<std::uint8_t>(2 + below(7));
                    opt = {kind, len};
                    for (int i = 2; i < len; ++i) opt.push_back(byte());
                }
            }
            if (o.size() + opt.size() > 40) break;
            o.insert(o.end(), opt.begin(), opt.end());
        }
        const std::uint8_t pad = below(2) == 0 ? 0 : 1;
        while (o.size() % 4 != 0) o.push_back(pad);
        return o;
    }

    // An IPv4 packet from `src` to `dst` holding one segment; its checksum is right, or
    // wrong in one bit or at random.
    std::vector<std::uint8_t> packet(const u16 src[4], const u16 dst[4]) {
        const std::vector<std::uint8_t> opts = options();
        const std::size_t payload_len = below(3) == 0 ? below(9) : below(1501);
        std::vector<std::uint8_t> seg;
        for (int i = 0; i < 12; ++i) seg.push_back(byte());  // ports, seq, ack
        seg.push_back(static_cast<std::uint8_t>(((20 + opts.size()) / 4) << 4 | below(16)));
        for (int i = 0; i < 7; ++i) seg.push_back(byte());  // flags to urgent pointer
        seg.insert(seg.end(), opts.begin(), opts.end());
        for (std::size_t i = 0; i < payload_len; ++i) seg.push_back(byte());

        u16 sum = expected_checksum(seg, src, dst);
        const std::uint32_t kind = below(10);
        if (kind >= 8) sum = static_cast<u16>(sum ^ (1u << below(16)));
        if (kind == 9) sum = static_cast<u16>(rng_());
        seg[16] = static_cast<std::uint8_t>(sum >> 8);
        seg[17] = static_cast<std::uint8_t>(sum & 0xFF);

        const std::size_t total = 20 + seg.size();
        std::vector<std::uint8_t> ip = {0x45,
                                        byte(),
                                        static_cast<std::uint8_t>(total >> 8),
                                        static_cast<std::uint8_t>(total & 0xFF),
                                        byte(),
                                        byte(),
                                        0,
                                        0,
                                        64,
                                        6,
                                        0,
                                        0};
        for (int i = 0; i < 4; ++i) ip.push_back(static_cast<std::uint8_t>(src[i]));
        for (int i = 0; i < 4; ++i) ip.push_back(static_cast<std::uint8_t>(dst[i]));
        ip.insert(ip.end(), seg.begin(), seg.end());
        return ip;
    }

  private:
    std::mt19937 rng_;
};

std::string dotted(const u16 a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

TEST(TcpChecksumMatches, SameVerdictAsCheckTcpChecksumOnRandomCapturedSegments) {
    // Address texts that are not plain dotted quads: convertIPv4toArray reads them all.
    const Texts odd_texts = {"",    "::1",      "fe80::2",    "300.2.1.0",
                             "1.2", "-1.7.8.9", "10.0.0.1.5", "a.b.c.d"};
    SegmentSource source(20240611u);
    int accepted = 0;
    int rejected = 0;
    int unwritable = 0;
    int rewritten_otherwise = 0;  // libtins writes back other bytes than those captured
    int mismatches = 0;
    for (int n = 0; n < 4000 && mismatches < 5; ++n) {
        u16 src[4];
        u16 dst[4];
        for (int i = 0; i < 4; ++i) {
            src[i] = source.byte();
            dst[i] = source.byte();
        }
        const std::vector<std::uint8_t> wire = source.packet(src, dst);
        const Tins::IP ip(wire.data(), static_cast<std::uint32_t>(wire.size()));
        const Tins::TCP* tcp = ip.find_pdu<Tins::TCP>();
        ASSERT_NE(tcp, nullptr) << "segment " << n;

        std::string sender = dotted(src);
        std::string receiver = dotted(dst);
        if (source.below(20) == 0) sender = odd_texts[source.below(odd_texts.size())];
        if (source.below(20) == 0) receiver = odd_texts[source.below(odd_texts.size())];

        ::testing::internal::CaptureStdout();
        const bool fast = tcp_checksum_matches(sender, receiver, *tcp);
        const std::string fast_out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        const bool reference = check_tcpChecksum(sender, receiver, *tcp);
        const std::string reference_out = ::testing::internal::GetCapturedStdout();
        (reference ? accepted : rejected)++;
        try {
            std::vector<std::uint8_t> captured(wire.begin() + 20, wire.end());
            captured[16] = 0;
            captured[17] = 0;
            rewritten_otherwise += Tins::TCP(*tcp).serialize() != captured ? 1 : 0;
        } catch (const Tins::serialization_error&) {
            ++unwritable;
        }
        if (fast != reference || fast_out != reference_out) {
            ++mismatches;
            ADD_FAILURE() << "segment " << n << " from " << sender << " to " << receiver
                          << ": fast " << fast << " '" << fast_out << "', reference " << reference
                          << " '" << reference_out << "', " << wire.size() << " bytes, header "
                          << tcp->header_size();
        }
    }
    // Both verdicts, and segments libtins cannot write back, must be well represented, or
    // the comparison proves little.
    EXPECT_GT(accepted, 2400);
    EXPECT_GT(rejected, 800);
    EXPECT_GT(unwritable, 3);
    EXPECT_GT(rewritten_otherwise, 80);
}

// Segments no capture yields, built with libtins: options past 40 bytes, payloads that are
// not one RawPDU, a writer that fails, lengths that do not fit 16 bits.
struct BuiltCase {
    const char* name;
    std::function<std::unique_ptr<Tins::PDU>()> build;
    int accepted = 1;  // of the address pairs below; the first holds the checksum
};

void PrintTo(const BuiltCase& c, std::ostream* os) {
    *os << c.name;
}

class TcpChecksumMatchesBuilt : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(TcpChecksumMatchesBuilt, SameVerdictAndOutputAsCheckTcpChecksum) {
    const std::unique_ptr<Tins::PDU> root = GetParam().build();
    const Tins::TCP& tcp = root->rfind_pdu<Tins::TCP>();
    const std::pair<std::string, std::string> texts[] = {
        {"10.1.2.3", "10.3.2.1"}, {"10.1.2.3", "10.3.2.2"}, {"::1", "fe80::2"}};
    int accepted = 0;
    for (const auto& t : texts) {
        ::testing::internal::CaptureStdout();
        const bool fast = tcp_checksum_matches(t.first, t.second, tcp);
        const std::string fast_out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        const bool reference = check_tcpChecksum(t.first, t.second, tcp);
        const std::string reference_out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(fast, reference) << t.first << " to " << t.second;
        EXPECT_EQ(fast_out, reference_out) << t.first << " to " << t.second;
        accepted += reference ? 1 : 0;
    }
    EXPECT_EQ(accepted, GetParam().accepted);
}

const u16 kBuiltSender[4] = {10, 1, 2, 3};
const u16 kBuiltReceiver[4] = {10, 3, 2, 1};

// A segment inside IPv4 whose checksum libtins computed when writing the packet.
std::unique_ptr<Tins::PDU> written(Tins::TCP tcp) {
    auto ip = std::make_unique<Tins::IP>(dotted(kBuiltReceiver), dotted(kBuiltSender));
    *ip /= tcp;
    ip->serialize();
    return ip;
}

// A bare segment read from `header` followed by `payload_len` bytes, with the checksum of
// the segment as libtins writes it back, which is what check_tcpChecksum sums.
std::unique_ptr<Tins::PDU> parsed(std::vector<std::uint8_t> bytes, std::size_t payload_len) {
    for (std::size_t i = 0; i < payload_len; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    const std::vector<std::uint8_t> rewritten =
        Tins::TCP(bytes.data(), static_cast<std::uint32_t>(bytes.size())).serialize();
    const u16 sum = expected_checksum(rewritten, kBuiltSender, kBuiltReceiver);
    bytes[16] = static_cast<std::uint8_t>(sum >> 8);
    bytes[17] = static_cast<std::uint8_t>(sum & 0xFF);
    return std::make_unique<Tins::TCP>(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Segments, TcpChecksumMatchesBuilt,
    ::testing::Values(
        BuiltCase{"HeaderOnly", [] { return written(Tins::TCP(80, 1024)); }},
        BuiltCase{"OddOptionsAndPayload",
                  [] {
                      Tins::TCP tcp(80, 1024);
                      tcp.winscale(7);
                      tcp.flags(0xF00 | Tins::TCP::SYN);
                      return written(tcp / Tins::RawPDU("abcde"));
                  }},
        BuiltCase{"OptionsPastSixtyBytes",
                  [] {
                      Tins::TCP tcp(443, 5000);
                      for (int k = 0; k < 12; ++k) tcp.sack_permitted();
                      tcp.mss(1460);
                      tcp.timestamp(1, 2);
                      return written(tcp / Tins::RawPDU("xyz"));
                  }},
        BuiltCase{
            "UdpPayload",
            [] { return written(Tins::TCP(80, 1024) / Tins::UDP(53, 5353) / Tins::RawPDU("q")); }},
        BuiltCase{
            "TwoRawPayloads",
            [] { return written(Tins::TCP(80, 1024) / Tins::RawPDU("ab") / Tins::RawPDU("c")); }},
        // libtins writes an option without data in two bytes but counts one: the second
        // and the padding after it land on the data.
        BuiltCase{"OptionSpillsIntoData",
                  [] {
                      std::vector<std::uint8_t> header = syn_segment(0, "");
                      header[12] = 0x60;
                      header.insert(header.end(), {50, 2, 1, 1});
                      return parsed(header, 3);
                  }},
        BuiltCase{"UnwritablePayload",
                  [] {
                      auto tcp = std::make_unique<Tins::TCP>(80, 1024);
                      tcp->inner_pdu(new UnwritablePDU());
                      return std::unique_ptr<Tins::PDU>(std::move(tcp));
                  },
                  0},
        // 20 + 65515 bytes is the longest segment a 16-bit length holds; from there on only
        // the bytes below the length kept to 16 bits count, a part of the header at the end.
        BuiltCase{"LongestSegment", [] { return parsed(syn_segment(0, ""), 65515); }},
        BuiltCase{"LengthWrapsToZero", [] { return parsed(syn_segment(0, ""), 65516); }},
        BuiltCase{"LengthWrapsToOdd", [] { return parsed(syn_segment(0, ""), 65517); }},
        BuiltCase{"LengthWrapsIntoHeader", [] { return parsed(syn_segment(0, ""), 65527); }}),
    [](const ::testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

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
