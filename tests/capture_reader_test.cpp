#include "read/capture_reader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/time_span.h"
#include "fixtures.h"
#include "pass/pcap_processor.h"

using fixtures::count_of;
using fixtures::ethernet_frame;
using fixtures::PassRun;
using fixtures::run_pass;
using fixtures::TempDir;
using fixtures::us;
using fixtures::Walk;
using fixtures::walk;
using std::chrono::microseconds;

namespace {

// Gives one record per entry of `times`, in the order given. The frames are identical, so the
// records differ only in their timestamps.
std::vector<fixtures::RawRecord> udp_records(const std::vector<microseconds>& times) {
    std::vector<fixtures::RawRecord> records;
    for (microseconds t : times) {
        records.push_back({fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize(), t});
    }
    return records;
}

// A classic pcap file spelled out field by field, so that byte order, resolution, version,
// snapshot length and damage can be chosen freely.
struct ClassicRecord {
    // The initializers elsewhere list these fields by position, so a new field belongs at the end,
    // with a default.
    std::uint32_t seconds;
    std::uint32_t fraction;  // microseconds or nanoseconds, as the magic says
    std::vector<std::uint8_t> bytes;
    std::uint32_t len = 0;  // 0: the captured length
};

// The defaults describe a well-formed little-endian microsecond file of version 2.4 with no
// records, so a case sets only what it wants to be different.
struct ClassicFile {
    std::uint32_t magic = 0xa1b2c3d4;
    bool big_endian = false;
    std::uint16_t version_minor = 4;
    std::uint32_t snaplen = 65535;
    std::vector<ClassicRecord> records;
    std::size_t cut = 0;  // bytes taken off the end
};

// Builds the whole file in memory first, because the cut is counted from the end and may reach
// back over several records. An existing file at `path` is replaced.
void write_classic(const std::string& path, const ClassicFile& f) {
    std::string out;
    // Appends the low `size` bytes of `v` in the file's byte order. With size 4, 0xa1b2c3d4
    // becomes d4 c3 b2 a1 in a little-endian file and a1 b2 c3 d4 in a big-endian one.
    auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = f.big_endian ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    // The magic goes through the same byte order as the other fields, which is how a reader can
    // tell the order. The fields up to the link type make a file header of 24 bytes; each record
    // header below takes 16.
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
        // A length of 0 stands for "not cut", so a record with bytes cannot be given an original
        // length of 0 here.
        put(r.len != 0 ? r.len : caplen, 4);
        out.append(r.bytes.begin(), r.bytes.end());
    }
    // `cut` must not exceed the size of the file: the subtraction is unsigned and would wrap round
    // to a huge size.
    out.resize(out.size() - f.cut);
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before the caller opens the file.
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

// --- Reading captures as users have them ---------------------------------------------------

TEST(CaptureReader, RefusesUnsupportedLinkTypesNamingThem) {
    TempDir dir;
    const std::string path = dir.file("wpan.pcap");
    fixtures::write_pcap(path, {{{0x41, 0x88, 0x00, 0x21}, us(1)}}, 195);
    // Constructed outside the try block, so the test also requires that the refusal comes from
    // collect_statistics and not from the constructor.
    pcap_processor processor(path, "False");
    testing::internal::CaptureStdout();
    try {
        processor.collect_statistics();
        // Records the failure without leaving the test, so that the captured stdout is still
        // released below.
        ADD_FAILURE() << "no error";
    } catch (const capture_error& e) {
        EXPECT_NE(std::string(e.what()).find("195 (IEEE802_15_4"), std::string::npos) << e.what();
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
    // Only the pcapng count is compared with a literal; the equal packet size sums then tie the
    // classic file to it.
    EXPECT_EQ(b.stats.getPacketCount(), 3);
    EXPECT_EQ(a.stats.getSumPacketSize(), b.stats.getSumPacketSize());
    EXPECT_EQ(to_microseconds(b.stats.getTimestampLastPacket()), us(7));
}

TEST(CaptureReader, CaptureCutShortKeepsThePacketsReadAndWarns) {
    TempDir dir;
    const std::string path = dir.file("cut.pcap");
    fixtures::write_udp_series(path, 20, us(1000), microseconds(1000));
    // Ten bytes are fewer than one UDP frame holds, so only record 20 is damaged and 19 stay
    // whole.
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
    ClassicFile f;
    // The last record falls back to second 5 after the largest possible second, so the pass also
    // meets time running backwards by the full range.
    for (auto [sec, usec] :
         {std::pair<std::uint32_t, std::uint32_t>{2147483647, 0}, {4294967295, 1500000}, {5, 0}}) {
        f.records.push_back({sec, usec, frame});
    }
    write_classic(path, f);
    pcap_processor processor(path, "True");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 3);
}

// The seconds and the fraction of a classic record are unsigned whichever byte order the
// file was written in, and whichever way it is read: from 2038 to 2106, and a fraction of one
// second or more adds to the seconds (and counts as a bad timestamp), as capinfos reads them.
TEST(CaptureReader, ClassicTimestampsAreUnsignedInBothByteOrders) {
    struct Expected {
        std::int64_t micros;
        bool valid;
    };
    const std::vector<std::pair<ClassicRecord, Expected>> micro_cases = {
        {{0x7FFFFFFF, 999999, {}}, {2147483647999999, true}},
        {{0x80000000, 0, {}}, {2147483648000000, true}},  // 2038-01-19T03:14:08Z
        {{0xFFFFFFFF, 0, {}}, {4294967295000000, true}},  // 2106-02-07T06:28:15Z
        {{1418145370, 1000000, {}}, {1418145371000000, false}},
        {{1418145370, 0x80000000, {}}, {1418145370000000 + 2147483648, false}},
        {{0xFFFFFFFF, 0xFFFFFFFF, {}}, {4294967295000000 + 4294967295, false}}};
    const std::vector<std::pair<ClassicRecord, Expected>> nano_cases = {
        {{0x80000000, 999999999, {}}, {2147483648999999, true}},
        {{1418145370, 1000000000, {}}, {1418145371000000, false}},
        {{1418145370, 0x80000000, {}}, {1418145370000000 + 2147483, false}},
        {{0xFFFFFFFF, 0xFFFFFFFF, {}}, {4294967295000000 + 4294967, false}}};
    TempDir dir;
    for (const bool nano : {false, true}) {
        const auto& cases = nano ? nano_cases : micro_cases;
        for (const bool big_endian : {false, true}) {
            // Read by the reader itself and by libpcap.
            for (const bool through_libpcap : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << (nano ? "nanoseconds" : "microseconds")
                             << (big_endian ? ", big" : ", little") << "-endian, "
                             << (through_libpcap ? "libpcap" : "direct"));
                ClassicFile f;
                f.magic = nano ? 0xa1b23c4d : 0xa1b2c3d4;
                f.big_endian = big_endian;
                for (const auto& [record, expected] : cases) {
                    f.records.push_back({record.seconds, record.fraction, ethernet_frame(1, 60)});
                }
                const std::string path = dir.file("t.pcap");
                write_classic(path, f);
                capture_reader reader(path, through_libpcap
                                                ? capture_reader::read_path::libpcap_only
                                                : capture_reader::read_path::direct_when_simple);
                std::uint64_t bad = 0;
                for (const auto& [record, expected] : cases) {
                    ASSERT_TRUE(reader.next());
                    EXPECT_EQ(reader.current().timestamp.count(), expected.micros)
                        << record.seconds << "." << record.fraction;
                    EXPECT_EQ(reader.current().timestamp_valid, expected.valid);
                    bad += expected.valid ? 0 : 1;
                    // The header handed to a pcap writer keeps the stored fields.
                    EXPECT_EQ(static_cast<std::uint32_t>(reader.current().header->ts.tv_sec),
                              record.seconds);
                    EXPECT_EQ(static_cast<std::uint32_t>(reader.current().header->ts.tv_usec),
                              nano ? record.fraction / 1000 : record.fraction);
                }
                EXPECT_FALSE(reader.next());
                EXPECT_EQ(reader.bad_timestamps(), bad);
            }
        }
    }
}

