/*
 * Merges pairs of captures and checks the result record by record. A test writes its inputs into a
 * temporary directory through the fixtures and runs the merge, through either
 * pcap_processor::merge_pcaps or merge_captures. It then reads the output back with libpcap as
 * Stored values and compares them with what stored() derives from the same RawRecords. Both sides
 * therefore meet in one form: microseconds, captured length, full length and bytes. The later
 * groups check the name given to the output, that files already there survive, that a failed merge
 * leaves just its inputs, and the placement, mapping and record file options.
 */
#include "merge/merge.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode/link_layer.h"
#include "fixtures.h"
#include "pass/pcap_processor.h"
#include "read/capture_moment.h"

using fixtures::files_in;
using fixtures::RawRecord;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::us;

namespace {

// The second is 2023-11-14T22:13:20Z. The placement and overlap tests spell that time out in their
// expected strings, so changing the number means changing those as well.
constexpr std::int64_t kEpoch = 1700000000;  // a present-day second

// One record as libpcap reads it back.
struct Stored {
    // Microseconds since 1970, seconds and fraction in one number, so that two timestamps compare
    // with a single ==.
    std::int64_t micros;
    // Bytes kept in the file; len is the length the frame had on the wire, which is larger when
    // the capture cut it short.
    std::uint32_t caplen;
    std::uint32_t len;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Stored& o) const {
        return micros == o.micros && caplen == o.caplen && len == o.len && bytes == o.bytes;
    }
};

// GoogleTest prints values through this when a comparison fails; it gives the byte count instead
// of the bytes so that a mismatch stays readable.
std::ostream& operator<<(std::ostream& os, const Stored& s) {
    return os << "{ts " << s.micros << ", caplen " << s.caplen << ", len " << s.len << ", "
              << s.bytes.size() << " bytes}";
}

struct Capture {
    // Stays -1 when the file could not be opened, so a failed read cannot pass for Ethernet or raw
    // IP in a later check.
    int dlt = -1;
    std::vector<Stored> records;
};

// Reads a whole capture into memory. Problems are reported as test failures rather than thrown,
// and the caller still gets a value: an empty Capture if the file does not open, or the records
// read so far if reading stops on an error.
Capture read_capture(const std::string& path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    // Asking for microseconds makes libpcap scale the timestamps of files with another resolution,
    // which the arithmetic on tv_usec below relies on.
    pcap_t* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (p == nullptr) {
        // ADD_FAILURE notes the failure and goes on; the fatal macros return without a value and
        // do not compile in a function that returns one.
        ADD_FAILURE() << "cannot read " << path << ": " << errbuf;
        return {};
    }
    Capture capture;
    capture.dlt = pcap_datalink(p);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(p, &header, &data)) == 1) {
        // The bytes are copied because libpcap may reuse the buffer behind data on the next
        // pcap_next_ex call. Seconds are widened to 64 bits before the multiplication, since
        // 1700000000 * 1000000 does not fit in 32.
        capture.records.push_back(Stored{
            static_cast<std::int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec,
            header->caplen, header->len, std::vector<std::uint8_t>(data, data + header->caplen)});
    }
    // pcap_next_ex ends a file with PCAP_ERROR_BREAK and reports a damaged one with another
    // negative code, so this tells a clean end from a read error. It has to come before
    // pcap_close, because pcap_geterr reads its text from the handle.
    EXPECT_EQ(rc, PCAP_ERROR_BREAK) << path << ": " << pcap_geterr(p);
    pcap_close(p);
    return capture;
}

// Gives the form in which a written record should come back. An original_length of 0 means the
// frame was kept whole, so len equals the byte count; cut_record instead gives caplen 40 and len
// 1454.
Stored stored(const RawRecord& r) {
    const auto size = static_cast<std::uint32_t>(r.bytes.size());
    return Stored{r.timestamp.count(), size, r.original_length ? r.original_length : size, r.bytes};
}

