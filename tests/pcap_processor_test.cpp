/*
 * Runs pcap_processor over small captures and hand-made frames and checks the statistics it
 * gathers. Whole-file tests write a capture into a temporary directory, construct a processor on
 * its path, call run_pass and then read processor.stats and the printed text. Record tests feed
 * process_record and dissection tests feed process_packets through dissect, so neither needs a
 * file. Counts add up in a processor from packet to packet, so cases that need fresh counts build
 * a new one. A progress callback has to be set before run_pass, since two tests change the capture
 * from inside it.
 */
#include "pass/pcap_processor.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "pass/address_text_cache.h"

using fixtures::count_of;
using fixtures::PassRun;
using fixtures::run_pass;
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
    // Keys are microsecond times as decimal text. Comparing them as numbers keeps time order where
    // text order would not: as text "1000" sorts before "999". The values need 64 bits, hence
    // stoll.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::stoll(a) < std::stoll(b);
    });
    return keys;
}

// Gives each time the same small UDP frame, so that the schedule under test depends on nothing but
// the timestamps.
std::vector<fixtures::RawRecord> udp_records(const std::vector<microseconds>& times) {
    std::vector<fixtures::RawRecord> records;
    for (microseconds t : times) {
        records.push_back({fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize(), t});
    }
    return records;
}

}  // namespace

// --- Scheduling of interval closes ------------------------------------------------------

struct ScheduleCase {
    std::string name;
    std::vector<std::int64_t> offsets_us;  // packet offsets from a fixed start, file order
    std::vector<int> closing_packets;      // 1-based numbers of the packets that close one
    // Whether the pass is expected to print its message about an empty file.
    bool empty_message;
};
void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.name;
}

class CapturePass : public testing::TestWithParam<ScheduleCase> {};

// Writes one packet per offset, runs the pass, and compares the keys of the closed intervals with
// the times of the packets that should have closed them.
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
        // Packet numbers start at 1 and the vector at 0. An interval is keyed by the time of the
        // packet that closes it: for packets 1000 us apart, packet 2 gives the key
        // 1700000000001000.
        expected.push_back(std::to_string(times[n - 1].count()));
    }
    EXPECT_EQ(interval_keys(processor.stats), expected);
    EXPECT_EQ(processor.stats.getPacketCount(), static_cast<std::int64_t>(times.size()));
    EXPECT_EQ(run.out.find("ERROR: PCAP file is empty!") != std::string::npos, c.empty_message);
    // A search result of 0 means the output starts with this text, which is expected even of a
    // capture without packets.
    EXPECT_EQ(run.out.rfind("Loading pcap...\nempty loop: ", 0), 0u) << run.out;
    // front and back are undefined on an empty vector. First and last mean file order, not
    // earliest and latest: in PacketsBeforeTheFirst the first timestamp is the one at offset 5000,
    // although packet 2 lies at offset 0.
    if (!times.empty()) {
        EXPECT_EQ(to_microseconds(processor.stats.getTimestampFirstPacket()), times.front());
        EXPECT_EQ(to_microseconds(processor.stats.getTimestampLastPacket()), times.back());
    }
}

// Offsets 0, step, 2 * step and so on, so the span is (count - 1) * step: steps(12, 1000) ends at
// 11000. The step is 64 bits wide because the hundred-hour case multiplies 32727272727 by up to
// 11.
std::vector<std::int64_t> steps(int count, std::int64_t step) {
    std::vector<std::int64_t> v;
    for (int k = 0; k < count; ++k) {
        v.push_back(k * step);
    }
    return v;
}

// Both ends are included, so range(2, 12) holds eleven numbers; a start above the end gives an
// empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int k = from; k <= to; ++k) {
        v.push_back(k);
    }
    return v;
}

// The interval is a hundredth of the overview's span in whole microseconds: 11000 us gives 110,
// and 40 us gives 0, which turns closing off. A packet closes at most one interval however long
// the gap before it: packet 13 of PacketBeyondTheOverview comes 989000 us after packet 12 and
// still adds a single key.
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