// Timestamps past the year 9999 or before the year 0, as if_tsresol and if_tsoffset can
// make them, keep the nearest end of those years and count as bad; the negative offset of
// a capture before 1970 is a good one.
TEST(CaptureReader, PcapngTimestampsOutsideTheRangeCountAsBad) {
    TempDir dir;
    const std::string path = dir.file("far.pcapng");
    fixtures::PcapngFile f;
    f.interface(DLT_EN10MB, 65535, f.tsresol(0));  // whole seconds
    f.enhanced(0, 0xFFFFFFFFFFFFFFFFull, ethernet_frame(1));
    f.interface(DLT_EN10MB, 65535, f.tsoffset(INT64_MIN));
    f.enhanced(1, 0, ethernet_frame(2));
    f.interface(DLT_EN10MB, 65535, f.tsoffset(-100));
    f.enhanced(2, 5000000, ethernet_frame(3));
    f.interface(DLT_EN10MB, 65535, f.tsoffset(INT64_MAX));
    f.enhanced(3, 0xFFFFFFFFFFFFFFFFull, ethernet_frame(4));
    f.write(path);
    capture_reader reader(path);
    const std::vector<std::pair<std::int64_t, bool>> expected = {{time_span::kLastMicros, false},
                                                                 {time_span::kFirstMicros, false},
                                                                 {-95000000, true},
                                                                 {time_span::kLastMicros, false}};
    for (const auto& [micros, valid] : expected) {
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.current().timestamp.count(), micros);
        EXPECT_EQ(reader.current().timestamp_valid, valid);
    }
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.bad_timestamps(), 3u);
}

