// The records a run reads: --filter, --from and --to, against what tshark and editcap
// keep of the same capture.
#include "read/record_selection.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::TempDir;
using fixtures::us;

namespace {

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats("--no-progress -q " + args, cwd, 60, "TZ=UTC");
}

void run_or_fail(const std::string& command) {
    const CommandResult r = fixtures::run_command(command);
    ASSERT_EQ(r.exit_status, 0) << command << ": " << r.err;
}

// Every table but capture_info, and of capture_info what does not tell of the file itself
// or of the selection: the database of a run over a copy that holds only the selected
// records must agree with it on all of that.
std::string selected_content(const std::string& db_path) {
    return fixtures::dump_tables(db_path, {"capture_info"}) +
           fixtures::query_value(
               db_path,
               "SELECT records || '|' || cutRecords || '|' || outOfOrderRecords || '|' || "
               "undecodedRecords || '|' || noIpRecords || '|' || vlanTaggedRecords || '|' || "
               "firstTimestamp || '|' || lastTimestamp || '|' || binWidth || '|' || "
               "badTimestampRecords FROM capture_info");
}

}  // namespace

struct TimeCase {
    std::string text;
    std::int64_t micros;
};

class ParseTime : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseTime, GivesMicrosecondsSinceTheEpoch) {
    EXPECT_EQ(parse_time(GetParam().text), GetParam().micros);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTime,
    testing::Values(TimeCase{"2023-11-14T22:15:00Z", 1700000100000000},
                    TimeCase{"2023-11-14 23:15:00+01:00", 1700000100000000},
                    TimeCase{"2023-11-14T17:15-0500", 1700000100000000},
                    TimeCase{"2023-11-14T22:15:00.000001z", 1700000100000001},
                    // Finer than a microsecond: the first microsecond at or after it.
                    TimeCase{"2023-11-14T22:15:00.0000001Z", 1700000100000001},
                    TimeCase{"2024-02-29T00:00:00Z", 1709164800000000},
                    TimeCase{"1969-12-31T23:59:59.5Z", -500000},
                    TimeCase{"2106-02-07T06:28:16Z", 4294967296000000},
                    TimeCase{"1700000100", 1700000100000000},
                    TimeCase{"1700000100.25", 1700000100250000},
                    TimeCase{"1700000100.123456789", 1700000100123457},
                    TimeCase{"-1.5", -1500000}));