// The rates are packets divided by the interval length in seconds, so a length squeezed into a
// signed 32-bit integer, which ends at 2147483647, would show up here as a wrong rate.
TEST(CapturePass, LongCaptureRatesUseTheFullIntervalLength) {
    TempDir dir;
    const std::string path = dir.file("long.pcap");
    // 12 packets over 110 hours: interval = 3.96e9 us, beyond the 32-bit range.
    std::vector<microseconds> times;
    for (int k = 0; k < 12; ++k) {
        // Packets are 36000 s apart, so twelve span 396000 s and a hundredth of that is 3960 s.
        // The braces make the product 64 bits wide.
        times.push_back(us(1600000000) + microseconds(std::int64_t{36000000000} * k));
    }
    fixtures::write_pcap(path, udp_records(times));
    pcap_processor processor(path, "False");
    run_pass(processor);
    const entry_ipStat& sender = processor.stats.ipStatistics().at("10.0.0.1");
    // Every interval holds one packet: 1 / 3960 s.
    EXPECT_FLOAT_EQ(sender.max_pkt_rate, 1e6f / 3960000000.0f);
    // Maximum and minimum agree because no interval holds more packets than another.
    EXPECT_FLOAT_EQ(sender.min_pkt_rate, 1e6f / 3960000000.0f);
}

// A missing file is no error to the pass: it returns without throwing, prints nothing and leaves
// the packet count at 0.
TEST(CapturePass, MissingFileLeavesTheStoreUntouchedAndPrintsNothing) {
    pcap_processor processor("/nonexistent/capture.pcap", "False");
    PassRun run = run_pass(processor);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(processor.stats.getPacketCount(), 0);
}

// Unlike a missing file, one that exists but is no capture makes collect_statistics throw
// capture_error, and the caller has to handle it.
TEST(CapturePass, UnreadableFileReachesTheCaller) {
    TempDir dir;
    const std::string path = dir.file("text.pcap");
    std::ofstream(path) << "this is not a capture\n";
    pcap_processor processor(path, "False");
    // Whatever is printed before the throw is captured to keep the test log readable. The capture
    // has to be ended afterwards, since GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_THROW(processor.collect_statistics(), capture_error);
    testing::internal::GetCapturedStdout();
}

// --- Captures that change while they are read ------------------------------------------

namespace {

void write_capture(const std::string& path, bool pcapng,
                   const std::vector<fixtures::RawRecord>& records) {
    if (pcapng) {
        fixtures::write_pcapng(path, records);
    } else {
        fixtures::write_pcap(path, records);
    }
}

// Records lie 10 ms apart, so 200 of them end 1.99 s after the start. The running number goes into
// ethernet_frame along with the size.
std::vector<fixtures::RawRecord> sized_records(int count, std::size_t size, microseconds start) {
    std::vector<fixtures::RawRecord> records;
    for (int k = 0; k < count; ++k) {
        records.push_back({fixtures::ethernet_frame(k, size), start + microseconds(10000) * k});
    }
    return records;
}

}  // namespace

// The parameter chooses the format: true for pcapng, false for classic pcap.
class CaptureChangingWhileRead : public testing::TestWithParam<bool> {};

// A capture still being written (tcpdump -w, a ring buffer) grows between the overview walk
// and the pass: the pass keeps to the records the overview measured.
TEST_P(CaptureChangingWhileRead, GrowingCaptureIsReadToTheEndTheOverviewSaw) {
    const bool pcapng = GetParam();
    TempDir dir;
    const std::string path = dir.file("growing");
    write_capture(path, pcapng, sized_records(200, 80, us(1700000000)));
    // Whole files of records written later, to append: a pcapng file may hold a second section.
    write_capture(dir.file("more"), pcapng, sized_records(200, 80, us(1700000100)));
    std::string more = fixtures::read_file(dir.file("more"));
    if (!pcapng) {
        // A classic pcap file has a single 24-byte header at its start, and a second one in the
        // middle would be read as a record. A pcapng section brings its own header block, so that
        // file is appended whole.
        more.erase(0, 24);  // the records without their file header
    }
    pcap_processor processor(path, "False");
    // The callback runs during the pass. Appending after the first record makes the file grow once
    // the overview has fixed the total, which therefore has to stay 200 in later calls too.
    processor.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 200u);
        if (done == 1) {
            std::ofstream(path, std::ios::binary | std::ios::app) << more;
        }
    };
    pcap_processor unchanged(dir.file("unchanged"), "False");
    // The copy has to be made before the other processor runs, because that run appends to the
    // original. Its pass then gives the intervals of the file before it grew. The processor can be
    // constructed before its file exists, since the path is needed when the pass starts.
    std::filesystem::copy_file(path, unchanged.filePath);
    run_pass(unchanged);
    const PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 200);
    EXPECT_FALSE(processor.endedEarly) << run.err;
    EXPECT_EQ(run.err, "");
    // The intervals of the capture as it was when the overview measured it.
    EXPECT_EQ(interval_keys(processor.stats), interval_keys(unchanged.stats));
    // Record 200 lies 199 steps after the start. Had an appended record been read, the last time
    // would be about 100 s later.
    EXPECT_EQ(to_microseconds(processor.stats.getTimestampLastPacket()),
              us(1700000000) + microseconds(10000) * 199);
}