TEST(CaptureReader, ReadErrorBeforeTheFirstRecordIsReportedNotSilent) {
    TempDir dir;
    const std::string path = dir.file("first.pcap");
    fixtures::write_udp_series(path, 1, us(1000), microseconds(1000));
    // A record header has 16 bytes and only 10 are left, so not even the first record can be read.
    // The pass has to report both the empty result on stdout and the early end on stderr.
    std::filesystem::resize_file(path, 24 + 10);  // file header, then part of a record header
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_NE(run.out.find("ERROR: PCAP file is empty!"), std::string::npos);
    EXPECT_TRUE(processor.endedEarly);
    EXPECT_NE(run.err.find("ends early after record 0"), std::string::npos) << run.err;
}

// --- pcapng as Wireshark writes it ----------------------------------------------------------

namespace {

// The record count capinfos gives for a capture.
std::uint64_t capinfos_records(const std::string& path) {
    // With -M capinfos prints plain numbers. Without it a large count may be shortened with a
    // unit, and the parsing below would read only its leading digits.
    const fixtures::CommandResult r = fixtures::run_command("capinfos -M -c '" + path + "'");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::size_t at = r.out.find("Number of packets:");
    EXPECT_NE(at, std::string::npos) << r.out;
    // 18 is the length of "Number of packets:"; stoull skips the blanks after it and stops at the
    // end of the digits. EXPECT_NE does not leave the function, so a missing label has to be
    // handled here before `at` is used as an offset.
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 18));
}

// Returns void because ASSERT_EQ requires it. A failed assertion leaves only this helper: the
// calling test is marked as failed but carries on.
void run_or_fail(const std::string& command) {
    const fixtures::CommandResult r = fixtures::run_command(command);
    ASSERT_EQ(r.exit_status, 0) << command << ": " << r.err;
}

}  // namespace