// Formats a time as the 15 characters the merge puts into its file names, such as 8 digits, a dash
// and 6 digits. It uses local time, so the names expected here agree with the merge's under any
// time zone setting.
std::string moment_at(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// A UDP frame told apart from the others by its payload.
RawRecord udp_record(const std::string& tag, std::chrono::microseconds ts) {
    auto frame = fixtures::eth_udp("10.0.0.1", 4000, "10.0.0.2", 53, tag);
    return RawRecord{fixtures::bytes_of(frame), ts, 0};
}

// An Ethernet/IPv4/TCP frame whose TCP checksum is off by one.
RawRecord bad_checksum_record(std::chrono::microseconds ts) {
    auto frame = fixtures::eth_tcp("10.0.0.3", 1234, "10.0.0.4", 80, Tins::TCP::SYN, "x");
    std::vector<std::uint8_t> bytes = fixtures::bytes_of(frame);
    // The 14 bytes are the Ethernet header and the 20 an IPv4 header without options; the checksum
    // sits at bytes 16 and 17 of the TCP header. A merge that parsed and rebuilt the frame would
    // correct the value, and the byte comparison would show it.
    bytes[14 + 20 + 17] ^= 0x01;  // low byte of the TCP checksum
    return RawRecord{bytes, ts, 0};
}

// The first 40 bytes of a full-size frame, as a capture with a short snaplen stores it.
RawRecord cut_record(std::chrono::microseconds ts) {
    auto frame = fixtures::eth_tcp("10.0.0.5", 443, "10.0.0.6", 50000, Tins::TCP::ACK,
                                   std::string(1400, 'p'));
    std::vector<std::uint8_t> bytes = fixtures::bytes_of(frame);
    // Taken before the resize, as the length the frame had on the wire: 14 + 20 + 20 + 1400 =
    // 1454.
    const auto full = static_cast<std::uint32_t>(bytes.size());
    // Keeps the Ethernet and IPv4 headers and the first 6 bytes of the TCP header, so the record
    // ends in the middle of a header.
    bytes.resize(40);
    return RawRecord{bytes, ts, full};
}

// ---------------------------------------------------------------------------------------
// Order of the merged records.

struct OrderCase {
    const char* name;
    std::vector<std::int64_t> base_ms;  // timestamps, milliseconds after kEpoch
    std::vector<std::int64_t> attack_ms;
    // Tags are numbered in the order the records stand in their own file, not in time order.
    std::vector<std::string> expected;  // "b<k>" / "a<k>": k-th record of that side
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class MergeOrder : public ::testing::TestWithParam<OrderCase> {};

// Builds both inputs from the case's timestamps and remembers each record under its tag. The
// expected list is then spelled in tags and turned back into full records, so a swapped, lost or
// altered record shows up as a difference.
TEST_P(MergeOrder, InterleavesByTimeAttackFirstOnTies) {
    const OrderCase& c = GetParam();
    TempDir dir;
    std::map<std::string, RawRecord> by_tag;
    auto side = [&](const char* prefix, const std::vector<std::int64_t>& ms) {
        std::vector<RawRecord> records;
        for (std::size_t k = 0; k < ms.size(); ++k) {
            const std::string tag = prefix + std::to_string(k);
            // us() takes a second and an offset in microseconds, hence the factor of 1000 on the
            // milliseconds of the case.
            records.push_back(udp_record(tag, us(kEpoch, ms[k] * 1000)));
            by_tag[tag] = records.back();
        }
        return records;
    };
    fixtures::write_pcap(dir.file("base.pcap"), side("b", c.base_ms));
    fixtures::write_pcap(dir.file("attack.pcap"), side("a", c.attack_ms));

    pcap_processor processor(dir.file("base.pcap"), "False");
    const std::string out = processor.merge_pcaps(dir.file("attack.pcap"));

    std::vector<Stored> expected;
    for (const std::string& tag : c.expected) {
        // at() throws on a tag neither side produced, so a typing error in a case's expected list
        // ends the test instead of adding an empty record.
        expected.push_back(stored(by_tag.at(tag)));
    }
    const Capture merged = read_capture(out);
    // Holds for the empty cases too: even with no record to copy, the output has a file header
    // with the inputs' link type.
    EXPECT_EQ(merged.dlt, DLT_EN10MB);
    EXPECT_EQ(merged.records, expected);
}

// In Interleaved, a1 and b1 both lie at 3000 ms and the attack's goes first. In SideOrderKept the
// merge weighs the next record of each side: a0 at 2000 comes before b0 at 3000, then b0 and b1
// follow in file order although b1 is at 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeOrder,
    ::testing::Values(
        OrderCase{"Interleaved", {1000, 3000}, {2000, 3000}, {"b0", "a0", "a1", "b1"}},
        OrderCase{"AttackAllLater", {1000, 2000}, {5000, 6000}, {"b0", "b1", "a0", "a1"}},
        OrderCase{"AttackAllEarlier", {5000, 6000}, {1000, 2000}, {"a0", "a1", "b0", "b1"}},
        OrderCase{"EmptyAttack", {1000, 2000, 3000}, {}, {"b0", "b1", "b2"}},
        OrderCase{"EmptyBase", {}, {1000, 2000}, {"a0", "a1"}}, OrderCase{"BothEmpty", {}, {}, {}},
        // Within a side the file order stands, even when it is not time order.
        OrderCase{"SideOrderKept", {3000, 1000}, {2000}, {"a0", "b0", "b1"}},
        OrderCase{"MicrosecondApart", {1, 3}, {2}, {"b0", "a0", "b1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Records are copied as stored.

TEST(Merge, CopiesEveryRecordByteForByte) {
    TempDir dir;
    // The four records lie at 0.0001, 1.5, 2.999999 and 3 s after kEpoch and alternate between the
    // files, so the expected order is bad, v6, cut, junk. Each would change if the merge decoded
    // and rebuilt frames or lost the full length.
    const RawRecord bad = bad_checksum_record(us(kEpoch, 100));
    const RawRecord cut = cut_record(us(kEpoch + 2, 999999));
    auto v6_frame = fixtures::eth6_tcp("2001:db8::1", 1, "2001:db8::2", 2);
    const RawRecord v6{fixtures::bytes_of(v6_frame), us(kEpoch + 1, 500000), 0};
    const RawRecord junk{{0xde, 0xad, 0xbe, 0xef, 0x01}, us(kEpoch + 3), 0};  // no valid frame
    fixtures::write_pcap(dir.file("base.pcap"), {bad, cut});
    fixtures::write_pcap(dir.file("attack.pcap"), {v6, junk});
    // Taken before the merge, to show afterwards that the inputs were not altered.
    const std::string base_before = read_file(dir.file("base.pcap"));
    const std::string attack_before = read_file(dir.file("attack.pcap"));

    pcap_processor processor(dir.file("base.pcap"), "False");
    ::testing::internal::CaptureStdout();
    const std::string out = processor.merge_pcaps(dir.file("attack.pcap"));
    // The merge must print nothing to standard output. Fetching the captured text also ends the
    // redirection, so it has to follow the merge directly.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const Capture merged = read_capture(out);
    EXPECT_EQ(merged.dlt, DLT_EN10MB);
    EXPECT_EQ(merged.records,
              (std::vector<Stored>{stored(bad), stored(v6), stored(cut), stored(junk)}));
    EXPECT_EQ(read_file(dir.file("base.pcap")), base_before);
    EXPECT_EQ(read_file(dir.file("attack.pcap")), attack_before);
}

TEST(Merge, KeepsTheInputsLinkTypeAndReadsPcapng) {
    TempDir dir;
    Tins::IP packet = Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 4000);
    const std::vector<std::uint8_t> ip = fixtures::bytes_of(packet);
    const RawRecord b{ip, us(kEpoch, 10), 0};
    // Both records have the same bytes, so the timestamps alone tell them apart: the attack's, 5
    // us after kEpoch, must precede the base's at 10 us.
    const RawRecord a{ip, us(kEpoch, 5), 0};
    fixtures::write_pcapng(dir.file("base.pcapng"), {b}, DLT_RAW);
    fixtures::write_pcap(dir.file("attack.pcap"), {a}, DLT_RAW);

    pcap_processor processor(dir.file("base.pcapng"), "False");
    const std::string out = processor.merge_pcaps(dir.file("attack.pcap"));

    // The output is a pcap file whatever the base was, so .pcapng does not carry over into the
    // name.
    EXPECT_EQ(out.substr(out.size() - 5), ".pcap");
    const Capture merged = read_capture(out);
    EXPECT_EQ(merged.dlt, DLT_RAW);
    EXPECT_EQ(merged.records, (std::vector<Stored>{stored(a), stored(b)}));
}

// A later interface of a pcapng file may keep more than the first one's snapshot length;
// the merged file's header allows for it, so that its records are read back whole.
TEST(Merge, KeepsRecordsLongerThanTheFirstInterfaceKept) {
    TempDir dir;
    const RawRecord cut{udp_record("c", us(kEpoch, 1)).bytes, us(kEpoch, 1), 400};
    // With its headers this frame has 14 + 20 + 8 + 1200 = 1242 bytes, far over the 96 of the
    // first interface.
    RawRecord whole = udp_record(std::string(1200, 'w'), us(kEpoch, 2));
    fixtures::PcapngFile f;
    f.interface(DLT_EN10MB, 96);
    // In pcapng a snapshot length of 0 means no limit, so this interface may hold the long record.
    f.interface(DLT_EN10MB, 0);
    // The 400 repeats the full length given to the cut record above, so that stored(cut) matches
    // what is read back.
    f.enhanced(0, static_cast<std::uint64_t>(cut.timestamp.count()), cut.bytes, 400);
    f.enhanced(1, static_cast<std::uint64_t>(whole.timestamp.count()), whole.bytes);
    f.write(dir.file("base.pcapng"));
    const RawRecord a = udp_record("a", us(kEpoch, 3));
    fixtures::PcapngFile attack;
    attack.interface(DLT_EN10MB, 96);
    attack.enhanced(0, static_cast<std::uint64_t>(a.timestamp.count()), a.bytes);
    attack.write(dir.file("attack.pcapng"));

    pcap_processor processor(dir.file("base.pcapng"), "False");
    const Capture merged = read_capture(processor.merge_pcaps(dir.file("attack.pcapng")));
    EXPECT_EQ(merged.records, (std::vector<Stored>{stored(cut), stored(whole), stored(a)}));
}

// Checks the merge against an independent tool. Ties are avoided because the rule of putting the
// attack first is this merge's own, and mergecap need not order equal timestamps the same way.
TEST(Merge, MatchesMergecapWithoutTies) {
    if (!std::filesystem::exists("/usr/bin/mergecap")) {
        GTEST_SKIP() << "mergecap is not installed";
    }
    TempDir dir;
    std::vector<RawRecord> base, attack;
    for (int k = 0; k < 20; ++k) {
        // In round k the base record lies at k seconds plus k ms and the attack's 500 us later, so
        // the two sides alternate and no two timestamps are equal.
        base.push_back(udp_record("b" + std::to_string(k), us(kEpoch + k, 1000 * k)));
        attack.push_back(udp_record("a" + std::to_string(k), us(kEpoch + k, 1000 * k + 500)));
    }
    // One odd record more on each side, the attack's at 29 s and the base's at 30 s, which brings
    // the total to 21 + 21 = 42.
    base.push_back(bad_checksum_record(us(kEpoch + 30)));
    attack.push_back(cut_record(us(kEpoch + 29)));
    fixtures::write_pcap(dir.file("base.pcap"), base);
    fixtures::write_pcap(dir.file("attack.pcap"), attack);

    pcap_processor processor(dir.file("base.pcap"), "False");
    const std::string out = processor.merge_pcaps(dir.file("attack.pcap"));
    const auto result = fixtures::run_command(
        "/usr/bin/mergecap -F pcap -w '" + dir.file("reference.pcap") + "' '" +
        dir.file("base.pcap") + "' '" + dir.file("attack.pcap") + "'");
    // Fatal, because without the reference file the comparisons below would say nothing about the
    // merge.
    ASSERT_EQ(result.exit_status, 0) << result.err;

    const Capture ours = read_capture(out);
    const Capture reference = read_capture(dir.file("reference.pcap"));
    EXPECT_EQ(ours.dlt, reference.dlt);
    EXPECT_EQ(ours.records.size(), 42u);
    EXPECT_EQ(ours.records, reference.records);
}

// ---------------------------------------------------------------------------------------
// Name of the merged file.

struct NameCase {
    const char* name;
    const char* base;      // relative to the test directory
    const char* expected;  // the same, "@" standing for the moment
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.base;
}

class MergeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MergeName, ReplacesTheExtensionOfTheFileName) {
    const NameCase& c = GetParam();
    TempDir dir;
    // A directory with a dot in its name, to show that the extension is looked for in the file
    // name alone. It must exist before the captures are written into it.
    std::filesystem::create_directories(dir.file("cap.d"));
    fixtures::write_pcap(dir.file(c.base), {udp_record("b", us(kEpoch))});
    fixtures::write_pcap(dir.file("cap.d/attack.pcap"), {udp_record("a", us(kEpoch + 1))});

    pcap_processor processor(dir.file(c.base), "False");
    // Read just before and just after the merge, so the moment in the name must lie between the
    // two. The text has fixed width with the largest unit first, so comparing strings compares
    // times.
    const std::string before = moment_at(std::time(nullptr));
    const std::string out = processor.merge_pcaps(dir.file("cap.d/attack.pcap"));
    const std::string after = moment_at(std::time(nullptr));

    const std::string expected = dir.file(c.expected);
    const std::size_t at = expected.find('@');
    // The moment has 15 characters and replaces the single @, hence 14 more. The check is fatal
    // because the substr calls below count on this length. For base_@.pcap the moment starts where
    // the @ stands and .pcap follows 15 characters later.
    ASSERT_EQ(out.size(), expected.size() + 14) << out;
    // The part before the moment includes the directory, so this also shows that the output lands
    // beside the base and not beside the attack.
    EXPECT_EQ(out.substr(0, at), expected.substr(0, at));
    EXPECT_EQ(out.substr(at + 15), expected.substr(at + 1));
    const std::string moment = out.substr(at, 15);
    EXPECT_TRUE(std::regex_match(moment, std::regex(R"(\d{8}-\d{6})"))) << moment;
    EXPECT_LE(before, moment);
    EXPECT_GE(after, moment);
    EXPECT_EQ(read_capture(out).records.size(), 2u);
}

// Just the last extension goes: base.tar.gz becomes base.tar_@.pcap. A leading dot does not start
// an extension, so .hidden keeps its full name, and the dot in cap.d does not count for a base
// without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeName,
    ::testing::Values(NameCase{"Extension", "base.pcap", "base_@.pcap"},
                      NameCase{"NoExtension", "base", "base_@.pcap"},
                      NameCase{"DottedDirectory", "cap.d/base", "cap.d/base_@.pcap"},
                      NameCase{"DottedDirectoryAndExtension", "cap.d/base.cap",
                               "cap.d/base_@.pcap"},
                      NameCase{"LastDotOnly", "base.tar.gz", "base.tar_@.pcap"},
                      NameCase{"LongExtension", "base.averyveryverylongextension", "base_@.pcap"},
                      NameCase{"HiddenFile", "cap.d/.hidden", "cap.d/.hidden_@.pcap"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Existing files are never replaced.

class MergeCollision : public ::testing::Test {
  protected:
    void SetUp() override {
        // The attack's record lies between the base's two, so a complete merge has three records;
        // the tests below use that count to recognise a whole file.
        fixtures::write_pcap(dir.file("base.pcap"),
                             {udp_record("b0", us(kEpoch)), udp_record("b1", us(kEpoch + 2))});
        fixtures::write_pcap(dir.file("attack.pcap"), {udp_record("a0", us(kEpoch + 1))});
    }
    // Builds a new processor for each call, so repeated and concurrent merges have just the files
    // in common.
    std::string merge() {
        pcap_processor processor(dir.file("base.pcap"), "False");
        return processor.merge_pcaps(dir.file("attack.pcap"));
    }
    // GoogleTest creates a new fixture object for each test, so each starts with a directory of
    // its own.
    TempDir dir;
};

TEST_F(MergeCollision, TwoMergesInOneSecondKeepBothFiles) {
    const std::string first = merge();
    // If the clock moves on between the two calls the names differ by their moment, otherwise by a
    // counter; the checks hold in both cases.
    const std::string second = merge();
    EXPECT_NE(first, second);
    EXPECT_EQ(read_capture(first).records.size(), 3u);
    EXPECT_EQ(read_capture(second).records, read_capture(first).records);
}

TEST_F(MergeCollision, TakenNameGetsACounter) {
    // Occupy the plain names of this second and the next few, in case the clock ticks.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (int k = 0; k < 3; ++k) {
        taken.push_back(dir.file("base_" + moment_at(now + k) + ".pcap"));
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the merge looks for a free name.
        std::ofstream(taken.back()) << "keep me";
        // Cutting 5 characters removes .pcap. With the plain name and the -2 name both taken, the
        // first free one is -3, so the merge has to try more than one counter.
        std::ofstream(taken.back().substr(0, taken.back().size() - 5) + "-2.pcap") << "me too";
    }

    const std::string out = merge();

    EXPECT_TRUE(std::regex_match(out, std::regex(".*/base_\\d{8}-\\d{6}-3\\.pcap"))) << out;
    EXPECT_EQ(read_capture(out).records.size(), 3u);
    for (const std::string& path : taken) {
        EXPECT_EQ(read_file(path), "keep me");
        EXPECT_EQ(read_file(path.substr(0, path.size() - 5) + "-2.pcap"), "me too");
    }
}

TEST_F(MergeCollision, ConcurrentMergesWriteDistinctFiles) {
    constexpr int kMerges = 8;
    // Sized up front: each thread then writes its own element and the vector never reallocates, so
    // no lock is needed. The threads are joined before the names are read.
    std::vector<std::string> outs(kMerges);
    std::vector<std::thread> threads;
    for (int k = 0; k < kMerges; ++k) {
        threads.emplace_back([this, &outs, k] { outs[k] = merge(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::sort(outs.begin(), outs.end());
    // std::unique finds just neighbouring duplicates, which is why the names are sorted first. It
    // returns the end iterator when no two names are equal.
    EXPECT_EQ(std::unique(outs.begin(), outs.end()), outs.end());
    for (const std::string& out : outs) {
        // Three records in each file show that no two merges wrote into the same one.
        EXPECT_EQ(read_capture(out).records.size(), 3u) << out;
    }
}

// ---------------------------------------------------------------------------------------
// Failures leave no output behind.

TEST(MergeFailure, MixedLinkTypesAreRefused) {
    TempDir dir;
    fixtures::write_pcap(dir.file("base.pcap"), {udp_record("b", us(kEpoch))}, DLT_EN10MB);
    // Two bytes are no complete IP packet; the refusal depends on the link type of the file, not
    // on what the record holds.
    fixtures::write_pcap(dir.file("attack.pcap"), {RawRecord{{0x45, 0}, us(kEpoch), 0}}, DLT_RAW);
    pcap_processor processor(dir.file("base.pcap"), "False");
    try {
        processor.merge_pcaps(dir.file("attack.pcap"));
        FAIL() << "merged captures of different link types";
    } catch (const capture_error& e) {
        // The message has to name both files and both link types, so that a user can tell which
        // capture does not fit.
        const std::string what = e.what();
        EXPECT_NE(what.find(dir.file("base.pcap")), std::string::npos) << what;
        EXPECT_NE(what.find(dir.file("attack.pcap")), std::string::npos) << what;
        EXPECT_NE(what.find(describe_link_type(DLT_EN10MB)), std::string::npos) << what;
        EXPECT_NE(what.find(describe_link_type(DLT_RAW)), std::string::npos) << what;
    }
    // The directory holds the two inputs and nothing else, so no partial or empty output was left.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"attack.pcap", "base.pcap"}));
}

// A pcap file has one link type for all its records: a pcapng file whose interfaces have
// several cannot be merged, whichever side it is on.
TEST(MergeFailure, PcapngOfSeveralLinkTypesIsRefused) {
    TempDir dir;
    fixtures::write_pcap(dir.file("eth.pcap"), {udp_record("e", us(kEpoch, 5))}, DLT_EN10MB);
    fixtures::PcapngFile mixed;
    mixed.interface(DLT_EN10MB, 65535);
    // 101 is the number capture files use for raw IP. libpcap reports it as DLT_RAW, whose own
    // value differs, and the expected message is built from the latter.
    mixed.interface(101, 65535);  // raw IP
    // By time this record comes first at 1 us, the one of eth.pcap follows at 5 us and the raw IP
    // record is last at 9 us. The conflict thus sits at the very end, and the merge must still
    // refuse and leave no file.
    mixed.enhanced(0, static_cast<std::uint64_t>(us(kEpoch, 1).count()),
                   udp_record("m", us(kEpoch)).bytes);
    Tins::IP ip = Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 4000);
    mixed.enhanced(1, static_cast<std::uint64_t>(us(kEpoch, 9).count()), fixtures::bytes_of(ip));
    mixed.write(dir.file("mixed.pcapng"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mixed.pcapng", "eth.pcap"},
        {"eth.pcap", "mixed.pcapng"},
    };
    for (const auto& [base, attack] : cases) {
        SCOPED_TRACE(base + " + " + attack);
        pcap_processor processor(dir.file(base), "False");
        try {
            processor.merge_pcaps(dir.file(attack));
            // Not fatal, so that the other order of the two files is still tried.
            ADD_FAILURE() << "merged records of several link types into one pcap file";
        } catch (const capture_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(dir.file("mixed.pcapng")), std::string::npos) << what;
            EXPECT_NE(what.find(describe_link_type(DLT_RAW)), std::string::npos) << what;
        }
        // Checked within the loop, so a leftover is blamed on the pair that made it.
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"eth.pcap", "mixed.pcapng"}));
    }
}

TEST(MergeFailure, UnreadableInputReachesTheCaller) {
    TempDir dir;
    fixtures::write_pcap(dir.file("good.pcap"), {udp_record("g", us(kEpoch))});
    std::ofstream(dir.file("text.pcap")) << "not a capture at all, just some words\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.pcap", "good.pcap"},
        {"good.pcap", "missing.pcap"},
        {"text.pcap", "good.pcap"},
        {"good.pcap", "text.pcap"},
    };
    for (const auto& [base, attack] : cases) {
        SCOPED_TRACE(base + " + " + attack);
        // Stands outside EXPECT_THROW: constructing the processor on a missing or unreadable base
        // must not throw, and the error has to come from merge_pcaps.
        pcap_processor processor(dir.file(base), "False");
        EXPECT_THROW(processor.merge_pcaps(dir.file(attack)), capture_error);
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"good.pcap", "text.pcap"}));
    }
}

