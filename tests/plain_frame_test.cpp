/*
 * Checks that read_plain_frame, which reads simple Ethernet/IPv4 TCP and UDP frames from raw
 * bytes, gives the same packet_view as decoding the frame with libtins and passing the result to
 * view_decoded. Frames are built and serialized with libtins, then altered byte by byte to reach
 * odd headers. Both views come from the same bytes and are compared whole, first over a table of
 * named frames, then over thousands of randomly changed ones. The last test compares two
 * pcap_processor instances fed the same records along the two paths, down to the database tables
 * they write.
 */
#include "decode/plain_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decode/chain_view.h"
#include "decode/link_layer.h"
#include "fixtures.h"
#include "pass/pcap_processor.h"

using fixtures::TempDir;

namespace {

constexpr int kEthernet = 1;

// Two lower-case digits per byte with no separator, so {0x0a, 0xff} gives "0aff". The buffer needs
// three chars for each byte: two digits and the terminating null.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// packet_view; inside the unnamed namespace it would not be found and failures would lose this
// text. The int casts make enums and byte-sized fields print as numbers, not characters.
void PrintTo(const packet_view& v, std::ostream* os) {
    *os << "{size " << v.size << ", cause " << int(v.cause) << ", mac " << v.has_mac << " "
        << hex(v.mac_src.data(), 6) << " > " << hex(v.mac_dst.data(), 6) << ", network "
        << int(v.network) << " " << hex(v.ip_src.data(), 16) << " > " << hex(v.ip_dst.data(), 16)
        << ", ttl " << int(v.ttl) << ", tos " << int(v.tos) << ", protocol " << int(v.ip_protocol)
        << ", fragment " << v.fragment << "/" << v.first_fragment << "/" << v.fragment_id
        << ", whole " << v.datagram_whole << ", transport " << int(v.transport) << ", ports "
        << v.sport << " > " << v.dport << ", icmp " << int(v.icmp_type) << "/" << int(v.icmp_code)
        << ", flags " << int(v.tcp_flags) << ", window " << v.window << ", mss " << v.has_mss << "/"
        << v.mss << ", payload " << v.transport_payload << ", checksum " << int(v.checksum) << "}";
}

namespace {

// The view the plain-frame reader fills; nothing when it leaves the frame to libtins.
std::optional<packet_view> plain_view(const std::vector<std::uint8_t>& bytes) {
    // The checksum is asked for here, so a comparison with the chain's view covers the verdict
    // too. The reader hands the size back as its return value, and it is stored in the view by
    // hand, as chain_view_of does with d.size.
    packet_view view;
    const std::optional<std::uint32_t> size = read_plain_frame(
        kEthernet, bytes.data(), static_cast<std::uint32_t>(bytes.size()), true, view);
    if (!size) {
        return std::nullopt;
    }
    view.size = *size;
    return view;
}

// The view the libtins adapter fills from the frame's decoded chain.
packet_view chain_view_of(const std::vector<std::uint8_t>& bytes) {
    // The tests call this only for frames plain_view has accepted, which is why a fixed 14-byte
    // Ethernet header can be skipped to reach the network bytes; a VLAN tag would move them. When
    // libtins yields no PDU the view stays as constructed, and the comparison with a filled plain
    // view is left to fail.
    const decoded_packet d =
        decode_link_layer(kEthernet, bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    packet_view view;
    if (d.pdu) {
        view_decoded(d, bytes.data() + 14, true, run_mode::fixed_driver, view);
        view.size = d.size;
    }
    return view;
}

Tins::EthernetII frame_with(const Tins::PDU& transport, const std::string& payload = "") {
    Tins::EthernetII frame = Tins::EthernetII("00:1b:21:3a:4f:02", "a4:5e:60:d1:00:01") /
                             Tins::IP("192.168.7.20", "10.1.2.3") / transport;
    if (!payload.empty()) frame /= Tins::RawPDU(payload);
    return frame;
}

// The order of the option calls fixes the offsets that frame_cases patches. Counted from the start
// of the TCP header, MSS is at 20 (4 bytes), SACK permitted at 24 (2), timestamp at 26 (10) and
// window scale at 36 (3). One byte of padding brings the header to 40 bytes. Adding or reordering
// an option here shifts the bytes those cases mean to change.
Tins::TCP syn_with_options() {
    Tins::TCP tcp(443, 51514);
    tcp.flags(Tins::TCP::SYN);
    tcp.window(64240);
    tcp.mss(1460);
    tcp.sack_permitted();
    tcp.timestamp(123456, 0);
    tcp.winscale(7);
    return tcp;
}

// Taken by value because serialize() is not const: it fills in length and checksum fields as it
// writes.
std::vector<std::uint8_t> serialized(Tins::EthernetII frame) {
    return frame.serialize();
}

// A frame's bytes with `changes` applied: offset and new byte.
std::vector<std::uint8_t> changed(std::vector<std::uint8_t> bytes,
                                  std::vector<std::pair<std::size_t, std::uint8_t>> changes) {
    // Nothing is recomputed after a change, so checksums keep the values they had for the old
    // bytes. An offset beyond the frame throws from at() instead of writing outside the vector.
    for (const auto& [at, value] : changes) bytes.at(at) = value;
    return bytes;
}

constexpr std::size_t kIp = 14;
// 14 bytes of Ethernet plus 20 of IPv4, so it holds only without a VLAN tag or IP options. The UDP
// cases use it as well, as the start of the UDP header.
constexpr std::size_t kTcp = 34;

struct FrameCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
    // letters, digits or underscores.
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool plain;  // read without libtins
};
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case fixes two things: the bytes, and whether the reader must take them or leave them to
// libtins. Moving a frame from one group to the other means changing its flag here. The store test
// reuses the same frames and ignores the flag.
std::vector<FrameCase> frame_cases() {
    const std::vector<std::uint8_t> syn = serialized(frame_with(syn_with_options()));
    Tins::TCP data_segment(80, 40000);
    data_segment.flags(Tins::TCP::ACK | Tins::TCP::PSH);
    const std::vector<std::uint8_t> data =
        serialized(frame_with(data_segment, "GET / HTTP/1.1\r\n"));
    // The datagram is 20 + 8 + 2 = 30 bytes by its IP total length. The nine 0xEE bytes lie after
    // it, so a reader that took the payload length from the frame size would count them.
    std::vector<std::uint8_t> padded = serialized(frame_with(Tins::UDP(53, 3000), "ab"));
    padded.resize(padded.size() + 9, 0xEE);
    // A single NOOP is padded to four bytes, giving a 24-byte IP header, so the transport header
    // no longer starts at kTcp.
    Tins::IP with_options("10.0.0.1", "10.0.0.2");
    with_options.add_option(Tins::IP::option(Tins::IP::NOOP));
    // The payload has 16 bytes, so the IP total length says 20 + 20 + 16 = 56; after the cut only
    // 53 bytes of the datagram remain.
    std::vector<std::uint8_t> cut = data;
    cut.resize(cut.size() - 3);
    // Some of the numbers worked out: 0x40 at kTcp + 4 turns the UDP length from 10 into 0x400A,
    // or 16394, and the frame still has to be read plainly. 0x20 at kIp + 6 sets the
    // more-fragments bit, and 1 at kIp + 7 is a fragment offset of 8 bytes. 0xF0 at kTcp + 12
    // claims a 60-byte TCP header where the segment has 36 bytes. The cases that change kIp + 1
    // and kIp + 8 leave the IP header checksum stale and are still expected to be plain.
    return {
        {"SynWithOptions", syn, true},
        {"SynWithWrongChecksum", changed(syn, {{kTcp + 16, 0x12}, {kTcp + 17, 0x34}}), true},
        {"DataSegmentOddLength", serialized(frame_with(data_segment, "abc")), true},
        {"DataSegment", data, true},
        {"ExpeditedForwarding", changed(data, {{kIp + 1, 0xB8}, {kIp + 8, 3}}), true},
        {"UnknownCodePoint", changed(data, {{kIp + 1, 0x04}, {kIp + 8, 255}}), true},
        {"UdpToDnsPort", serialized(frame_with(Tins::UDP(53, 3000), "\x12\x34\x01\x00")), true},
        {"UdpToDhcpPort", serialized(frame_with(Tins::UDP(67, 68), std::string(300, '\0'))), true},
        {"UdpWithoutPayload", serialized(frame_with(Tins::UDP(9, 9))), true},
        {"UdpPaddedPastItsDatagram", padded, true},
        {"UdpLengthFieldTooLarge", changed(padded, {{kTcp + 4, 0x40}}), true},
        {"MssOfThreeBytes",
         changed(syn, {{kTcp + 21, 3}, {kTcp + 23, 1}}),  // MSS length 3, then a NOP
         true},
        {"SackPermittedOfThreeBytes", changed(syn, {{kTcp + 25, 3}}), false},
        // The window scale option (at 36) becomes one of kind 30 without data, and a NOP.
        {"OptionWithoutData", changed(syn, {{kTcp + 36, 30}, {kTcp + 37, 2}, {kTcp + 38, 1}}),
         false},
        // The timestamp option (at 26) becomes a second MSS option.
        {"TwoMssOptions", changed(syn, {{kTcp + 26, 2}}), false},
        // An end of the list before the window scale option, which stays after it.
        {"EndOfOptionList", changed(syn, {{kTcp + 36, 0}}), false},
        {"OptionPastTheHeader", changed(syn, {{kTcp + 27, 40}}), false},
        {"IpOptions",
         serialized(Tins::EthernetII() / with_options / Tins::TCP(1, 2) / Tins::RawPDU("x")),
         false},
        {"MoreFragments", changed(data, {{kIp + 6, 0x20}}), false},
        {"FragmentOffset", changed(data, {{kIp + 7, 0x01}}), false},
        {"TotalLengthZero", changed(data, {{kIp + 2, 0}, {kIp + 3, 0}}), false},
        {"DatagramCutShort", cut, false},
        {"Icmp", serialized(Tins::EthernetII() / Tins::IP("1.1.1.1", "2.2.2.2") / Tins::ICMP()),
         false},
        {"Ipv6", serialized(Tins::EthernetII() / Tins::IPv6("::1", "::2") / Tins::TCP(1, 2)),
         false},
        {"Vlan",
         serialized(Tins::EthernetII() / Tins::Dot1Q(5) / Tins::IP("1.1.1.1", "2.2.2.2") /
                    Tins::TCP(1, 2)),
         false},
        {"TcpHeaderPastTheDatagram", changed(data, {{kTcp + 12, 0xF0}}), false},
    };
}

}  // namespace

class PlainFrames : public testing::TestWithParam<FrameCase> {};

// A frame read without libtins gives the view the libtins chain gives, field by field.
TEST_P(PlainFrames, ReadAsTheLibtinsChainReadsThem) {
    const FrameCase& c = GetParam();
    const std::optional<packet_view> plain = plain_view(c.bytes);
    // Checked in both directions: a reader that starts accepting a frame marked for libtins fails
    // here even if its view would be right.
    ASSERT_EQ(plain.has_value(), c.plain);
    if (plain) {
        EXPECT_EQ(*plain, chain_view_of(c.bytes));
        // Equality alone would also hold for two views that were both left unfilled, so the layers
        // are checked to have been recognised.
        EXPECT_EQ(plain->network, packet_view::network_kind::ipv4);
        EXPECT_NE(plain->transport, packet_view::transport_kind::none);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, PlainFrames, testing::ValuesIn(frame_cases()),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                             // Uses the case name in place of the default index, so a failure or a
                             // test filter names the frame.
                             return info.param.name;
                         });

TEST(PlainFrame, OtherLinkTypesAreLeftToLibtins) {
    const std::vector<std::uint8_t> bytes = serialized(frame_with(Tins::UDP(53, 3000), "q"));
    packet_view view;
    // Accepting the bytes as Ethernet first shows that the refusals below come from the link type
    // and not from the frame.
    EXPECT_TRUE(read_plain_frame(kEthernet, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                 false, view));
    for (int dlt : {0, 12, 101, 113, 276}) {
        packet_view other;
        EXPECT_FALSE(read_plain_frame(dlt, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                      false, other))
            << dlt;
    }
}

// The checksum is looked at only when asked for; the rest of the view is the same.
TEST(PlainFrame, ChecksumVerdictOnlyWhenAsked) {
    const std::vector<std::uint8_t> good = serialized(frame_with(syn_with_options()));
    // Only the two checksum bytes differ from the good frame, so any other difference in outcome
    // would come from the reader.
    const std::vector<std::uint8_t> bad = changed(good, {{kTcp + 16, 0x12}, {kTcp + 17, 0x34}});
    for (const auto& [bytes, verdict] :
         {std::pair{good, packet_view::checksum_verdict::correct},
          std::pair{bad, packet_view::checksum_verdict::incorrect}}) {
        packet_view asked;
        packet_view unasked;
        const auto n = static_cast<std::uint32_t>(bytes.size());
        ASSERT_TRUE(read_plain_frame(kEthernet, bytes.data(), n, true, asked));
        ASSERT_TRUE(read_plain_frame(kEthernet, bytes.data(), n, false, unasked));
        EXPECT_EQ(asked.checksum, verdict);
        EXPECT_EQ(unasked.checksum, packet_view::checksum_verdict::unchecked);
        // Levels the one field that is meant to differ, so that the whole-view comparison covers
        // the others.
        unasked.checksum = verdict;
        EXPECT_EQ(asked, unasked);
    }
}

// Random changes to the headers of plain frames: whatever is still read without libtins
// reads as libtins reads it.
TEST(PlainFrame, ChangedHeadersReadAsLibtinsReadsThem) {
    Tins::TCP ack(8080, 33000);
    ack.flags(Tins::TCP::ACK);
    ack.timestamp(99, 77);
    const std::vector<std::vector<std::uint8_t>> bases = {
        serialized(frame_with(syn_with_options())),
        serialized(frame_with(ack, "some payload, odd")),
        serialized(frame_with(Tins::UDP(123, 123), std::string(48, 'n'))),
    };
    // The seed is fixed and mt19937 gives the same sequence on every platform, so a failing round
    // number can be reproduced. Adding, removing or reordering a draw below changes every later
    // round.
    std::mt19937 random(12345);
    int read_plain = 0;
    for (int round = 0; round < 30000; ++round) {
        std::vector<std::uint8_t> bytes = bases[static_cast<std::size_t>(round) % bases.size()];
        // One to four changes a round. Offsets start at 12, the EtherType, so the MAC addresses
        // stay intact, and run to 73 at most, the last byte of a 40-byte TCP header starting at
        // 34. A draw may hit the same offset twice or write the value already there.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < changes; ++k) {
            // Mostly the IP and transport headers, the TCP options most of all.
            const std::size_t at = 12 + random() % std::min<std::size_t>(bytes.size() - 12, 62);
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        // About one frame in eight loses 0 to 19 bytes from its end. The shortest base is the
        // 74-byte SYN, so at least 55 bytes remain and the subtraction cannot wrap.
        if (random() % 8 == 0) bytes.resize(bytes.size() - random() % 20);
        const std::optional<packet_view> plain = plain_view(bytes);
        if (!plain) continue;
        ++read_plain;
        ASSERT_EQ(*plain, chain_view_of(bytes)) << "round " << round;
    }
    // The changes leave many frames plain: the comparison above is made.
    EXPECT_GT(read_plain, 3000);
}

// The store holds the same after a capture's records go through process_record, which
// reads plain frames itself, as after every one goes through its libtins chain.
TEST(PlainFrame, StoreIsTheSameAsThroughTheLibtinsChain) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const FrameCase& c : frame_cases()) frames.push_back(c.bytes);
    // Answers the SYN of frame_with(syn_with_options()): addresses, ports and MACs are swapped, so
    // the store sees both directions of one conversation, with a different MSS from each side.
    Tins::TCP reply(51514, 443);
    reply.flags(Tins::TCP::SYN | Tins::TCP::ACK);
    reply.mss(1400);
    Tins::EthernetII back = Tins::EthernetII("a4:5e:60:d1:00:01", "00:1b:21:3a:4f:02") /
                            Tins::IP("10.1.2.3", "192.168.7.20") / reply;
    frames.push_back(serialized(back));
    // One address at both ends, each end with its own MAC: the receiver's is the one kept.
    Tins::TCP loop(7000, 7001);
    loop.flags(Tins::TCP::SYN);
    frames.push_back(serialized(Tins::EthernetII("02:00:00:00:00:0b", "02:00:00:00:00:0a") /
                                Tins::IP("10.9.9.9", "10.9.9.9") / loop));
    TempDir dir;
    // Both settings of the processor's second argument are run, each with a fresh pair of
    // processors, so nothing carries over from one to the other.
    for (const bool tests : {false, true}) {
        pcap_processor plain("", tests ? "True" : "False");
        pcap_processor chain("", tests ? "True" : "False");
        const std::int64_t first = 1700000000000000;
        std::int64_t micros = first;
        // The records of three copies of the frames, the last copy cut short by the capture.
        std::vector<capture_record> records;
        for (int repeat = 0; repeat < 3; ++repeat) {
            for (const std::vector<std::uint8_t>& bytes : frames) {
                capture_record record;
                record.timestamp = std::chrono::microseconds(micros += 1000);
                // The record only points at the bytes. They belong to frames, which must outlive
                // records and stay unmodified from here on.
                record.data = bytes.data();
                record.caplen = static_cast<std::uint32_t>(bytes.size());
                // In the third copy the length on the wire is 100 more than what was captured: a
                // 74-byte frame is recorded as 174.
                record.len = record.caplen + (repeat == 2 ? 100 : 0);
                record.link_type = kEthernet;
                records.push_back(record);
            }
        }
        // Lines about segments libtins cannot write come alike, from the same frames.
        testing::internal::CaptureStdout();
        for (const capture_record& record : records) plain.process_record(record);
        // Ends this capture before the next one begins, since GoogleTest allows only one capture
        // of stdout at a time.
        const std::string plain_out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        for (const capture_record& record : records) {
            // The libtins path by hand, record by record in the same order as above. Every frame
            // must decode to a PDU, even the malformed ones. The size passed on is the wire length
            // when the capture cut the record, and otherwise the size the decoder found.
            const decoded_packet d =
                decode_link_layer(kEthernet, record.data, record.caplen, false);
            ASSERT_TRUE(d.pdu);
            chain.process_packets(*d.pdu, record.len > record.caplen ? record.len : d.size,
                                  record.timestamp, d.network_bytes);
        }
        const std::string chain_out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(plain_out, chain_out);
        // One interval closed over both, so that the interval table holds the test counts.
        for (pcap_processor* p : {&plain, &chain}) {
            // Both processors get identical bounds: 28 frames in three copies, 1000 microseconds
            // apart, make an interval of 84000 microseconds. It has to be added before the
            // databases are written below.
            p->stats.setTimestampFirstPacket(Tins::Timestamp(std::chrono::microseconds(first)));
            p->stats.setTimestampLastPacket(Tins::Timestamp(std::chrono::microseconds(micros)));
            p->stats.addIntervalStat(micros - first, std::chrono::microseconds(first),
                                     std::chrono::microseconds(micros));
        }
        EXPECT_EQ(plain.stats.getValidToSCount(), chain.stats.getValidToSCount());
        EXPECT_EQ(plain.stats.getInvalidToSCount(), chain.stats.getInvalidToSCount());
        EXPECT_EQ(plain.stats.getPayloadCount(), chain.stats.getPayloadCount());
        EXPECT_EQ(plain.stats.getCorrectTCPChecksumCount(),
                  chain.stats.getCorrectTCPChecksumCount());
        EXPECT_EQ(plain.stats.getIncorrectTCPChecksumCount(),
                  chain.stats.getIncorrectTCPChecksumCount());
        // Separate file names for each processor and each setting keep the four databases in the
        // shared directory from mixing.
        const std::string a = dir.file(tests ? "plain-tests.sqlite3" : "plain.sqlite3");
        const std::string b = dir.file(tests ? "chain-tests.sqlite3" : "chain.sqlite3");
        ASSERT_TRUE(plain.write_to_database(a));
        ASSERT_TRUE(chain.write_to_database(b));
        EXPECT_EQ(fixtures::dump_tables(a), fixtures::dump_tables(b));
        // The equalities above would also pass if both sides had counted nothing, so this shows
        // that the frames reach each counter.
        if (tests) {
            EXPECT_GT(plain.stats.getCorrectTCPChecksumCount(), 0);
            EXPECT_GT(plain.stats.getIncorrectTCPChecksumCount(), 0);
            EXPECT_GT(plain.stats.getPayloadCount(), 0);
            EXPECT_GT(plain.stats.getValidToSCount(), 0);
            EXPECT_GT(plain.stats.getInvalidToSCount(), 0);
        }
    }
}