// mergecap gives each input its own interface, so that one file holds Ethernet frames and
// raw IPv4 datagrams; libpcap stops at the second interface.
TEST(CaptureReader, PcapngOfEthernetAndRawIpCountsBoth) {
    TempDir dir;
    fixtures::write_pcap(dir.file("eth.pcap"), udp_records({us(10), us(30), us(50)}), DLT_EN10MB);
    // Tins takes the destination before the source, for addresses and ports alike, so these
    // datagrams come from 10.9.9.1. That is the address counted below.
    Tins::IP datagram = Tins::IP("10.9.9.2", "10.9.9.1") / Tins::UDP(53, 5000);
    fixtures::write_pcap(dir.file("raw.pcap"),
                         {{datagram.serialize(), us(20)}, {datagram.serialize(), us(40)}}, DLT_RAW);
    const std::string both = dir.file("both.pcapng");
    run_or_fail("mergecap -F pcapng -w '" + both + "' '" + dir.file("eth.pcap") + "' '" +
                dir.file("raw.pcap") + "'");
    // Checks the premise first: if libpcap could read the merged file to its end, the file would
    // not hold two link types and the counts below would prove nothing.
    capture_reader libpcap(both, capture_reader::read_path::libpcap_only);
    while (libpcap.next()) {
    }
    ASSERT_TRUE(libpcap.ended_with_error()) << "the file does not have two link types";

    pcap_processor processor(both, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 5);
    EXPECT_EQ(capinfos_records(both), 5u);
    EXPECT_EQ(processor.undecodedPackets, 0u);
    EXPECT_FALSE(processor.endedEarly) << run.err;
    const auto& protocols = processor.stats.protocolDistribution();
    // The two sources separate the interfaces: three Ethernet frames and two raw datagrams make
    // the five packets. A datagram decoded with the wrong link type would be missing from its
    // count.
    EXPECT_EQ(count_of(protocols, "10.0.0.1", "UDP"), 3);
    EXPECT_EQ(count_of(protocols, "10.9.9.1", "UDP"), 2);
    EXPECT_EQ(to_microseconds(processor.stats.getTimestampLastPacket()), us(50));
}

// A capture cut to 96 bytes merged with the whole one: two interfaces of one link type
// with different snapshot lengths. Every record counts, with its original length.
TEST(CaptureReader, PcapngOfTwoSnapshotLengthsCountsEveryRecord) {
    TempDir dir;
    std::vector<fixtures::RawRecord> records;
    for (int k = 0; k < 6; ++k) {
        // Payloads run from 300 to 800 bytes, so each frame is longer than the 96 bytes editcap
        // keeps, while the 42 bytes of Ethernet, IPv4 and UDP headers still fit and can be
        // decoded.
        records.push_back(
            {fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53, std::string(300 + 100 * k, 'x'))
                 .serialize(),
             us(100 + 2 * k)});
    }
    fixtures::write_pcap(dir.file("whole.pcap"), records);
    for (fixtures::RawRecord& r : records) {
        // One microsecond later than the whole copy, so that the merged file alternates between
        // the two interfaces record by record.
        r.timestamp += us(0, 1);
    }
    fixtures::write_pcap(dir.file("later.pcap"), records);
    run_or_fail("editcap -s 96 '" + dir.file("later.pcap") + "' '" + dir.file("cut.pcap") + "'");
    const std::string both = dir.file("both.pcapng");
    run_or_fail("mergecap -F pcapng -w '" + both + "' '" + dir.file("whole.pcap") + "' '" +
                dir.file("cut.pcap") + "'");

    pcap_processor processor(both, "False");
    PassRun run = run_pass(processor);
    // The count is compared with capinfos as an independent reader and then with the literal 12,
    // six records from each input.
    EXPECT_EQ(static_cast<std::uint64_t>(processor.stats.getPacketCount()), capinfos_records(both));
    EXPECT_EQ(processor.stats.getPacketCount(), 12);
    EXPECT_FALSE(processor.endedEarly) << run.err;
    const auto& protocols = processor.stats.protocolDistribution();
    EXPECT_EQ(count_of(protocols, "10.0.0.1", "UDP"), 12);
}