TEST(ParseTime, RefusesWhatIsNoTimeSayingWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2023-11-14T22:15:00", "has no zone"},
        {"2023-02-29T00:00:00Z", "is not a date and time of day"},
        {"2023-11-14T24:00:00Z", "is not a date and time of day"},
        {"2023-11-14T22:15:00+25:00", "impossible zone offset"},
        {"yesterday", "is not a time"},
        {"1.2.3", "is not a time"},
        {"", "is not a time"},
        {"1.0000000001", "finer than a nanosecond"},
        {"99999999999999999", "outside the years 0 to 9999"},
    };
    for (const auto& [input, why] : cases) {
        try {
            parse_time(input);
            ADD_FAILURE() << "'" << input << "' was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
}

// A filter, a range, and both, each against a copy of the sample that holds only the
// records they keep: the same database, table by table; capture_info says what each left
// out. The interval rows and the duration describe the records kept, since the overview
// walk reads only those too.
TEST(RecordSelection, GivesTheDatabaseOfACopyHoldingOnlyTheSelectedRecords) {
    struct Case {
        std::string name;
        std::string options;
        std::string copy;  // the command that writes the copy, $IN to $OUT
        std::string filter, from, to;
    };
    const std::vector<Case> cases = {
        {"filter", "--filter 'tcp port 22'", "tshark -r $IN -w $OUT -Y 'tcp.port == 22'",
         "tcp port 22", "NULL", "NULL"},
        {"range", "--from 2024-03-01T12:00:01.5Z --to 1709294403",
         "editcap -A 1709294401.5 -B 1709294403 $IN $OUT", "NULL", "1709294401500000",
         "1709294403000000"},
        {"both", "--filter udp --from 1709294401.5",
         "editcap -A 1709294401.5 $IN $D/mid.pcap && tshark -r $D/mid.pcap -w $OUT -Y udp", "udp",
         "1709294401500000", "NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string copy = c.copy;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"$IN", SAMPLE_CAPTURE},
                                       {"$OUT", dir.file("copy.pcap")},
                                       {"$D", dir.path()}}) {
            for (std::size_t p; (p = copy.find(from)) != std::string::npos;) {
                copy.replace(p, from.size(), to);
            }
        }
        run_or_fail("TZ=UTC " + copy + " 2>/dev/null");
        const CommandResult selected =
            pcapstats(c.options + " -o sel " + std::string(SAMPLE_CAPTURE), dir.path());
        ASSERT_EQ(selected.exit_status, 0) << selected.err;
        const CommandResult whole = pcapstats("-o copy copy.pcap", dir.path());
        ASSERT_EQ(whole.exit_status, 0) << whole.err;
        const std::string sel = dir.file("sel.sqlite3");
        EXPECT_EQ(selected_content(sel), selected_content(dir.file("copy.sqlite3")));

        const std::uint64_t kept =
            std::stoull(fixtures::query_value(sel, "SELECT records FROM capture_info"));
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 566u);
        EXPECT_EQ(fixtures::query_value(sel, "SELECT filter FROM capture_info"), c.filter);
        EXPECT_EQ(fixtures::query_value(sel, "SELECT timeFrom FROM capture_info"), c.from);
        EXPECT_EQ(fixtures::query_value(sel, "SELECT timeTo FROM capture_info"), c.to);
        EXPECT_EQ(std::stoull(fixtures::query_value(
                      sel, "SELECT filteredRecords + outOfRangeRecords FROM capture_info")),
                  566 - kept);
        if (c.filter == "NULL") {
            EXPECT_EQ(fixtures::query_value(sel, "SELECT filteredRecords FROM capture_info"), "0");
        }
        if (c.from == "NULL" && c.to == "NULL") {
            EXPECT_EQ(fixtures::query_value(sel, "SELECT outOfRangeRecords FROM capture_info"),
                      "0");
        }
    }
}

// A filter that does not compile and a time that cannot be read stop the run before it
// reads the capture: one line, exit 2, no database.
TEST(RecordSelection, BadFilterOrTimeIsOneLineAndExitTwoWithoutADatabase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--filter 'tcp port'", "--filter 'tcp port' does not compile: "},
        // It parses, but not for the capture's link type.
        {"--filter 'vpi 1'", "--filter 'vpi 1' does not compile: 'vpi' supported only on raw ATM"},
        {"--from 2024-03-01T12:00:00", "--from: '2024-03-01T12:00:00' has no zone"},
        {"--to noon", "--to: 'noon' is not a time"},
        {"--from 1709294403 --to 2024-03-01T12:00:01Z", "is not before --to"},
    };
    for (const auto& [options, line] : cases) {
        SCOPED_TRACE(options);
        TempDir dir;
        const CommandResult r =
            pcapstats(options + " -o db " + std::string(SAMPLE_CAPTURE), dir.path());
        EXPECT_EQ(r.exit_status, 2);
        const std::vector<std::string> lines = fixtures::lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(line), std::string::npos) << r.err;
        // CLI11's hint to --help may follow a usage error; nothing else does.
        EXPECT_LE(lines.size(), 2u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    }
}