// A capture cut short by another process while it is read (logrotate's copytruncate) ends
// with the early-end warning, its records before the cut counted, rather than with SIGBUS.
TEST_P(CaptureChangingWhileRead, CaptureCutShortDuringThePassEndsWithTheWarning) {
    const bool pcapng = GetParam();
    TempDir dir;
    const std::string path = dir.file("rotated");
    // Several read chunks long, so that the cut falls past what was read before it.
    write_capture(path, pcapng, sized_records(3000, 1000, us(1700000000)));
    // The cut has to fall inside a record, so that reading ends in an error and not at a regular
    // end of file. In classic pcap with 1000-byte frames, each record takes 1016 bytes and the
    // file 3048024; the cut at 1524345 then lies 321 bytes into record 1501.
    const off_t cut = static_cast<off_t>(std::filesystem::file_size(path) / 2 + 333);
    pcap_processor processor(path, "False");
    processor.progress = [&](std::uint64_t done, std::uint64_t) {
        if (done == 10) {
            // ASSERT_EQ returns from the function it stands in, here the callback, so a failed
            // truncate is reported but does not stop the pass.
            ASSERT_EQ(::truncate(path.c_str(), cut), 0);
        }
    };
    const PassRun run = run_pass(processor);
    // Reading the shortened file again on its own gives the reference: the pass, which began on
    // the whole file, must count the same records and report the same error text.
    const fixtures::Walk after =
        fixtures::walk(path, capture_reader::read_path::direct_when_simple);
    ASSERT_TRUE(after.ended_with_error);
    // These bounds show that the cut took effect: more records than had been read when the file
    // was truncated, yet fewer than were written.
    EXPECT_GT(after.records.size(), 10u);
    EXPECT_LT(after.records.size(), 3000u);
    EXPECT_EQ(processor.stats.getPacketCount(), static_cast<std::int64_t>(after.records.size()));
    EXPECT_TRUE(processor.endedEarly);
    EXPECT_EQ(processor.endedEarlyReason, after.error_text);
    EXPECT_NE(
        run.err.find("capture ends early after record " + std::to_string(after.records.size())),
        std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureChangingWhileRead, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Pcapng") : std::string("Pcap");
                         });

// --- Packet lookup and constructor -------------------------------------------------------

TEST(TimestampLookup, ReturnsTheMicrosecondAfterThePacketOrMinusOne) {
    TempDir dir;
    const std::string path = dir.file("l.pcap");
    fixtures::write_udp_series(path, 5, us(1700000000, 250), microseconds(1000));
    pcap_processor processor(path, "False");
    // Packet 1 lies at 1700000000.000250 s, and the lookup adds one microsecond. Packet 5 lies
    // four steps of 1000 us later, which gives 4250 in place of 250.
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
    // After 87 successful calls of next, current() is packet 87 counted from 1, the same numbering
    // as the lookup uses.
    for (int k = 0; k < 87; ++k) {
        ASSERT_TRUE(reader.next());
    }
    EXPECT_EQ(processor.get_timestamp_mu_sec(87),
              static_cast<long double>(reader.current().timestamp.count() + 1));
}

// The comparison is exact: other capitals, a trailing space or an empty text leave the conformance
// tests off without an error. The constructor does not need the named file to exist.
TEST(Processor, TestsSwitchIsOnOnlyForExactlyTrue) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"True", true}, {"true", false},  {"TRUE", false}, {"False", false},
        {"", false},    {"True ", false}, {"yes", false}};
    for (const auto& [text, expected] : cases) {
        pcap_processor processor("x.pcap", text);
        EXPECT_EQ(processor.stats.getDoTests(), expected) << '"' << text << '"';
    }
}

// The function answers whether the path exists, whatever its kind, so true does not mean that a
// capture can be read there.
TEST(Processor, FileExistsForFilesAndDirectories) {
    TempDir dir;
    EXPECT_TRUE(pcap_processor::file_exists(dir.path()));
    EXPECT_FALSE(pcap_processor::file_exists(dir.file("missing")));
    std::ofstream(dir.file("f")) << "x";
    EXPECT_TRUE(pcap_processor::file_exists(dir.file("f")));
}