TEST(CaptureReader, PcapngDamagedBlockEndsTheWalkWithTheWarning) {
    TempDir dir;
    const std::string path = dir.file("damaged.pcapng");
    fixtures::PcapngFile f;
    f.interface(DLT_EN10MB, 65535);
    for (int k = 0; k < 4; ++k) {
        f.enhanced(0, 1700000000000000ull + k,
                   fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize());
    }
    f.block(0x0BAD, {1, 2, 3, 4}, 0, 20);  // its trailer disagrees with its header
    // A good record after the damaged block. It must not be reached, so the last timestamp stays
    // at microsecond 3 and never becomes 9.
    f.enhanced(0, 1700000000000009ull,
               fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize());
    f.write(path);
    pcap_processor processor(path, "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 4);
    EXPECT_TRUE(processor.endedEarly);
    EXPECT_NE(run.err.find("ends early after record 4"), std::string::npos) << run.err;
    EXPECT_EQ(to_microseconds(processor.stats.getTimestampLastPacket()), us(1700000000, 3));
}

// --- The mapped reader against libpcap ------------------------------------------------------

namespace {

// Timestamp fields libpcap reads differently by byte order and resolution: the sign bit,
// all bits set, fractions beyond one second.
std::vector<ClassicRecord> awkward_records() {
    // The third record holds 54 of 1500 original bytes, so the two lengths differ. The fraction
    // 1999999999 is nearly 2 seconds in a nanosecond file and nearly 2000 in a microsecond one.
    // The last frame must keep its 61 bytes, since a cut of 61 + 6 relies on them.
    return {{1700000000, 250, ethernet_frame(1, 60)},
            {0xFFFFFFFF, 0xFFFFFFFF, ethernet_frame(2, 1514)},
            {0x80000000, 0x80000000, ethernet_frame(3, 54), 1500},
            {5, 1999999999, ethernet_frame(4, 100)},
            {0x7FFFFFFF, 999, ethernet_frame(5, 61)}};
}

// The same magic number serves both byte orders, because write_classic turns the magic round
// together with the other fields.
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
    // Trims the frames to 80 bytes first, so that the record replaced below is the only one over
    // the limit, with 100 bytes against 80.
    for (ClassicRecord& r : f.records) {
        r.bytes.resize(std::min<std::size_t>(r.bytes.size(), 80));
    }
    f.records[3].bytes = ethernet_frame(9, 100);  // libpcap cuts it to the snapshot length
    return f;
}

// `cut` counts from the end of the last record, a 61-byte frame behind a 16-byte header. Cutting 5
// leaves 56 bytes of the frame; cutting 67 leaves 10 bytes of the header. Either way four records
// stay whole.
ClassicFile cut_short(std::size_t cut) {
    ClassicFile f = classic(0xa1b2c3d4, false);
    f.cut = cut;
    return f;
}

ClassicFile larger_than_a_read_chunk() {
    ClassicFile f;
    for (int k = 0; k < 3000; ++k) {
        // Seven records share a second while the fraction moves by 977 and wraps. Records 1023 and
        // 1024 both fall in second 146, with fractions 999471 and 448, so the timestamps are not
        // sorted. Frame sizes vary between 60 and 1514 bytes, which keeps record boundaries from
        // lining up with the chunks.
        f.records.push_back({static_cast<std::uint32_t>(1700000000 + k / 7),
                             static_cast<std::uint32_t>(k * 977 % 1000000),
                             ethernet_frame(k, 60 + static_cast<std::size_t>(k * 37 % 1455))});
    }
    return f;
}

// Records of up to the largest snapshot length taken as it is, between small ones, so that
// the buffer must keep a record's start while it reads the rest.
ClassicFile records_of_the_largest_snapshot_length() {
    ClassicFile f;
    f.snaplen = 262144;
    for (int k = 0; k < 12; ++k) {
        // Every third record has 60 bytes. The others shrink with k, from 261143 bytes at k = 1 to
        // 251133 at k = 11, so each large one has its own length and stays within the snapshot
        // length.
        const std::size_t size = k % 3 == 0 ? 60 : 262144 - static_cast<std::size_t>(k) * 1001;
        f.records.push_back(
            {static_cast<std::uint32_t>(1700000000 + k), 0, ethernet_frame(k, size)});
    }
    return f;
}

// The records of `f` as a pcapng file of one interface of its snapshot length, cut short by
// `cut` bytes.
void write_as_pcapng(const std::string& path, const ClassicFile& f, std::size_t cut = 0) {
    // Only the records and the snapshot length are taken over. Magic, byte order, version and
    // `f.cut` have no effect here; the cut comes from the parameter.
    fixtures::PcapngFile out;
    out.interface(1, f.snaplen);
    for (const ClassicRecord& r : f.records) {
        // The time is one count of microseconds, which needs 64 bits: 1700000000 seconds are
        // already 1.7e15. The remainder keeps a fraction of a second or more from spilling into
        // the seconds.
        out.enhanced(0, std::uint64_t{r.seconds} * 1000000 + r.fraction % 1000000, r.bytes, r.len);
    }
    out.write(path, cut);
}

}  // namespace