// The lookup numbers the records the selection keeps, as the pass counts them.
TEST(RecordSelection, TimestampLookupCountsOnlyTheMatchingRecords) {
    TempDir dir;
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    for (int k = 0; k < 10; ++k) {
        frames.emplace_back(fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", k % 2 == 0 ? 53 : 123),
                            us(1700000000, k));
    }
    const std::string path = dir.file("mixed.pcap");
    fixtures::write_frames(path, frames);
    pcap_processor processor(path, "False");
    processor.selection = std::make_shared<const record_selection>(
        "udp port 123", us(1700000000, 2).count(), std::nullopt);
    // Records 3, 5, 7, 9 (from 0) match: the second of them is at microsecond 5.
    EXPECT_EQ(processor.get_timestamp_mu_sec(2), 1700000000000005.0L + 1);
    EXPECT_EQ(processor.get_timestamp_mu_sec(5), -1);
    const CommandResult r =
        pcapstats("--filter 'udp port 123' --from 1700000000.000002 --timestamp 2 -o db mixed.pcap",
                  dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "1.7e+15\n");
    fixtures::run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 4);
}

// In a pcapng file of two link types, the filter is compiled for each; for one it does not
// compile for, that interface's records are left out, with a warning.
TEST(RecordSelection, FilterIsCompiledForEachLinkTypeOfAPcapngFile) {
    TempDir dir;
    std::vector<fixtures::RawRecord> eth;
    for (int k = 0; k < 3; ++k) {
        eth.push_back(
            {fixtures::eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize(), us(10 + 20 * k)});
    }
    fixtures::write_pcap(dir.file("eth.pcap"), eth, DLT_EN10MB);
    Tins::IP datagram = Tins::IP("10.9.9.2", "10.9.9.1") / Tins::UDP(53, 5000);
    fixtures::write_pcap(dir.file("raw.pcap"),
                         {{datagram.serialize(), us(20)}, {datagram.serialize(), us(40)}}, DLT_RAW);
    run_or_fail("mergecap -F pcapng -w '" + dir.file("both.pcapng") + "' '" + dir.file("eth.pcap") +
                "' '" + dir.file("raw.pcap") + "'");

    // Compiled for each: both link types match.
    CommandResult r = pcapstats("--filter 'udp port 53' -o a both.pcapng", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fixtures::query_value(dir.file("a.sqlite3"), "SELECT records FROM capture_info"),
              "5");
    EXPECT_EQ(r.err, "");

    // An Ethernet address means nothing on raw IP.
    r = pcapstats("--filter 'ether src 00:00:00:00:00:00 or udp' -o b both.pcapng", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fixtures::query_value(dir.file("b.sqlite3"),
                                    "SELECT records || '/' || filteredRecords FROM capture_info"),
              "3/2");
    EXPECT_NE(r.err.find("--filter does not compile for link type 12 (RAW"), std::string::npos)
        << r.err;
}

// In a batch, each capture's run reads the same records as a single run with the options.
TEST(RecordSelection, BatchRunsSelectAsSingleRunsDo) {
    TempDir dir;
    for (const std::string name : {"a.pcap", "b.pcap"}) {
        std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file(name));
    }
    const std::string options = "--filter udp --from 2024-03-01T12:00:01.5Z --to 1709294403.25 ";
    const CommandResult batch = pcapstats(options + "-o dbs/ a.pcap b.pcap", dir.path());
    ASSERT_EQ(batch.exit_status, 0) << batch.err;
    const CommandResult single = pcapstats(options + "-o one a.pcap", dir.path());
    ASSERT_EQ(single.exit_status, 0) << single.err;
    const std::string expected = selected_content(dir.file("one.sqlite3"));
    for (const std::string db : {"dbs/a.sqlite3", "dbs/b.sqlite3"}) {
        EXPECT_EQ(selected_content(dir.file(db)), expected) << db;
        EXPECT_EQ(fixtures::query_value(dir.file(db),
                                        "SELECT filter || ' ' || timeFrom || ' ' || timeTo FROM "
                                        "capture_info"),
                  "udp 1709294401500000 1709294403250000");
    }
}
