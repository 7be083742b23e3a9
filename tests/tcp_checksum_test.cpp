#include "decode/tcp_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/utilities.h"
#include "fixtures.h"

namespace {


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

const std::uint16_t kSender[4] = {192, 168, 0, 1};
const std::uint16_t kReceiver[4] = {192, 168, 0, 2};

struct ChecksumCase {
    std::string payload;
    bool padding;
    std::uint16_t checksum;
};

class TcpChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(TcpChecksum, SumMatchesKnownValue) {
    const ChecksumCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = syn_segment(0, c.payload);
    // Exactly the segment's length: the pad byte must not be read from the buffer.
    const std::vector<std::uint16_t> widened(bytes.begin(), bytes.end());
    EXPECT_EQ(tcp_sum_calc(static_cast<std::uint16_t>(widened.size()), kSender, kReceiver,
                           c.padding, widened.data()),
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

// A run from the command line counts the failures for its one warning; every failure
// counts, printed or not.
TEST(TcpChecksumSerialisation, FailureIsCountedWithOrWithoutItsLine) {
    Tins::TCP tcp(80, 1024);
    tcp.inner_pdu(new UnwritablePDU());
    for (const bool shown : {true, false}) {
        const std::uint64_t before = unserialisable_segments();
        const run_mode mode = shown ? run_mode::fixed_driver : run_mode::command_line;
        ::testing::internal::CaptureStdout();
        const bool ok = check_tcpChecksum("1.2.3.4", "5.6.7.8", tcp, mode);
        const std::uint8_t sender[4] = {1, 2, 3, 4};
        const std::uint8_t receiver[4] = {5, 6, 7, 8};
        const bool also = tcp_checksum_matches(sender, receiver, tcp, mode);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(also);
        EXPECT_EQ(unserialisable_segments(), before + 2) << shown;
        EXPECT_EQ(fixtures::lines_of(out).size(), shown ? 2u : 0u) << out;
    }
}

// ---------------------------------------------------------------------------------------
// tcp_checksum_matches: the verdict of check_tcpChecksum without its copies

// The checksum check_tcpChecksum expects for the segment `bytes` when libtins writes them
// back unchanged: the sum of the segment with a zero checksum field, its length kept to 16
// bits.
std::uint16_t expected_checksum(std::vector<std::uint8_t> bytes, const std::uint16_t src[4],
                                const std::uint16_t dst[4]) {
    bytes[16] = 0;
    bytes[17] = 0;
    const std::vector<std::uint16_t> widened(bytes.begin(), bytes.end());
    return tcp_sum_calc(static_cast<std::uint16_t>(bytes.size()), src, dst, false, widened.data());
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
    std::vector<std::uint8_t> packet(const std::uint16_t src[4], const std::uint16_t dst[4]) {
        const std::vector<std::uint8_t> opts = options();
        const std::size_t payload_len = below(3) == 0 ? below(9) : below(1501);
        std::vector<std::uint8_t> seg;
        for (int i = 0; i < 12; ++i) seg.push_back(byte());  // ports, seq, ack
        seg.push_back(static_cast<std::uint8_t>(((20 + opts.size()) / 4) << 4 | below(16)));
        for (int i = 0; i < 7; ++i) seg.push_back(byte());  // flags to urgent pointer
        seg.insert(seg.end(), opts.begin(), opts.end());
        for (std::size_t i = 0; i < payload_len; ++i) seg.push_back(byte());

        std::uint16_t sum = expected_checksum(seg, src, dst);
        const std::uint32_t kind = below(10);
        if (kind >= 8) sum = static_cast<std::uint16_t>(sum ^ (1u << below(16)));
        if (kind == 9) sum = static_cast<std::uint16_t>(rng_());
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

std::string dotted(const std::uint16_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

TEST(TcpChecksumMatches, SameVerdictAsCheckTcpChecksumOnRandomCapturedSegments) {
    SegmentSource source(20240611u);
    int accepted = 0;
    int rejected = 0;
    int unwritable = 0;
    int rewritten_otherwise = 0;  // libtins writes back other bytes than those captured
    int mismatches = 0;
    for (int n = 0; n < 4000 && mismatches < 5; ++n) {
        std::uint16_t src[4];
        std::uint16_t dst[4];
        for (int i = 0; i < 4; ++i) {
            src[i] = source.byte();
            dst[i] = source.byte();
        }
        const std::vector<std::uint8_t> wire = source.packet(src, dst);
        const Tins::IP ip(wire.data(), static_cast<std::uint32_t>(wire.size()));
        const Tins::TCP* tcp = ip.find_pdu<Tins::TCP>();
        ASSERT_NE(tcp, nullptr) << "segment " << n;

        // The fast path takes the addresses' bytes, check_tcpChecksum their texts.
        const std::string sender = dotted(src);
        const std::string receiver = dotted(dst);
        ::testing::internal::CaptureStdout();
        const bool fast =
            tcp_checksum_matches(wire.data() + 12, wire.data() + 16, *tcp, run_mode::fixed_driver);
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
    struct Addresses {
        std::uint8_t sender[4];
        std::uint8_t receiver[4];
    };
    const Addresses pairs[] = {{{10, 1, 2, 3}, {10, 3, 2, 1}},
                               {{10, 1, 2, 3}, {10, 3, 2, 2}},
                               {{0, 0, 0, 0}, {255, 255, 255, 255}}};
    int accepted = 0;
    for (const Addresses& a : pairs) {
        const std::uint16_t sender[4] = {a.sender[0], a.sender[1], a.sender[2], a.sender[3]};
        const std::uint16_t receiver[4] = {a.receiver[0], a.receiver[1], a.receiver[2],
                                           a.receiver[3]};
        ::testing::internal::CaptureStdout();
        const bool fast = tcp_checksum_matches(a.sender, a.receiver, tcp, run_mode::fixed_driver);
        const std::string fast_out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        const bool reference = check_tcpChecksum(dotted(sender), dotted(receiver), tcp);
        const std::string reference_out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(fast, reference) << dotted(sender) << " to " << dotted(receiver);
        EXPECT_EQ(fast_out, reference_out) << dotted(sender) << " to " << dotted(receiver);
        accepted += reference ? 1 : 0;
    }
    EXPECT_EQ(accepted, GetParam().accepted);
}

const std::uint16_t kBuiltSender[4] = {10, 1, 2, 3};
const std::uint16_t kBuiltReceiver[4] = {10, 3, 2, 1};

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
    const std::uint16_t sum = expected_checksum(rewritten, kBuiltSender, kBuiltReceiver);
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

}  // namespace