TEST(MergeFailure, ReadErrorRemovesThePartialOutput) {
    TempDir dir;
    // By time the order is g0, c0, c1, g1, and c1 is the damaged record. Records from both files
    // are readable before the error is met, and one would still follow it.
    fixtures::write_pcap(dir.file("good.pcap"),
                         {udp_record("g0", us(kEpoch)), udp_record("g1", us(kEpoch + 5))});
    fixtures::write_pcap(dir.file("cut.pcap"),
                         {udp_record("c0", us(kEpoch + 1)), udp_record("c1", us(kEpoch + 2))});
    // Cut the last record short, as an interrupted capture leaves it.
    std::filesystem::resize_file(dir.file("cut.pcap"),
                                 std::filesystem::file_size(dir.file("cut.pcap")) - 10);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cut.pcap", "good.pcap"},
        {"good.pcap", "cut.pcap"},
    };
    for (const auto& [base, attack] : cases) {
        SCOPED_TRACE(base + " + " + attack);
        pcap_processor processor(dir.file(base), "False");
        try {
            processor.merge_pcaps(dir.file(attack));
            ADD_FAILURE() << "a cut capture merged as if complete";
        } catch (const capture_error& e) {
            // The damaged file must be the one named, whichever side it is on.
            EXPECT_NE(std::string(e.what()).find(dir.file("cut.pcap")), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"cut.pcap", "good.pcap"}));
    }
}