// One file and what reading it must give. `name` becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. direct_at_open without direct_at_end means
// that the reader began by itself and handed over to libpcap on the way.
struct ReaderCase {
    std::string name;
    std::function<void(const std::string&)> write;
    bool direct_at_open;  // the reader serves the first records itself
    bool direct_at_end;   // ... and all of them
    std::size_t records;
    bool ends_with_error;
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages; otherwise
// it would dump the bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class MappedReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(MappedReader, GivesWhatLibpcapGivesRecordForRecord) {
    const ReaderCase& c = GetParam();
    TempDir dir;
    // The name stays the same for the pcapng cases, so the format has to be told from the content.
    const std::string path = dir.file("c.pcap");
    c.write(path);
    const Walk expected = walk(path, capture_reader::read_path::libpcap_only);
    const Walk got = walk(path, capture_reader::read_path::direct_when_simple);

    // Makes sure that the reference walk really went through libpcap, as otherwise the reader
    // would be compared with itself.
    EXPECT_FALSE(expected.direct_at_open);
    EXPECT_EQ(got.direct_at_open, c.direct_at_open);
    EXPECT_EQ(got.direct_at_end, c.direct_at_end);
    // Pins libpcap's own result to fixed numbers. Without this, a file that came out empty by
    // mistake would give two equal empty walks and pass.
    EXPECT_EQ(expected.records.size(), c.records);
    EXPECT_EQ(expected.ended_with_error, c.ends_with_error) << expected.error_text;
    // From here on the two walks must agree in everything, down to the error text, even where the
    // reader changed over to libpcap halfway.
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.records_read, expected.records_read);
    EXPECT_EQ(got.ended_with_error, expected.ended_with_error);
    EXPECT_EQ(got.error_text, expected.error_text);
}