// The export's verdict reaches the caller: a table that cannot be written (a view of its
// name is in the way) makes it false, the other tables still being written.
TEST(Processor, WriteToDatabaseReturnsTheExportsVerdict) {
    TempDir dir;
    const std::string capture = dir.file("c.pcap");
    fixtures::write_udp_series(capture, 3, us(1000), microseconds(1000));
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "free");
        const std::string db = dir.file(blocked ? "blocked.sqlite3" : "free.sqlite3");
        if (blocked) {
            SQLite::Database other(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            // SQLite keeps tables and views in one namespace, so this view prevents a table called
            // ip_mac. The connection closes at the end of the block, before the export opens the
            // same file.
            other.exec("CREATE VIEW ip_mac AS SELECT 1 AS ipAddress");
        }
        pcap_processor processor(capture, "False");
        run_pass(processor);
        testing::internal::CaptureStdout();
        const bool complete = processor.write_to_database(db);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(complete, !blocked) << out;
        SQLite::Database check(db, SQLite::OPEN_READONLY);
        // One row each for sender and receiver. The check holds in the blocked round too, which
        // shows that a failed table does not undo this one.
        EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM ip_statistics").getInt(), 2);
    }
}

// --- Records into views --------------------------------------------------------------------

struct RecordCase {
    // One record with its link type and what the view and the counters should hold afterwards. The
    // bytes come from a function, so that the frame is built when the test runs and not when the
    // parameters are registered.
    std::string name;
    std::function<std::vector<std::uint8_t>()> bytes;
    int dlt;
    std::uint32_t extra;  // bytes the capture cut off
    std::uint32_t size;   // as the record counts
    packet_view::no_ip_cause cause;
    // Whether the record should add one to undecodedPackets.
    bool undecoded;
};
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordView : public testing::TestWithParam<RecordCase> {};

// Every record reaches the view with its record fields and the size it counts, decoded or
// not, read plain or through libtins.
TEST_P(RecordView, HoldsTheRecordAndItsSize) {
    const RecordCase& c = GetParam();
    // The record keeps a bare pointer to these bytes, so the vector has to outlive the processing
    // and the reading of the view.
    const std::vector<std::uint8_t> bytes = c.bytes();
    capture_record record;
    record.timestamp = us(5);
    record.data = bytes.data();
    record.caplen = static_cast<std::uint32_t>(bytes.size());
    // The wire length is the captured length plus what was cut off. When extra is 0 the two are
    // equal and the view must not be marked as cut.
    record.len = record.caplen + c.extra;
    record.link_type = c.dlt;
    pcap_processor processor("x", "True");
    processor.process_record(record);
    const packet_view& v = processor.lastView();
    EXPECT_EQ(v.timestamp, us(5));
    EXPECT_EQ(v.captured_length, record.caplen);
    EXPECT_EQ(v.wire_length, record.len);
    EXPECT_EQ(v.cut, c.extra > 0);
    EXPECT_EQ(v.size, c.size);
    EXPECT_EQ(v.cause, c.cause);
    EXPECT_EQ(processor.undecodedPackets, c.undecoded ? 1u : 0u);
    // A record that could not be decoded still counts as a packet and adds its size to the sum.
    EXPECT_EQ(processor.stats.getPacketCount(), 1);
    EXPECT_EQ(processor.stats.getSumPacketSize(), c.size);
}

namespace {
// Headers alone take 14 + 20 + 8 = 42 bytes, and serialising pads the frame to 60, the size
// PlainWhole expects.
std::vector<std::uint8_t> small_udp() {
    return fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize();
}
// The 100 bytes of data bring the frame to 162, well above the Ethernet minimum, so no padding
// enters the expected size.
std::vector<std::uint8_t> ipv6_udp() {
    return (Tins::EthernetII() / Tins::IPv6("::2", "::1") / Tins::UDP(1, 2) /
            Tins::RawPDU(std::string(100, 'x')))
        .serialize();
}
// Under link type 101, raw IP, a record starts with the IP version in its upper four bits. Here
// that is 7, neither 4 nor 6, so the record cannot be decoded.
std::vector<std::uint8_t> not_ip() {
    return {0x70, 1, 2, 3, 4, 5, 6, 7};
}
}  // namespace