// ---------------------------------------------------------------------------------------
// Placement, mapping and the record file.

namespace placed {

struct Written {
    std::string tag;      // "b<k>" / "a<k>"
    // The position expected after the attack has been moved, so for attack records it differs from
    // the time in their input file.
    std::int64_t micros;  // after kEpoch
};

struct PlaceCase {
    const char* name;
    // The text handed to capture_moment::parse: an offset from the base's start, an absolute time
    // or a share of the base's duration.
    const char* at;
    std::vector<Written> expected;
    // The exact content expected: one line for each run of neighbouring records with the same
    // label, numbered from 1 in the merged file, both ends included.
    const char* labels;  // the record file
};
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

// The two-letter tag a record was built with: the payload after the Ethernet, IP and UDP
// headers (the frame is padded past it).
std::string tag_of(const Stored& s) {
    // 42 is 14 for Ethernet, 20 for IPv4 without options and 8 for UDP. Two bytes are read, so the
    // tags used with it must have exactly two characters, and the record at least 44 bytes.
    return std::string(s.bytes.begin() + 42, s.bytes.begin() + 44);
}

class MergePlacement : public ::testing::TestWithParam<PlaceCase> {};

// Base records 0, 1 and 3 s after kEpoch; the attack's two, 0.5 s apart, recorded a day
// before.
TEST_P(MergePlacement, MovesEveryAttackRecordByOneOffset) {
    // The attack's first record goes to the asked moment and the others move by the same amount.
    // For +1 the shift is 86401 s: a0 lands at 1 s and a1, recorded half a second later, at 1.5 s.
    const PlaceCase& c = GetParam();
    TempDir dir;
    fixtures::write_pcap(dir.file("base.pcap"),
                         {udp_record("b0", us(kEpoch)), udp_record("b1", us(kEpoch + 1)),
                          udp_record("b2", us(kEpoch + 3))});
    fixtures::write_pcap(dir.file("attack.pcap"), {udp_record("a0", us(kEpoch - 86400)),
                                                   udp_record("a1", us(kEpoch - 86400, 500000))});
    merge_options options;
    options.at = capture_moment::parse(c.at);
    options.write_labels = true;
    const merge_result r = merge_captures(dir.file("base.pcap"), dir.file("attack.pcap"),
                                          dir.file("mixed.pcap"), {}, options);
    EXPECT_EQ(r.capture, dir.file("mixed.pcap"));
    // The record file takes its name from the capture's, with .labels.csv in place of .pcap.
    EXPECT_EQ(r.labels, dir.file("mixed.labels.csv"));
    // A placed attack gives no warning, even in PastTheBase, where it starts 7 s after the base
    // has ended.
    EXPECT_EQ(r.warning, "");
    std::vector<std::pair<std::string, std::int64_t>> got, want;
    for (const Stored& s : read_capture(r.capture).records) {
        got.emplace_back(tag_of(s), s.micros - kEpoch * 1000000);
    }
    for (const Written& w : c.expected) want.emplace_back(w.tag, w.micros);
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_file(r.labels), c.labels);
}