// The values that close each case are, in order: direct at open, direct at end, number of records,
// ends with an error.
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
                       // A complete header with nothing behind it is a valid empty capture: no
                       // records and no error, unlike a file that stops inside a record header.
                       ClassicFile f;
                       write_classic(p, f);
                   },
                   true, true, 0, false},
        // Records straddle the chunks the reader reads.
        ReaderCase{"LargerThanAReadChunk",
                   [](const std::string& p) { write_classic(p, larger_than_a_read_chunk()); }, true,
                   true, 3000, false},
        ReaderCase{"RecordsOfTheLargestSnapshotLength",
                   [](const std::string& p) {
                       write_classic(p, records_of_the_largest_snapshot_length());
                   },
                   true, true, 12, false},
        // Cut in the middle of a record many chunks into the file.
        ReaderCase{"LargeFileCutShort",
                   [](const std::string& p) {
                       ClassicFile f = larger_than_a_read_chunk();
                       // The last two records take 459 and 422 bytes with their headers. A cut of
                       // 700 removes the last one and 241 bytes of the one before, so 2998 of 3000
                       // remain whole.
                       f.cut = 700;
                       write_classic(p, f);
                   },
                   true, false, 2998, true},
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
                       // The frame has 60 bytes, so the captured length is larger than this 40.
                       // After the swap libpcap reads 40 bytes and looks for the next header 20
                       // bytes too early, which is why only one record is expected.
                       f.records[0].len = 40;
                       write_classic(p, f);
                   },
                   false, false, 1, true},
        ReaderCase{"Pcapng",
                   [](const std::string& p) {
                       fixtures::write_pcapng(p, udp_records({us(5), us(6), us(7)}));
                   },
                   true, true, 3, false},
        // Blocks straddle the chunks the reader reads, or are larger than one.
        ReaderCase{"PcapngLargerThanAReadChunk",
                   [](const std::string& p) { write_as_pcapng(p, larger_than_a_read_chunk()); },
                   true, true, 3000, false},
        ReaderCase{"PcapngBlocksOfTheLargestSnapshotLength",
                   [](const std::string& p) {
                       write_as_pcapng(p, records_of_the_largest_snapshot_length());
                   },
                   true, true, 12, false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Cut in a block many chunks into the file: the same records as libpcap's, then the
// early end (in words of its own: libpcap names the read that fell short).
TEST(MappedReader, PcapngCutShortFarIntoTheFileEndsAtLibpcapsRecord) {
    TempDir dir;
    const std::string path = dir.file("cut.pcapng");
    // As in the classic file, 700 bytes reach past the last record's block into the one before, so
    // 2998 records remain.
    write_as_pcapng(path, larger_than_a_read_chunk(), 700);
    const Walk expected = walk(path, capture_reader::read_path::libpcap_only);
    const Walk got = walk(path, capture_reader::read_path::direct_when_simple);
    // Unlike a classic file cut short, this one is read directly to the end. The error text is
    // therefore the reader's own, which keeps the case out of the table above, where both texts
    // must be equal.
    EXPECT_TRUE(got.direct_at_end);
    EXPECT_EQ(expected.records.size(), 2998u);
    EXPECT_EQ(got.records, expected.records);
    EXPECT_TRUE(expected.ended_with_error);
    EXPECT_TRUE(got.ended_with_error);
    EXPECT_NE(got.error_text.find("is cut short after"), std::string::npos) << got.error_text;
}

TEST(MappedReader, ReadsRecordsAppendedAfterItOpenedAsLibpcapDoes) {
    TempDir dir;
    const std::string path = dir.file("growing.pcap");
    ClassicFile f = classic(0xa1b2c3d4, false);
    write_classic(path, f);
    // Both readers must be open before the file grows; opened later, they would simply find a file
    // of six records.
    capture_reader libpcap(path, capture_reader::read_path::libpcap_only);
    capture_reader mapped(path);
    // If the reader had fallen back to libpcap at open, the comparison would say nothing about the
    // direct path.
    ASSERT_TRUE(mapped.direct());
    f.records.push_back({1800000000, 7, ethernet_frame(11, 70)});
    // `f` is otherwise unchanged, so the earlier bytes are written again with the same values and
    // the positions the open readers hold stay valid.
    write_classic(path, f);  // rewritten in place, one record longer
    std::vector<std::int64_t> a, b;
    while (libpcap.next()) {
        a.push_back(libpcap.current().timestamp.count());
    }
    while (mapped.next()) {
        b.push_back(mapped.current().timestamp.count());
    }
    // Five records from the first version and the appended one. Comparing `b` with `a` then shows
    // that the direct path did not stop at the size the file had when it was opened.
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(b, a);
    EXPECT_FALSE(mapped.ended_with_error());
}