// Expected sizes are wire lengths, not captured ones: PlainCut has 60 bytes and lost 40, so it
// counts 100, and UndecodedCut counts 8 + 92 = 100 although nothing in it was decoded.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordView,
    testing::Values(
        RecordCase{"PlainWhole", small_udp, 1, 0, 60, packet_view::no_ip_cause::none, false},
        RecordCase{"PlainCut", small_udp, 1, 40, 100, packet_view::no_ip_cause::none, false},
        RecordCase{"ChainWhole", ipv6_udp, 1, 0, 14 + 40 + 8 + 100, packet_view::no_ip_cause::none,
                   false},
        RecordCase{"ChainCut", ipv6_udp, 1, 1000, 14 + 40 + 8 + 100 + 1000,
                   packet_view::no_ip_cause::none, false},
        RecordCase{"UndecodedWhole", not_ip, 101, 0, 8, packet_view::no_ip_cause::undecoded, true},
        RecordCase{"UndecodedCut", not_ip, 101, 92, 100, packet_view::no_ip_cause::undecoded,
                   true}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// --- Dissection ---------------------------------------------------------------------------

namespace {

template <class Map, class Key>
int count_at(const Map& m, const Key& key) {
    // Uses find, because the maps are const and a missing key should read as 0. An entry holding 0
    // and a missing entry therefore look alike.
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

// Dissects the frame as it would arrive from a capture: serialised, then parsed again.
template <class Frame>
void dissect(pcap_processor& processor, Frame& frame, microseconds ts = us(100)) {
    // Serialising fills in lengths, checksums and padding, which the object built by a test does
    // not have yet. It is not a const operation in libtins, so the frame is taken by plain
    // reference.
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
    // 0xB8 is binary 10111000: DSCP 46 in the upper six bits and ECN 0 in the lower two. The value
    // should count as valid.
    ip.tos(0xB8);
    return Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / ip / tcp;
}

}  // namespace

// One packet has to reach each distribution under the right host: TTL, ToS, protocol, window and
// MSS belong to the sender, while the ports are split into "out" for the sender and "in" for the
// receiver.
TEST(Dissection, Ipv4TcpSynWithMssFeedsEveryCounter) {
    pcap_processor processor("x", "True");
    Tins::EthernetII frame = syn_with_mss();
    dissect(processor, frame);
    statistics& s = processor.stats;
    const auto& ip = s.ipStatistics();
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(ip.at("10.0.0.1").pkts_sent, 1);
    EXPECT_EQ(ip.at("10.0.0.2").pkts_received, 1);
    // Kilobytes are 1024 bytes and count the padded frame, not the 58 bytes of headers.
    EXPECT_FLOAT_EQ(ip.at("10.0.0.1").kbytes_sent, 60 / 1024.0f);
    EXPECT_EQ(count_at(s.ttlDistribution(), ipAddress_ttl{"10.0.0.1", 57}), 1);
    EXPECT_EQ(count_at(s.tosDistribution(), ipAddress_tos{"10.0.0.1", 0xB8}), 1);
    // One packet counts under both its network and its transport protocol, so the counts of a host
    // add up to more than its packets.
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "IPv4"), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "10.0.0.1", "TCP"), 1);
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.1"), "00:00:00:00:00:01");
    EXPECT_EQ(s.ipMacMapping().at("10.0.0.2"), "00:00:00:00:00:02");
    EXPECT_EQ(count_at(s.winDistribution(), ipAddress_win{"10.0.0.1", 29200}), 1);
    EXPECT_EQ(count_at(s.mssDistribution(), ipAddress_mss{"10.0.0.1", 1460}), 1);
    EXPECT_EQ(count_at(s.ipPorts(), ipAddress_inOut_port{"10.0.0.1", "out", 1234}), 1);
    EXPECT_EQ(count_at(s.ipPorts(), ipAddress_inOut_port{"10.0.0.2", "in", 80}), 1);
    EXPECT_EQ(s.convStatistics().count("10.0.0.1", 1234, "10.0.0.2", 80), 1u);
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
    // A libtins address converts to an integer already in network byte order, so copying its
    // memory gives the four bytes as they stand in a packet, which is what the cache's index
    // function takes.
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
    // The second round meets the cache as the first one left it, with the slot already taken by
    // one of the two addresses.
    for (int k = 0; k < 2; ++k) {
        Tins::EthernetII frame = Tins::EthernetII() / Tins::IP(second, first) / Tins::UDP(53, 5353);
        dissect(processor, frame);
    }
    const auto& ip = processor.stats.ipStatistics();
    ASSERT_EQ(ip.size(), 2u);
    // Had one text overwritten the other, both roles would fall to one address, and the map would
    // not hold two hosts with two packets sent by one and received by the other.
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
    // The hop limit is IPv6's counterpart of the TTL and is counted in the same distribution.
    ip6.hop_limit(255);
    Tins::EthernetII frame = Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / ip6 / tcp;
    dissect(processor, frame);
    statistics& s = processor.stats;
    EXPECT_EQ(count_at(s.ttlDistribution(), ipAddress_ttl{"2001:db8::1", 255}), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "2001:db8::1", "IPv6"), 1);
    EXPECT_EQ(count_of(s.protocolDistribution(), "2001:db8::1", "TCP"), 1);
    EXPECT_TRUE(s.tosDistribution().empty());
    EXPECT_EQ(count_at(s.mssDistribution(), ipAddress_mss{"2001:db8::1", 1440}), 1);
    // Adding valid and invalid shows that the check did not run, which a zero in one of them could
    // not. The TCP checksum check is likewise skipped for IPv6, even with the tests switched on.
    EXPECT_EQ(s.getValidToSCount() + s.getInvalidToSCount(), 0);
    EXPECT_EQ(s.getCorrectTCPChecksumCount() + s.getIncorrectTCPChecksumCount(), 0);
    EXPECT_EQ(s.getPayloadCount(), 0);
}