// The ISO time is 2.250001 s after kEpoch, so it also shows that single microseconds survive.
// There b0 and b1 become records 1 to 2, a0 and a1 records 3 to 4, and b2 record 5, which gives
// the three lines of the record file.
INSTANTIATE_TEST_SUITE_P(
    Forms, MergePlacement,
    ::testing::Values(
        // Placed exactly on a base record: the attack's goes first, as on any tie.
        PlaceCase{"SecondsAfterTheFirstRecord",
                  "+1",
                  {{"b0", 0}, {"a0", 1000000}, {"b1", 1000000}, {"a1", 1500000}, {"b2", 3000000}},
                  "firstRecord,lastRecord,label\n1,1,background\n2,2,attack\n3,3,background\n"
                  "4,4,attack\n5,5,background\n"},
        PlaceCase{"IsoTime",
                  "2023-11-14T22:13:22.250001Z",
                  {{"b0", 0}, {"b1", 1000000}, {"a0", 2250001}, {"a1", 2750001}, {"b2", 3000000}},
                  "firstRecord,lastRecord,label\n1,2,background\n3,4,attack\n5,5,background\n"},
        // Half of the base's three seconds.
        PlaceCase{"ShareOfTheDuration",
                  "50%",
                  {{"b0", 0}, {"b1", 1000000}, {"a0", 1500000}, {"a1", 2000000}, {"b2", 3000000}},
                  "firstRecord,lastRecord,label\n1,2,background\n3,4,attack\n5,5,background\n"},
        PlaceCase{"PastTheBase",
                  "+10",
                  {{"b0", 0}, {"b1", 1000000}, {"b2", 3000000}, {"a0", 10000000}, {"a1", 10500000}},
                  "firstRecord,lastRecord,label\n1,3,background\n4,5,attack\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class MergeLabels : public ::testing::Test {
  protected:
    // Uses fixed names, so a second call within a test replaces the inputs of the first.
    void write(std::vector<RawRecord> base, std::vector<RawRecord> attack) {
        fixtures::write_pcap(dir.file("base.pcap"), base);
        fixtures::write_pcap(dir.file("attack.pcap"), attack);
    }
    // Takes the options by value, so switching the record file on does not change the caller's
    // copy. Without an output name the merge makes one from the base's name and the current time.
    merge_result merge(merge_options options, const std::string& output = {}) {
        options.write_labels = true;
        return merge_captures(dir.file("base.pcap"), dir.file("attack.pcap"), output, {}, options);
    }
    TempDir dir;
};

TEST_F(MergeLabels, WarnWhenTheCapturesDoNotOverlapWithTheOffsetThatPlacesThem) {
    // The attack starts 86400 - 0.25 = 86399.75 s before the base, which is the offset the warning
    // must give. Its second record is 0.75 s after its first.
    write({udp_record("b0", us(kEpoch)), udp_record("b1", us(kEpoch + 4))},
          {udp_record("a0", us(kEpoch - 86400, 250000)), udp_record("a1", us(kEpoch - 86399))});
    const merge_result apart = merge({});
    // Compared as a whole, so the order of the files, the UTC times with six decimals and the sign
    // of the offset are all part of what is promised.
    EXPECT_EQ(apart.warning, dir.file("attack.pcap") +
                                 " (2023-11-13T22:13:20.250000Z to 2023-11-13T22:13:21.000000Z) "
                                 "and " +
                                 dir.file("base.pcap") +
                                 " (2023-11-14T22:13:20.000000Z to 2023-11-14T22:13:24.000000Z) do "
                                 "not overlap in time; an offset of +86399.750000 s (--at +0) "
                                 "places the attack at the base's start");
    merge_options placed;
    placed.at = capture_moment::parse("+0");
    const merge_result at_start = merge(placed);
    EXPECT_EQ(at_start.warning, "");
    // Placed by the offset the warning gives, the attack starts with the base.
    EXPECT_EQ(read_capture(at_start.capture).records[0].micros, kEpoch * 1000000);
    // The attack's first record and the base's first now share one timestamp; the attack's second
    // follows 0.75 s later.
    EXPECT_EQ(read_capture(at_start.capture).records[1].micros, kEpoch * 1000000);

    // The attack's one record falls on the base's last. Sharing a single instant counts as
    // overlap, so no warning is due.
    write({udp_record("b0", us(kEpoch)), udp_record("b1", us(kEpoch + 4))},
          {udp_record("a0", us(kEpoch + 4))});
    EXPECT_EQ(merge({}).warning, "");
}

// The bytes of records the merge leaves as they are, the lengths of every record; a mapped
// record cut short keeps what was captured of it.
TEST_F(MergeLabels, MappingRewritesTheAttackOnlyAndKeepsLengths) {
    auto mapped_cut = [](const std::string& src) {
        auto frame =
            fixtures::eth_tcp(src, 443, "10.0.0.6", 50000, Tins::TCP::ACK, std::string(1400, 'p'));
        std::vector<std::uint8_t> bytes = fixtures::bytes_of(frame);
        const auto full = static_cast<std::uint32_t>(bytes.size());
        // The 40 bytes still hold the whole IPv4 header with its checksum at bytes 24 and 25 and
        // the source address at 26 to 29, while the TCP checksum at bytes 50 and 51 is cut off.
        bytes.resize(40);
        return RawRecord{bytes, us(kEpoch, 2), full};
    };
    const RawRecord base_record = mapped_cut("10.66.0.5");  // a base record of the mapped prefix
    write({base_record}, {mapped_cut("10.66.0.5")});
    merge_options options;
    options.map.add_ip("10.66.0.0/16=192.168.0.0/16");
    const merge_result r = merge(options);
    const std::vector<Stored> records = read_capture(r.capture).records;
    ASSERT_EQ(records.size(), 2u);
    // Both records have the same timestamp, so the attack's comes first. It must equal a frame
    // built with the new address from the start, which means the IPv4 header checksum has to
    // follow the address.
    EXPECT_EQ(records[0], stored(mapped_cut("192.168.0.5")));
    // The full length on the wire, 14 + 20 + 20 + 1400, survives the rewriting although 40 bytes
    // are stored.
    EXPECT_EQ(records[0].len, 1454u);
    EXPECT_EQ(records[1], stored(base_record));
}

TEST_F(MergeLabels, NameTheAttackAsTold) {
    write({udp_record("b0", us(kEpoch))}, {udp_record("a0", us(kEpoch, 1))});
    merge_options options;
    // Replaces the word attack in the record file; the base's records keep the label background.
    options.attack_label = "portscan";
    EXPECT_EQ(read_file(merge(options).labels),
              "firstRecord,lastRecord,label\n1,1,background\n2,2,portscan\n");
}

// Both names or neither: a merge whose record file's name is taken moves on to the next
// name for both; the file that held it stays as it was.
TEST_F(MergeLabels, TakeTheNextNameWhenTheRecordFileNameIsTaken) {
    write({udp_record("b0", us(kEpoch))}, {udp_record("a0", us(kEpoch, 1))});
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Three consecutive seconds are taken, so the test still meets a taken name if the clock moves
    // on before the merge picks one.
    for (int k = 0; k < 3; ++k) {
        taken.push_back(dir.file("base_" + moment_at(now + k) + ".labels.csv"));
        std::ofstream(taken.back()) << "keep me";
    }
    const merge_result r = merge({});
    // The plain .pcap name was free, yet the capture gets -2 as well, because the two files must
    // share one name.
    EXPECT_TRUE(std::regex_match(r.capture, std::regex(".*/base_\\d{8}-\\d{6}-2\\.pcap")))
        << r.capture;
    EXPECT_EQ(r.labels, r.capture.substr(0, r.capture.size() - 5) + ".labels.csv");
    EXPECT_EQ(read_capture(r.capture).records.size(), 2u);
    for (const std::string& path : taken) {
        // A file that was there before may not be overwritten or removed when the merge gives up a
        // name.
        EXPECT_EQ(read_file(path), "keep me");
        // No capture under the name whose record file was taken.
        EXPECT_FALSE(std::filesystem::exists(path.substr(0, path.size() - 11) + ".pcap"));
    }
}

// A record placed before 1970 or past 2106 has no pcap timestamp: refused, nothing written.
TEST_F(MergeLabels, PlacementOutsideThePcapTimesIsRefused) {
    // The second attack record is one second older than the first. The first record in file order
    // goes to the asked moment, here second 0, so the second would land at -1 s.
    write({udp_record("b0", us(kEpoch))},
          {udp_record("a0", us(kEpoch)), udp_record("a1", us(kEpoch - 1))});
    merge_options options;
    options.at = capture_moment::parse("1970-01-01T00:00:00Z");
    try {
        merge(options);
        ADD_FAILURE() << "a record before 1970 was written";
    } catch (const capture_error& e) {
        // Records are counted from 1 in the attack's own file, so the one named is a1.
        EXPECT_EQ(std::string(e.what()),
                  "--at moves record 2 of " + dir.file("attack.pcap") +
                      " to -1.000000 s since 1970, outside the times a pcap file holds");
    }
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"attack.pcap", "base.pcap"}));
}

}  // namespace placed

}  // namespace