TEST(Dissection, WindowIsCountedOnSynSegmentsOnly) {
    struct Case {
        std::uint16_t flags;
        bool counted;
    };
    // The SYN bit decides, so a SYN with ACK counts too.
    for (Case c : {Case{Tins::TCP::ACK, false}, Case{Tins::TCP::SYN | Tins::TCP::ACK, true},
                   Case{Tins::TCP::SYN, true}, Case{Tins::TCP::FIN | Tins::TCP::ACK, false}}) {
        pcap_processor processor("x", "False");
        Tins::EthernetII frame = fixtures::eth_tcp("10.0.0.1", 1000, "10.0.0.2", 80, c.flags);
        dissect(processor, frame);
        EXPECT_EQ(processor.stats.winDistribution().size(), c.counted ? 1u : 0u) << c.flags;
        EXPECT_TRUE(processor.stats.mssDistribution().empty());
        // The ports count whatever the flags are: one "out" entry for the sender and one "in"
        // entry for the receiver.
        EXPECT_EQ(processor.stats.ipPorts().size(), 2u);
    }
}

TEST(Dissection, MalformedMssOptionCountsLikeNoOption) {
    pcap_processor processor("x", "False");
    Tins::TCP tcp(80, 1000);
    tcp.flags(Tins::TCP::SYN);
    // An MSS value has two bytes; this option carries three, and libtins throws when asked to read
    // it as an MSS.
    tcp.add_option(
        Tins::TCP::option(Tins::TCP::MSS, 3, reinterpret_cast<const uint8_t*>("\x05\xb4\x00")));
    Tins::EthernetII frame = Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") / tcp;
    EXPECT_NO_THROW(dissect(processor, frame));
    EXPECT_TRUE(processor.stats.mssDistribution().empty());
    // The ports are still there, so a bad option costs the packet its MSS entry and nothing else.
    EXPECT_EQ(processor.stats.ipPorts().size(), 2u);
}

// Covers ARP, a bare Ethernet header, and IPv4 behind a VLAN tag. The last does contain IP, but in
// process_packets the tag hides it, so it yields no host and no protocol.
TEST(Dissection, FramesWithoutIpContributeOnlyTheirSize) {
    Tins::EthernetII arp = Tins::ARP::make_arp_request("10.0.0.2", "10.0.0.1", "00:00:00:00:00:01");
    Tins::EthernetII empty("00:00:00:00:00:02", "00:00:00:00:00:01");
    Tins::EthernetII vlan = Tins::EthernetII() / Tins::Dot1Q(7) / Tins::IP("10.0.0.2", "10.0.0.1") /
                            Tins::UDP(53, 5000);
    for (Tins::EthernetII* frame : {&arp, &empty, &vlan}) {
        pcap_processor processor("x", "True");
        dissect(processor, *frame);
        std::vector<std::uint8_t> bytes = frame->serialize();
        // The expected size is that of the frame parsed back from its bytes, the form in which
        // dissect hands it over, so padding is treated alike on both sides.
        EXPECT_EQ(processor.stats.getSumPacketSize(),
                  Tins::EthernetII(bytes.data(), static_cast<std::uint32_t>(bytes.size())).size());
        EXPECT_TRUE(processor.stats.ipStatistics().empty());
        EXPECT_TRUE(processor.stats.protocolDistribution().empty());
    }
}

// Linux cooked capture has no pair of Ethernet addresses. Both hosts still get an entry in the MAC
// mapping, with an empty text, and at() would throw if an entry were missing.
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

// ICMP has no ports, so neither the port counts nor the conversations get an entry, while its data
// counts as payload because the tests are on.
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

// Sends the same frame through two processors that differ only in the switch. Payload, ToS and
// checksum counts have to stay 0 in one of them, and the distributions and the size sum have to be
// equal.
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

// The reply has its addresses and ports swapped but belongs to the same conversation, which is
// found under the direction of its first packet.
TEST(Dissection, ConversationCollectsBothDirectionsWithDelays) {
    pcap_processor processor("x", "False");
    Tins::EthernetII ab = fixtures::eth_tcp("10.0.0.1", 1000, "10.0.0.2", 80);
    Tins::EthernetII ba = fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", 1000);
    dissect(processor, ab, us(10));
    dissect(processor, ba, us(10, 5000));
    dissect(processor, ab, us(10, 8000));
    const conversation_view convs = processor.stats.convStatistics();
    ASSERT_EQ(convs.size(), 1u);
    const conversation_row e = convs.at("10.0.0.1", 1000, "10.0.0.2", 80);
    EXPECT_EQ(e.pkts_count, 3);
    EXPECT_EQ(e.last_timestamp, us(10, 8000));
    // The row holds a pointer to its delays, so it is checked for null before it is followed.
    ASSERT_NE(e.delays, nullptr);
    // Three packets have two gaps between them, whatever their direction: 5000 us up to the reply
    // and 3000 us after it, 8000 together.
    EXPECT_EQ(e.delays->count(), 2u);
    EXPECT_EQ(e.delays->sum(), 8000);
    EXPECT_EQ(e.delays->min(), 3000);
    EXPECT_EQ(e.delays->max(), 5000);
}

// --- Captures cut short ------------------------------------------------------------------

namespace {

// An Ethernet/IPv4/TCP frame with 200 bytes of data whose checksum libtins computed.
std::vector<std::uint8_t> segment_frame() {
    // The frame has 14 + 20 + 20 + 200 = 254 bytes, of which the datagram takes 240. The cases
    // below change it from there.
    return fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK,
                             std::string(200, 'd'))
        .serialize();
}

// The total length sits in bytes 2 and 3 of the IPv4 header, behind 14 bytes of Ethernet, high
// byte first. The IPv4 header checksum is not updated, and the cases do not depend on it.
void set_total_length(std::vector<std::uint8_t>& frame, std::uint16_t total) {
    frame[14 + 2] = static_cast<std::uint8_t>(total >> 8);
    frame[14 + 3] = static_cast<std::uint8_t>(total);
}

}  // namespace

struct ChecksumCutCase {
    // The two numbers are the expected checksum counts. Both are 0 when the segment cannot be
    // checked.
    std::string name;
    std::function<fixtures::RawRecord()> record;
    int correct;
    int incorrect;
};
void PrintTo(const ChecksumCutCase& c, std::ostream* os) {
    *os << c.name;
}

class SegmentNotWhollyCaptured : public testing::TestWithParam<ChecksumCutCase> {};

// A segment whose datagram is not wholly captured cannot be checked: it counts neither way
// and prints nothing, while the rest of the packet counts as usual.
TEST_P(SegmentNotWhollyCaptured, IsNeitherCorrectNorIncorrect) {
    const ChecksumCutCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("c.pcap");
    fixtures::write_pcap(path, {c.record()});
    pcap_processor processor(path, "True");
    PassRun run = run_pass(processor);
    EXPECT_EQ(processor.stats.getCorrectTCPChecksumCount(), c.correct);
    EXPECT_EQ(processor.stats.getIncorrectTCPChecksumCount(), c.incorrect);
    EXPECT_EQ(run.out.find("Could not serialize"), std::string::npos) << run.out;
    // The missing bytes affect the checksum and not the headers, so the protocol is still counted.
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "TCP"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SegmentNotWhollyCaptured,
    testing::Values(
        ChecksumCutCase{"Whole",
                        [] {
                            return fixtures::RawRecord{segment_frame(), us(1)};
                        },
                        1, 0},
        ChecksumCutCase{"WholeWithWrongChecksum",
                        [] {
                            std::vector<std::uint8_t> frame = segment_frame();
                            // Bytes 16 and 17 of the TCP header hold its checksum; flipping the
                            // lowest bit makes it wrong while the data stays whole.
                            frame[14 + 20 + 17] ^= 1;
                            return fixtures::RawRecord{frame, us(1)};
                        },
                        0, 1},
        ChecksumCutCase{"CutBySnapshotLength",
                        [] {
                            std::vector<std::uint8_t> frame = segment_frame();
                            // The size has to be taken before the resize, because the record must
                            // state its 254 bytes on the wire next to the 64 captured. Those 64
                            // hold the 54 bytes of headers and 10 of the data.
                            const auto original = static_cast<std::uint32_t>(frame.size());
                            frame.resize(64);
                            return fixtures::RawRecord{frame, us(1), original};
                        },
                        0, 0},
        ChecksumCutCase{"TotalLengthPastTheRecord",
                        [] {
                            std::vector<std::uint8_t> frame = segment_frame();
                            // 254 - 14 + 1 = 241, one byte more than the record holds of the
                            // datagram. The record itself is not marked as cut, so the IPv4 length
                            // alone has to reveal it.
                            set_total_length(frame,
                                             static_cast<std::uint16_t>(frame.size() - 14 + 1));
                            return fixtures::RawRecord{frame, us(1)};
                        },
                        0, 0},
        // Segmentation offload writes 0 as the total length: the datagram counts as whole.
        ChecksumCutCase{"TotalLengthZero",
                        [] {
                            std::vector<std::uint8_t> frame = segment_frame();
                            set_total_length(frame, 0);
                            return fixtures::RawRecord{frame, us(1)};
                        },
                        1, 0}),
    [](const testing::TestParamInfo<ChecksumCutCase>& info) { return info.param.name; });

namespace {

// Per host: packets sent and received, kilobytes sent and received.
using HostTotals = std::map<std::string, std::tuple<long, long, float, float>>;

// The results of one pass that the whole and the shortened capture are compared by.
struct CutPass {
    HostTotals hosts;
    std::int64_t correct = 0;
    std::int64_t incorrect = 0;
    std::int64_t packets = 0;
};

CutPass pass_over(const std::string& path) {
    pcap_processor processor(path, "True");
    run_pass(processor);
    CutPass pass;
    for (const auto& [address, entry] : processor.stats.ipStatistics()) {
        // Copied out because the processor ends with this function. The order has to match
        // HostTotals, where sent and received have the same types and a swap would still compile.
        pass.hosts[address] = {entry.pkts_sent, entry.pkts_received, entry.kbytes_sent,
                               entry.kbytes_received};
    }
    pass.correct = processor.stats.getCorrectTCPChecksumCount();
    pass.incorrect = processor.stats.getIncorrectTCPChecksumCount();
    pass.packets = processor.stats.getPacketCount();
    return pass;
}

}  // namespace

// The sample capture as `editcap -s 64` cuts it, headers only: every host keeps its packet
// and kilobyte totals, and no segment counts as incorrect that was correct.
TEST(CaptureCutShort, HeadersOnlyCaptureGivesTheHostTotalsOfTheWhole) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/editcap")) << "wireshark-common is missing";
    TempDir dir;
    const std::string cut = dir.file("cut.pcap");
    // The format is named because newer editcap writes pcapng by default. Cutting keeps each
    // packet's original length in its record, and the comparison of kilobytes rests on that.
    const fixtures::CommandResult r =
        fixtures::run_command("/usr/bin/editcap -F pcap -s 64 '" SAMPLE_CAPTURE "' '" + cut + "'");
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const CutPass whole = pass_over(SAMPLE_CAPTURE);
    const CutPass headers = pass_over(cut);
    // An empty result would make the comparisons below hold without showing anything.
    ASSERT_FALSE(whole.hosts.empty());
    EXPECT_EQ(headers.packets, whole.packets);
    // The kilobytes are floats compared exactly. That works because both passes add the same wire
    // lengths in the same order, and it would fail if captured lengths were used.
    EXPECT_EQ(headers.hosts, whole.hosts);
    EXPECT_LE(headers.incorrect, whole.incorrect);
    EXPECT_LE(headers.correct, whole.correct);
    // Segments in frames of up to 64 bytes survive the cut whole and are still checked, so the
    // count may shrink but must not reach 0.
    EXPECT_GT(headers.correct, 0);
}
