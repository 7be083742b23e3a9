// End-to-end tests of the pcapstats binary: what a user sees on the command line.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::kBinaryEnv;
using fixtures::lines_of;
using fixtures::TempDir;
using fixtures::us;

namespace {

// The arguments go as one string of shell words, so callers put quotes around a value that may be
// empty, as in --report ''. With the default working directory a relative -o name would land where
// the test process runs; callers that leave cwd out therefore give -o a path inside their TempDir.
CommandResult pcapstats(const std::string& args, const std::string& cwd = ".") {
    return fixtures::run_pcapstats(args, cwd, 60);
}

// Counts only entries of type 'table', so views and indexes, which sqlite_master lists as well, do
// not raise the figure. Opening read-only makes a missing database throw instead of creating an
// empty one that would report 0.
int table_count(const std::string& db_path) {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table'").getInt();
}

std::string small_capture(const TempDir& dir, const std::string& name = "small.pcap") {
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    // Packets are 1 ms apart: k = 0 is the SYN at 1700000000.000000 s and k = 99 the last ACK at
    // 1700000000.099000 s.
    for (int k = 0; k < 100; ++k) {
        frames.emplace_back(fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80,
                                              k == 0 ? Tins::TCP::SYN : Tins::TCP::ACK),
                            us(1700000000, k * 1000));
    }
    const std::string path = dir.file(name);
    fixtures::write_frames(path, frames);
    return path;
}

}  // namespace

TEST(CommandLine, RunOnAUserCapturePrintsNothingOnStandardOutputAndWritesTheDatabase) {
    TempDir dir;
    const std::string capture = small_capture(dir);
    CommandResult r = pcapstats("--no-progress " + capture, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // One closing line: what was written and how much it holds.
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    // rfind with start position 0 can only match at the beginning, so this is a prefix test. What
    // follows "1 conversations, " is left open.
    EXPECT_EQ(err[0].rfind("pcapstats: small.sqlite3 written: 100 packets, 2 hosts, "
                           "1 conversations, ",
                           0),
              0u)
        << err[0];
    EXPECT_EQ(table_count(dir.file("small.sqlite3")), 15);

    // -q also drops the closing line that the run above had to print, so both streams must be
    // empty.
    CommandResult quiet = pcapstats("-q -o q " + capture, dir.path());
    ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

TEST(CommandLine, OptionsChangeWhatIsPrintedAndWritten) {
    TempDir dir;
    const std::string capture = small_capture(dir);
    // --timestamp and --report both write to standard output; the checks below rely on the look-up
    // coming first and the report after it.
    CommandResult r = pcapstats("--no-progress --tests --timestamp 1 --report 10.0.0.1 -o " +
                                    dir.file("out") + " " + capture,
                                dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    // 1700000000 s is 1700000000000000 us, and 1 more makes 1700000000000001. Printed with six
    // significant digits that is 1.7e+15, so the text shows the magnitude but not the added
    // microsecond.
    EXPECT_EQ(lines[0], "1.7e+15");  // packet 1 at 1700000000.000000 s, plus 1 us
    EXPECT_EQ(lines[1], "");         // the report follows
    EXPECT_NE(r.out.find("----- STATS FOR IP ADDRESS [10.0.0.1] -------"), std::string::npos);
    EXPECT_NE(r.out.find("Packets sent: 100"), std::string::npos);
    SQLite::Database db(dir.file("out.sqlite3"), SQLite::OPEN_READONLY);
    // The capture holds nothing but TCP, so with --tests the number of correct checksums must
    // equal the number of packets. In a capture with other protocols the two sums would differ.
    EXPECT_EQ(
        db.execAndGet("SELECT sum(correctTCPChecksumCount) FROM interval_statistics").getInt(),
        db.execAndGet("SELECT sum(pktsCount) FROM interval_statistics").getInt());
    // An address the capture does not hold is an error, and nothing is written.
    CommandResult other = pcapstats(
        "--no-progress --report 192.0.2.99 -o " + dir.file("o2") + " " + capture, dir.path());
    EXPECT_EQ(other.exit_status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("o2.sqlite3")));

    // Only what is asked for: the look-up of the packet --timestamp names, alone.
    CommandResult lookup =
        pcapstats("--no-progress --timestamp 100 -o " + dir.file("o3") + " " + capture);
    ASSERT_EQ(lookup.exit_status, 0) << lookup.err;
    EXPECT_EQ(lookup.out, "1.7e+15\n");
    CommandResult beyond =
        pcapstats("--no-progress --timestamp 101 -o " + dir.file("o4") + " " + capture);
    // A number past the end gives -1 on standard output in place of a time.
    EXPECT_EQ(beyond.out, "-1\n");
}

// The report of an address from a database written earlier is the report the run that
// wrote it printed, for an address it holds and the capture alone; an address it does not
// hold is an error either way.
TEST(CommandLine, ReportReadsADatabaseAsTheRunPrintedIt) {
    TempDir dir;
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    for (int k = 0; k < 30; ++k) {
        frames.emplace_back(fixtures::eth_udp(k % 3 ? "10.0.0.1" : "10.0.0.2", 5000, "10.0.0.3", 53,
                                              std::string(static_cast<std::size_t>(k), 'x')),
                            us(1700000000, k * 123457));
    }
    const std::string capture = dir.file("udp.pcap");
    fixtures::write_frames(capture, frames);
    // A host that only sends, one that only receives, and the empty address, which asks for the
    // report on the capture alone.
    for (const std::string address : {"10.0.0.1", "10.0.0.3", ""}) {
        SCOPED_TRACE(address);
        // The name comes from the length of the address: both hosts have 8 characters and share
        // r8.sqlite3, the empty address gets r0.sqlite3. The second pass thus exports over the
        // database of the first, and r8.sqlite3 is still there for the absent address below.
        const std::string db = dir.file("r" + std::to_string(address.size()));
        CommandResult run =
            pcapstats("-q --report '" + address + "' -o " + db + " " + capture, dir.path());
        ASSERT_EQ(run.exit_status, 0) << run.err;
        ASSERT_NE(run.out.find("#Packets: 30"), std::string::npos) << run.out;
        // Here the positional argument is the database and not a capture, so the figures can only
        // come from what the first run stored.
        CommandResult read = pcapstats("--report '" + address + "' " + db + ".sqlite3");
        ASSERT_EQ(read.exit_status, 0) << read.err;
        // The whole output is compared, so a figure the database keeps with less precision than
        // the run had in memory fails here.
        EXPECT_EQ(read.out, run.out);
        EXPECT_EQ(read.err, "");
    }
    {
        CommandResult absent = pcapstats("--report 192.0.2.1 " + dir.file("r8.sqlite3"));
        EXPECT_EQ(absent.exit_status, 1);
        EXPECT_EQ(absent.out, "");
        EXPECT_EQ(lines_of(absent.err).size(), 1u) << absent.err;
        EXPECT_NE(absent.err.find("192.0.2.1: no such address in "), std::string::npos)
            << absent.err;
    }
    // A database the report cannot be read from: one line naming it.
    {
        // A valid SQLite database without the tables the report reads. The enclosing block closes
        // the connection, so the file is complete and unlocked when pcapstats opens it.
        SQLite::Database other(dir.file("other.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE t (x)");
    }
    CommandResult bad = pcapstats("--report 10.0.0.1 " + dir.file("other.db"));
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.out, "");
    ASSERT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
    EXPECT_NE(bad.err.find("other.db: "), std::string::npos) << bad.err;
}

// --report writes its rates and sizes in fixed notation with their units: two small
// packets a day apart send at a rate the default notation writes as 1.3e-05. The same
// lines from the run and from its database.
TEST(CommandLine, ReportRatesAreInFixedNotationWithUnits) {
    TempDir dir;
    const std::string capture = dir.file("slow.pcap");
    fixtures::write_frames(capture,
                           {{fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2), us(1700000000)},
                            {fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2), us(1700086400)}});
    const CommandResult run = pcapstats("-q --report 10.0.0.1 -o slow " + capture, dir.path());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const CommandResult read = pcapstats("--report 10.0.0.1 slow.sqlite3", dir.path());
    ASSERT_EQ(read.exit_status, 0) << read.err;
    EXPECT_EQ(read.out, run.out);
    EXPECT_EQ(run.out.find("e-"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("e+"), std::string::npos) << run.out;
    for (const std::string line :
         {"Capture duration: 86400 seconds\n", "Packets sent: 2\n",
          "Bandwidth OUT: 0.0000108507 kbit/s\n",
          "Packets per second OUT: 0.0000231481 packets/s\n",
          "Packets per second IN: 0 packets/s\n", "Avg Packet Size Sent: 0.0585938 kbytes\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
}

// --html naming a directory with one capture or one database writes the report there,
// named as a batch names it.
TEST(CommandLine, HtmlDirectoryForOneCaptureNamesTheReportAsABatchDoes) {
    TempDir dir;
    small_capture(dir);
    std::filesystem::create_directory(dir.file("pages"));
    const CommandResult run = pcapstats("--no-progress -q --html pages small.pcap", dir.path());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("pages/small.html")));
    const CommandResult from_db = pcapstats("--html pages/ small.sqlite3", dir.path());
    ASSERT_EQ(from_db.exit_status, 0) << from_db.err;
    EXPECT_EQ(fixtures::files_in(dir.file("pages")), std::vector<std::string>{"small.html"});
}

// The stored first and last timestamps are local time: across the change to summer time
// their texts lie an hour further apart than the packets, which the report must not show.
TEST(CommandLine, ReportFromADatabaseKeepsTheDurationAcrossAClockChange) {
    TempDir dir;
    const std::string capture = dir.file("night.pcap");
    // 2026-03-29 00:59:59.25 to 01:00:01.5 UTC, when Berlin's clocks go from 02:00 to 03:00.
    fixtures::write_frames(
        capture, {{fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2), us(1774745999, 250000)},
                  {fixtures::eth_udp("10.0.0.1", 1, "10.0.0.2", 2), us(1774746001, 500000)}});
    // The zone is set for this run and for the one that reads the database: the first writes local
    // time texts, the second has to turn them back, and both need the same rules for the clock
    // change.
    CommandResult run = fixtures::run_pcapstats("-q --report 10.0.0.1 -o db " + capture, dir.path(),
                                                60, "TZ=Europe/Berlin");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The packets are 2.25 s apart, while their local times are 01:59:59.25 and 03:00:01.5.
    // Subtracting the texts would give 01:00:02.250000. This check fixes the right value first, so
    // the comparison below cannot pass on two reports that are wrong in the same way.
    ASSERT_NE(run.out.find("(HH:MM:SS.mmmmmm): 00:00:02.250000 \n"), std::string::npos) << run.out;
    CommandResult read =
        fixtures::run_pcapstats("--report 10.0.0.1 db.sqlite3", dir.path(), 60, "TZ=Europe/Berlin");
    ASSERT_EQ(read.exit_status, 0) << read.err;
    EXPECT_EQ(read.out, run.out);
}

// Segments the checksum check cannot serialise: one warning with their count instead of
// a line for each on standard output; they count as incorrect.
TEST(CommandLine, UnserialisableSegmentsGiveOneWarningWithTheirCount) {
    TempDir dir;
    // A header of 24 bytes whose option (kind 2 with no data) libtins cannot write back.
    const std::vector<std::uint8_t> segment = {0x9c, 0x40, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0,
                                               0x60, 0x10, 0x20, 0x00, 0, 0, 0, 0, 2, 2, 1, 1};
    std::vector<fixtures::RawRecord> records;
    for (int k = 0; k < 3; ++k) {
        Tins::IP ip("10.0.0.2", "10.0.0.1");
        ip.protocol(6);
        Tins::EthernetII frame = Tins::EthernetII() / ip / Tins::RawPDU(segment);
        records.push_back({frame.serialize(), us(1700000000, k * 1000)});
    }
    // One ordinary segment after the three odd ones, so that the run has 4 packets with both
    // outcomes: 3 counted as incorrect and 1 as correct.
    records.push_back(
        {fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80).serialize(), us(1700000000, 5000)});
    fixtures::write_pcap(dir.file("odd.pcap"), records);
    CommandResult r = pcapstats("--no-progress --tests -o db " + dir.file("odd.pcap"), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> err = lines_of(r.err);
    // The warning and the closing line. Three warnings, one for each segment, would make it four.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "pcapstats: warning: " + dir.file("odd.pcap") +
                          ": 3 TCP segment(s) could not be serialised for the checksum check; "
                          "they count as incorrect");
    // All packets here are TCP, so each must count either as correct or as incorrect: the
    // incorrect ones are the packets less the correct ones, 4 - 1 = 3.
    SQLite::Database db(dir.file("db.sqlite3"), SQLite::OPEN_READONLY);
    EXPECT_EQ(
        db.execAndGet("SELECT sum(incorrectTCPChecksumCount) FROM interval_statistics").getInt(),
        db.execAndGet("SELECT sum(pktsCount) FROM interval_statistics").getInt() -
            db.execAndGet("SELECT sum(correctTCPChecksumCount) FROM interval_statistics").getInt());
}

// A capture without packets still gets its database; the fixed driver's line about it
// becomes a warning.
TEST(CommandLine, EmptyCaptureWarnsOnStandardError) {
    TempDir dir;
    // An empty list of records gives a capture that is valid but holds no packet, which is a
    // warning with exit 0 and not an error.
    fixtures::write_pcap(dir.file("none.pcap"), {});
    CommandResult r = pcapstats("--no-progress " + dir.file("none.pcap"), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("pcapstats: warning: " + dir.file("none.pcap") +
                         ": the capture holds no packets"),
              std::string::npos)
        << r.err;
    // The eleven and the four wire-true tables, empty but for the capture's own record.
    EXPECT_EQ(table_count(dir.file("none.sqlite3")), 15);
}

TEST(CommandLine, MergePrintsThePathWritten) {
    TempDir dir;
    const std::string base = small_capture(dir, "base.pcap");
    const std::string attack = small_capture(dir, "attack.pcap");
    CommandResult r = pcapstats("--merge " + attack + " " + base, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The merged capture, and the origin of its records beside it.
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0].rfind(dir.file("base_"), 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], lines[0].substr(0, lines[0].size() - 5) + ".labels.csv");
    EXPECT_TRUE(std::filesystem::exists(lines[0]));
    EXPECT_TRUE(std::filesystem::exists(lines[1]));

    // -o names the merged capture, which is the one merged without it.
    CommandResult named = pcapstats("--merge " + attack + " -o merged " + base, dir.path());
    ASSERT_EQ(named.exit_status, 0) << named.err;
    EXPECT_EQ(named.out, "merged\nmerged.labels.csv\n");
    EXPECT_EQ(fixtures::read_file(dir.file("merged")), fixtures::read_file(lines[0]));
    EXPECT_EQ(fixtures::read_file(dir.file("merged.labels.csv")), fixtures::read_file(lines[1]));
    EXPECT_FALSE(std::filesystem::exists(dir.file("merged.sqlite3")));

    // A path that exists is refused, and the file stays as it was.
    std::ofstream(dir.file("taken.pcap")) << "keep me";
    CommandResult taken = pcapstats("--merge " + attack + " -o taken.pcap " + base, dir.path());
    EXPECT_EQ(taken.exit_status, 1);
    EXPECT_EQ(taken.out, "");
    EXPECT_EQ(lines_of(taken.err),
              std::vector<std::string>{
                  "pcapstats: taken.pcap: already exists; a merge does not replace a file"});
    EXPECT_EQ(fixtures::read_file(dir.file("taken.pcap")), "keep me");
    // So is one whose record file would replace a file: neither is written.
    std::ofstream(dir.file("taken2.labels.csv")) << "keep me";
    CommandResult labels_taken =
        pcapstats("--merge " + attack + " -o taken2.pcap " + base, dir.path());
    EXPECT_EQ(labels_taken.exit_status, 1);
    EXPECT_EQ(lines_of(labels_taken.err),
              std::vector<std::string>{"pcapstats: taken2.labels.csv: already exists; a merge "
                                       "does not replace a file"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("taken2.pcap")));
    EXPECT_EQ(fixtures::read_file(dir.file("taken2.labels.csv")), "keep me");
    CommandResult onto_base = pcapstats("--merge " + attack + " -o " + base + " " + base);
    EXPECT_EQ(onto_base.exit_status, 1);
    EXPECT_EQ(fixtures::read_file(base), fixtures::read_file(attack));  // unchanged

    // Options the merge does nothing with are refused rather than ignored.
    for (const char* option : {"--tests", "--vlan", "--timestamp 3", "--report 10.0.0.1"}) {
        CommandResult refused =
            pcapstats(std::string("--merge ") + attack + " " + option + " -o m2 " + base);
        EXPECT_EQ(refused.exit_status, 2) << option;
        EXPECT_FALSE(std::filesystem::exists(dir.file("m2"))) << option;
    }
}

TEST(CommandLine, HelpAndVersionExitZero) {
    CommandResult help = pcapstats("--help");
    EXPECT_EQ(help.exit_status, 0);
    for (const char* option : {"--output", "--tests", "--timestamp", "--report", "--merge",
                               "--progress", "--no-progress", "--vlan", "--help", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    // A few commands to start from, after the options.
    const std::size_t examples = help.out.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << help.out;
    EXPECT_GT(examples, help.out.find("--version"));
    for (const char* command : {"pcapstats trace.pcap", "pcapstats --report 10.0.0.1 trace.sqlite3",
                                "pcapstats --merge attack.pcap -o mixed.pcap base.pcap"}) {
        EXPECT_NE(help.out.find(command, examples), std::string::npos) << command;
    }
    CommandResult version = pcapstats("--version");
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_NE(version.out.find("pcapstats "), std::string::npos);
}

// One bad command line and how it must end: status 1 when the run fails on its files, 2 when the
// command line itself is wrong.
struct ErrorCase {
    // Becomes part of the gtest name through the generator at the end of the instantiation, so it
    // must be unique within the suite and made of letters and digits.
    std::string name;
    std::string args;  // $D stands for the test's directory
    int exit_status;
    std::string error_text;
};
// gtest finds this overload through the argument's type and uses it when it describes a parameter.
// Without it a struct is shown as a dump of its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state of its own: the test body builds its files in a fresh TempDir, so no case sees
// what another one left.
class CommandLineErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineErrors, EndWithOneLineAndTheStatus) {
    TempDir dir;
    // The input files are made for all cases alike, whichever of them a row names, so a new row
    // can use them without any set-up of its own.
    std::ofstream(dir.file("text.pcap")) << "hello, this is text\n";
    // The last argument is the link type put into the file header; the row for unsupported link
    // types expects the same 195 in the message.
    fixtures::write_pcap(dir.file("wpan.pcap"), {{{0x41, 0x88, 0x00, 0x21}, us(1)}}, 195);
    small_capture(dir);
    fixtures::write_udp_series(dir.file("cut.pcap"), 20, us(1000), std::chrono::microseconds(1000));
    std::filesystem::resize_file(dir.file("cut.pcap"),
                                 std::filesystem::file_size(dir.file("cut.pcap")) - 10);
    std::string args = GetParam().args;
    // Replaces one "$D" at a time until none is left, since an argument string may hold several,
    // as in "-o $D/no/such/dir/x $D/small.pcap". The loop ends only because the directory path
    // does not itself contain "$D".
    for (std::size_t p; (p = args.find("$D")) != std::string::npos;) {
        args.replace(p, 2, dir.path());
    }
    CommandResult r = pcapstats("--no-progress " + args, dir.path());
    EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.err;
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_NE(r.err.find(GetParam().error_text), std::string::npos) << r.err;
    // Only a failed run is held to a single line. For status 2 the number of lines is left open
    // and the text check above has to do.
    if (GetParam().exit_status == 1) {
        EXPECT_EQ(err.size(), 1u) << r.err;
        // With no -o the database would be named after the capture, so these are the files that a
        // failed run on text.pcap or missing.pcap could have left.
        EXPECT_FALSE(std::filesystem::exists(dir.file("text.sqlite3")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing.sqlite3")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("ppp.sqlite3")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CommandLineErrors,
    testing::Values(
        ErrorCase{"MissingCapture", "$D/missing.pcap", 1, "missing.pcap"},
        ErrorCase{"Directory", "$D", 1, "is a directory"},
        ErrorCase{"TextFile", "$D/text.pcap", 1, "text.pcap: not a readable pcap"},
        ErrorCase{"UnsupportedLinkType", "$D/wpan.pcap", 1, "link type 195 (IEEE802_15_4"},
        ErrorCase{"DatabaseCannotBeOpened", "-o $D/no/such/dir/x $D/small.pcap", 1,
                  "cannot open the database"},
        ErrorCase{"UnknownOption", "--frobnicate $D/small.pcap", 2, "--frobnicate"},
        ErrorCase{"NoCapture", "--tests", 2, "CAPTURE"},
        ErrorCase{"BadNumber", "--timestamp many $D/small.pcap", 2, "many"},
        ErrorCase{"NegativeBusyTimeout", "--busy-timeout -1 $D/small.pcap", 2,
                  "--busy-timeout: a number of seconds, 0 or more"},
        ErrorCase{"NotANumberBusyTimeout", "--busy-timeout nan $D/small.pcap", 2,
                  "--busy-timeout: a number of seconds, 0 or more"},
        // The merge's own options, and the labels of a statistics run.
        ErrorCase{"AtWithoutMerge", "--at +2 $D/small.pcap", 2, "--at requires --merge"},
        ErrorCase{"AtNotATime", "--merge $D/small.pcap --at soon $D/small.pcap", 2,
                  "'soon' is not a time"},
        ErrorCase{"MapWithoutMerge", "--map 10.0.0.1=10.0.0.2 $D/small.pcap", 2,
                  "--map requires --merge"},
        ErrorCase{"MapOfTwoFamilies", "--merge $D/small.pcap --map 10.0.0.1=::1 $D/small.pcap", 2,
                  "both sides must be IPv4, or both IPv6"},
        ErrorCase{"MapMacNotAnAddress", "--merge $D/small.pcap --map-mac 1=2 $D/small.pcap", 2,
                  "give OLD=NEW as two MAC addresses"},
        ErrorCase{"LabelBackground", "--merge $D/small.pcap --label background $D/small.pcap", 2,
                  "'background' is the label of the base capture's records"},
        ErrorCase{"LabelWithComma", "--merge $D/small.pcap --label a,b $D/small.pcap", 2,
                  "a label holds no comma"},
        ErrorCase{"LabelsWithMerge", "--labels $D/x.csv --merge $D/small.pcap $D/small.pcap", 2,
                  "--merge excludes --labels"},
        ErrorCase{"LabelsWithoutWireTables", "--labels $D/x.csv --no-wire-tables $D/small.pcap", 2,
                  "--labels excludes --no-wire-tables"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Every numeric option, given what is not a number of its kind: NaN, the infinities, a
// value past either end of its range, and text. Each is a usage error naming the option,
// before anything is read or written; the values at the ends of the ranges are taken.
TEST(CommandLine, EveryNumericOptionRefusesNaNInfinityAndValuesOutOfRange) {
    struct numeric_option {
        std::string name;
        std::vector<std::string> refused;
        std::vector<std::string> taken;
    };
    const std::vector<numeric_option> options = {
        {"--jobs", {"nan", "inf", "-inf", "0", "-1", "99999999999", "2x", "1.5"}, {"1"}},
        {"--timestamp", {"nan", "inf", "-inf", "99999999999", "1e3", "2x"}, {"1"}},
        {"--busy-timeout", {"nan", "NaN", "-nan", "inf", "-inf", "-1", "-1e-9", "2x"}, {"0"}},
        {"--flow-idle",
         {"nan", "NAN", "-nan", "inf", "-inf", "0", "-1", "1e-7", "9.1e12", "1e309", "2x"},
         {"0.000001", "9e12"}},
        {"--flow-active",
         {"nan", "-nan", "inf", "-inf", "0", "-1", "1e-7", "9.1e12", "2x"},
         {"0.000001", "9e12"}},
        {"--max-spool", {"nan", "inf", "-1", "1.5G", "2x", "99999999999T"}, {"16M", "1GiB"}},
        {"--from", {"nan", "inf", "-inf", "1e400", "99999999999999999999", "2x"}, {"1700000100.5"}},
        {"--to", {"nan", "inf", "-inf", "1e400", "99999999999999999999", "2x"}, {"1700000100.5"}},
        {"--bin",
         {"nans", "infs", "-infs", "nan", "0s", "-1s", "1e400s", "1.5ms", "99999999999999999999h"},
         {"1us"}},
    };
    TempDir dir;
    const std::string capture = small_capture(dir);
    const std::string db = dir.file("out.sqlite3");
    for (const numeric_option& o : options) {
        for (const std::string& value : o.refused) {
            const CommandResult r =
                pcapstats("--no-progress -q " + o.name + "=" + value + " -o " + db + " " + capture);
            EXPECT_EQ(r.exit_status, 2) << o.name << " " << value << ": " << r.err;
            EXPECT_NE(r.err.find(o.name), std::string::npos) << o.name << " " << value << r.err;
            EXPECT_FALSE(std::filesystem::exists(db)) << o.name << " " << value;
            std::filesystem::remove(db);
        }
        for (const std::string& value : o.taken) {
            const CommandResult r =
                pcapstats("--no-progress -q " + o.name + "=" + value + " -o " + db + " " + capture);
            EXPECT_EQ(r.exit_status, 0) << o.name << " " << value << ": " << r.err;
            std::filesystem::remove(db);
        }
    }
}

// A database the export could not open or write is found before the capture is read: one
// line, exit 1, nothing on standard output, and no file made or changed. The cases that
// rest on permissions run as an unprivileged user, for whom they hold.
struct DatabaseProblem {
    std::string name;
    std::string output;  // the -o argument, in the test's directory
    std::string error_text;
};
void PrintTo(const DatabaseProblem& c, std::ostream* os) {
    *os << c.name;
}

class DatabaseProblems : public testing::TestWithParam<DatabaseProblem> {};

// Sets up all the obstacles in one directory, lists its files, lets pcapstats write to the one
// path the row names and then checks that the listing is the same.
TEST_P(DatabaseProblems, StopTheRunBeforeThePass) {
    const DatabaseProblem& c = GetParam();
    TempDir dir;
    const std::string capture = small_capture(dir);
    // The run below may belong to another user, who needs to read the capture and create files
    // here. Without this the directory itself would stop the run, and the rows would no longer
    // test their own obstacle.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::create_directory(dir.file("ro"));
    std::filesystem::create_directory(dir.file("adir.sqlite3"));
    std::ofstream(dir.file("notes.sqlite3")) << "my notes\n";
    {
        // The database has to exist before its directory is made read-only below, as nothing can
        // be created in there afterwards. The block closes both connections, so the databases are
        // complete and unlocked when the run starts.
        SQLite::Database old(dir.file("ro/old.sqlite3"),
                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec("CREATE TABLE notes (text TEXT)");
        SQLite::Database locked(dir.file("readonly.sqlite3"),
                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        locked.exec("CREATE TABLE notes (text TEXT)");
    }
    using std::filesystem::perms;
    // Writable by anyone: only its directory is read-only.
    std::filesystem::permissions(dir.file("ro/old.sqlite3"),
                                 perms::owner_read | perms::owner_write | perms::group_read |
                                     perms::group_write | perms::others_read | perms::others_write);
    // Read and execute without write: files in the directory can be listed and opened, but none
    // can be created. SQLite can therefore open old.sqlite3 yet has no place for the journal it
    // needs in order to change it.
    std::filesystem::permissions(dir.file("ro"), perms::owner_read | perms::owner_exec |
                                                     perms::group_read | perms::group_exec |
                                                     perms::others_read | perms::others_exec);
    std::filesystem::permissions(dir.file("readonly.sqlite3"),
                                 perms::owner_read | perms::group_read | perms::others_read);
    // Taken after the whole set-up and before the run, so any name that the run adds or removes
    // shows as a difference.
    const auto before = fixtures::files_in(dir.path());
    // Root is not bound by file permissions, so the read-only rows would not fail for it; the run
    // is then moved to an unprivileged user and group. The env at the end is there because setpriv
    // starts a program directly and does not understand variable assignments placed before it, as
    // a shell does.
    const std::string as_user =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups env " : "";
    // The command is put together here and not through pcapstats(), because the change of user has
    // to stand between the cd and the binary. The time limit is added by hand for the same reason.
    CommandResult r = fixtures::run_command("cd '" + dir.path() + "' && " + as_user + kBinaryEnv +
                                            "timeout 60 " PCAPSTATS_BINARY " --no-progress -o " +
                                            dir.file(c.output) + " " + capture);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot open the database: " + c.error_text), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::files_in(dir.path()), before);
    // Neither new.sqlite3 nor a journal beside old.sqlite3 may have appeared in the read-only
    // directory.
    EXPECT_EQ(fixtures::files_in(dir.file("ro")), std::vector<std::string>{"old.sqlite3"});
    EXPECT_EQ(fixtures::read_file(dir.file("notes.sqlite3")), "my notes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DatabaseProblems,
    testing::Values(DatabaseProblem{"MissingDirectory", "nodir/x.sqlite3", "the directory"},
                    DatabaseProblem{"NotADatabase", "notes.sqlite3", "file is not a database"},
                    DatabaseProblem{"ADirectory", "adir.sqlite3", "is a directory"},
                    DatabaseProblem{"ReadOnlyDirectory", "ro/new.sqlite3", "cannot create it in"},
                    DatabaseProblem{"ReadOnlyDirectoryOfADatabase", "ro/old.sqlite3",
                                    "cannot write its journal in"},
                    DatabaseProblem{"ReadOnlyFile", "readonly.sqlite3", "the file is read-only"}),
    [](const testing::TestParamInfo<DatabaseProblem>& info) { return info.param.name; });

// A program reading the database holds its read lock while the run exports: the run waits
// for it (30 s unless --busy-timeout says otherwise), saying so on standard error.
struct LockHolderCase {
    std::string name;
    // Pasted into the command line as it is; empty leaves the default waiting time in force.
    std::string option;
    // How long the reader keeps its transaction open, counted from just before pcapstats starts,
    // so the start of the program is part of it.
    int held_ms;
    int exit_status;
};
void PrintTo(const LockHolderCase& c, std::ostream* os) {
    *os << c.name;
}

class DatabaseReader : public testing::TestWithParam<LockHolderCase> {};

// A second connection in this process plays the reader. It holds its lock while pcapstats exports
// in a child process, and a thread releases the lock after held_ms.
TEST_P(DatabaseReader, TheExportWaitsForItsLockWithinTheBusyTimeout) {
    const LockHolderCase& c = GetParam();
    TempDir dir;
    const std::string capture = small_capture(dir);
    // The old capture has 50 packets and the new one 100, so packetCount alone tells which of the
    // two the database holds at the end.
    fixtures::write_udp_series(dir.file("old.pcap"), 50, us(1000), std::chrono::microseconds(1000));
    const std::string db = dir.file("read.sqlite3");
    ASSERT_EQ(pcapstats("-q -o " + db + " " + dir.file("old.pcap")).exit_status, 0);

    SQLite::Database dashboard(db, SQLite::OPEN_READONLY);
    // A plain BEGIN takes no lock yet. The SELECT that follows takes the shared lock, and the open
    // transaction keeps it after the statement has ended. Both must come before the export starts,
    // or there would be nothing to wait for.
    dashboard.exec("BEGIN");
    ASSERT_EQ(dashboard.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 50);
    // The main thread is blocked in the run meanwhile, so the release has to come from another
    // thread. The connection is used by this thread alone until join().
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.held_ms));
        dashboard.exec("COMMIT");
    });
    CommandResult r = pcapstats("--no-progress " + c.option + " -o " + db + " " + capture);
    // Joined before any check, because a std::thread destroyed while still joinable ends the
    // process. After it the reader's transaction is closed in both cases, so the check below can
    // open the database freely.
    release.join();
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_NE(r.err.find("read.sqlite3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("waits for a lock another connection holds"), std::string::npos) << r.err;
    SQLite::Database check(db, SQLite::OPEN_READONLY);
    // 100 is the new capture. 50 means the failed export left the rows of the earlier run in
    // place.
    EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt(),
              c.exit_status == 0 ? 100 : 50);
    if (c.exit_status != 0) {
        EXPECT_NE(r.err.find("a table could not be written: database is locked"), std::string::npos)
            << r.err;
    }
}

// In the first row the lock goes after 1 s, well within the default of 30 s, and the export
// succeeds. In the second the run waits at most 0.2 s for a lock held 3 s, so it gives up long
// before the release.
INSTANTIATE_TEST_SUITE_P(
    Locks, DatabaseReader,
    testing::Values(LockHolderCase{"ReleasedWithinTheDefault", "", 1000, 0},
                    LockHolderCase{"HeldPastTheOption", "--busy-timeout 0.2", 3000, 1}),
    [](const testing::TestParamInfo<LockHolderCase>& info) { return info.param.name; });

// pcapstats in a child whose files may not grow past `bytes` (as under `ulimit -f`).
CommandResult pcapstats_with_file_size_limit(const std::vector<std::string>& args,
                                             const std::string& cwd, rlim_t bytes) {
    // The output files get a directory of their own, so they do not turn up in the list of files
    // that the caller takes of cwd afterwards.
    TempDir io;
    const std::string out = io.file("out"), err = io.file("err");
    // The limit is set in the child, between fork and exec, because it would otherwise apply to
    // the test process as well and stay there for the tests that follow.
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves the child without running the exit handlers or flushing the stream buffers
        // it inherited, which would repeat output of the parent. 126 here and 127 after execv
        // follow the shell's convention for a command that could not be run, and neither is a
        // status the tests expect.
        if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        // Soft and hard limit are set alike, so an unprivileged program cannot raise the limit
        // again. It applies to any file the child writes, the two output files included.
        rlimit cap{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(126);
        // execv wants pointers to writable characters, hence the copy of args. The pointers in
        // argv lead into these strings, so words must not change once they are collected.
        std::vector<std::string> words = args;
        std::vector<char*> argv{const_cast<char*>(PCAPSTATS_BINARY)};
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // Returns only if the program could not be started, which is when the line after it runs.
        execv(PCAPSTATS_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult r;
    // A death by signal is mapped to 128 plus its number, as a shell reports it. On Linux SIGXFSZ
    // is 25 and gives 153, so it cannot be mistaken for the exit status 1 the test asks for.
    r.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // Read only after waitpid, when the child has ended and both files are complete.
    r.out = fixtures::read_file(out);
    r.err = fixtures::read_file(err);
    return r;
}

// Under a file size limit a write fails as on a full disk: the run says so and exits 1,
// leaving no scratch file, journal, partial merge or report behind, instead of dying of
// SIGXFSZ.
struct FileSizeCase {
    std::string name;
    std::vector<std::string> args;  // "$S" stands for the sample capture, "$D" for the database
    std::string error_text;
    // Compared as a whole vector, so the names must stand in the order in which files_in returns
    // them.
    std::vector<std::string> left;  // the files in the directory afterwards
};
void PrintTo(const FileSizeCase& c, std::ostream* os) {
    *os << c.name;
}

class FileSizeLimit : public testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimit, FailsTheWriteAsAFullDiskDoes) {
    const FileSizeCase& c = GetParam();
    TempDir dir;
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("sample.pcap"));
    // Done without the limit, before the run under test: the report row reads this database, and
    // all rows expect to find it in the directory afterwards.
    ASSERT_EQ(pcapstats("-q -o db.sqlite3 sample.pcap", dir.path()).exit_status, 0);
    std::vector<std::string> args;
    // A placeholder is replaced only when it is the whole argument, unlike the "$D" in the
    // ErrorCase strings, which is replaced anywhere.
    for (std::string a : c.args) {
        if (a == "$S") a = dir.file("sample.pcap");
        if (a == "$D") a = dir.file("db.sqlite3");
        args.push_back(a);
    }
    // 64 KiB, or 65536 bytes. The new database, the merged capture and the report must each need
    // more than this for their rows to fail as intended.
    CommandResult r = pcapstats_with_file_size_limit(args, dir.path(), 64 * 1024);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error_text), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::files_in(dir.path()), c.left);
}

// A new database stays behind, since some of its tables may have been written. A merge or a report
// is of no use in part, so their rows list only the two files that were there before.
INSTANTIATE_TEST_SUITE_P(Writes, FileSizeLimit,
                         testing::Values(FileSizeCase{"NewDatabase",
                                                      {"--no-progress", "-o", "new.sqlite3", "$S"},
                                                      "some tables could not be written",
                                                      {"db.sqlite3", "new.sqlite3", "sample.pcap"}},
                                         FileSizeCase{"Merge",
                                                      {"--merge", "$S", "$S"},
                                                      "cannot write the merged capture",
                                                      {"db.sqlite3", "sample.pcap"}},
                                         FileSizeCase{"Report",
                                                      {"--html", "report.html", "$D"},
                                                      "cannot write the report",
                                                      {"db.sqlite3", "sample.pcap"}}),
                         [](const testing::TestParamInfo<FileSizeCase>& info) {
                             return info.param.name;
                         });

// --report for an address of the capture prints its figures; for one the capture does not
// hold, the run says so and exits 1, and neither the store nor the database changes.
struct ReportCase {
    std::string name;
    std::string address;
    int exit_status;
    // The stream depends on exit_status. For an error it must follow "pcapstats: " at the start of
    // the line, for a report it may be anywhere in the output.
    std::string text;  // on standard output for a report, on standard error for an error
};
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportOption : public testing::TestWithParam<ReportCase> {};

// The database is filled from another capture first, so the test can tell an export that replaced
// the old rows from a run that stopped before touching them.
TEST_P(ReportOption, ReportsAnAddressOfTheCaptureOnly) {
    const ReportCase& c = GetParam();
    TempDir dir;
    const std::string capture = small_capture(dir);
    fixtures::write_udp_series(dir.file("old.pcap"), 50, us(1000), std::chrono::microseconds(1000));
    const std::string db = dir.file("r.sqlite3");
    ASSERT_EQ(pcapstats("-q -o " + db + " " + dir.file("old.pcap")).exit_status, 0);
    // The full contents and not just a count, so that a change to a single value is seen when the
    // run is refused.
    const std::string before = fixtures::dump_tables(db);

    CommandResult r =
        pcapstats("--no-progress --report '" + c.address + "' -o " + db + " " + capture);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    if (c.exit_status == 0) {
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("written: 100 packets, 2 hosts"), std::string::npos) << r.err;
        SQLite::Database check(db, SQLite::OPEN_READONLY);
        // The 2 hosts of the new capture alone: the export replaces the rows of the earlier one
        // and does not add to them.
        EXPECT_EQ(check.execAndGet("SELECT count(*) FROM ip_statistics").getInt(), 2);
    } else {
        ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("pcapstats: " + c.text, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("STATS FOR IP ADDRESS"), std::string::npos) << r.out;
        EXPECT_EQ(fixtures::dump_tables(db), before);
    }
}

// The empty address is a valid request for the report on the capture alone and exits 0, unlike an
// address that the capture lacks.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ReportOption,
    testing::Values(ReportCase{"InTheCapture", "10.0.0.1", 0, "Packets sent: 100\n"},
                    ReportCase{"CaptureOnly", "", 0, "#Packets: 100\n"},
                    ReportCase{"Absent", "10.9.9.9", 1, "10.9.9.9: no such address in "}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// An interface's if_tsoffset may put packets before 1970: the stored times are the true ones.
TEST(CommandLine, TimesBeforeTheEpochAreStoredAsTheyAre) {
    const struct {
        // In seconds, added to the packet times of the interface.
        std::int64_t offset;
        // The second row gives 1.25 - 2 = -0.75 s, stored as 23:59:59.250000 on the last day of
        // 1969, and the packet 1 s later falls at 0.25 s after the epoch. Cutting the seconds
        // towards zero would get the first one wrong. The last row has offset 0 as an ordinary
        // case to compare with.
        std::uint64_t micros;  // of the first packet, before the offset
        std::string first, last;
    } cases[] = {
        {-2000000000, 1000000000250000, "1938-04-24 22:13:20.250000", "1938-04-24 22:13:21.250000"},
        {-2, 1250000, "1969-12-31 23:59:59.250000", "1970-01-01 00:00:00.250000"},
        {0, 1700000000250000, "2023-11-14 22:13:20.250000", "2023-11-14 22:13:21.250000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        fixtures::PcapngFile f;
        f.interface(1, 65535, f.tsoffset(c.offset));
        f.enhanced(0, c.micros, fixtures::ethernet_frame(1));
        f.enhanced(0, c.micros + 1000000, fixtures::ethernet_frame(2));
        f.write(dir.file("old.pcapng"));
        // The stored timestamps are local time, so the zone is fixed to UTC for the expected texts
        // to hold on any machine.
        const CommandResult r = fixtures::run_pcapstats(
            "--no-progress -q -o old.sqlite3 old.pcapng", dir.path(), 60, "TZ=UTC");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        SQLite::Database db(dir.file("old.sqlite3"), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT timestampFirstPacket FROM file_statistics").getString(),
                  c.first);
        EXPECT_EQ(db.execAndGet("SELECT timestampLastPacket FROM file_statistics").getString(),
                  c.last);
    }
}

// The fuzz seeds of if_tsresol and if_tsoffset at their limits: each has one record far
// outside the years 0 to 9999 between two ordinary ones of the same flow. It counts as a bad
// timestamp, at the nearest end of those years, with one warning; the run ends cleanly (in
// the sanitizer build too: no sum or difference of timestamps leaves 64 bits).
TEST(CommandLine, TimestampsOutsideTheYearsCountAsBadWithAWarning) {
    const struct {
        std::string seed;
        std::string first, last;
    } cases[] = {
        {"tsoffset-largest.pcapng", "2023-11-14T22:13:20.000000Z", "9999-12-31T23:59:59.999999Z"},
        {"tsoffset-smallest.pcapng", "0000-01-01T00:00:00.000000Z", "2023-11-14T22:13:20.001000Z"},
        {"tsresol-seconds-all-ones.pcapng", "2023-11-14T22:13:20.000000Z",
         "9999-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        TempDir dir;
        const CommandResult r =
            fixtures::run_pcapstats("--no-progress -q --tests -o far " + std::string(SOURCE_DIR) +
                                        "/fuzz/pcapng-seeds/" + c.seed,
                                    dir.path(), 60, "TZ=UTC");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("1 record(s) have a timestamp the file cannot mean"),
                  std::string::npos)
            << r.err;
        SQLite::Database db(dir.file("far.sqlite3"), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT records || '/' || badTimestampRecords || ' ' || firstTime "
                                "|| ' ' || lastTime FROM capture_info")
                      .getString(),
                  "3/1 " + c.first + " " + c.last);
        EXPECT_EQ(db.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 3);
    }
}

TEST(CommandLine, TruncatedCaptureWarnsAndStillWrites) {
    TempDir dir;
    const std::string path = dir.file("cut.pcap");
    fixtures::write_udp_series(path, 20, us(1000), std::chrono::microseconds(1000));
    // Takes the last 10 bytes from the data of record 20, which leaves 19 whole records and a
    // header that promises more than the file holds.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
    CommandResult r = pcapstats("--no-progress " + path, dir.path());
    // A capture cut short gives a warning and still exits 0, with the records before the cut
    // stored.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("cut.pcap: capture ends early after record 19"), std::string::npos)
        << r.err;
    SQLite::Database db(dir.file("cut.sqlite3"), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 19);
}

TEST(CommandLine, FailingTableGivesExitOneWhileTheOthersAreWritten) {
    TempDir dir;
    const std::string capture = small_capture(dir);
    const std::string db_path = dir.file("locked.sqlite3");
    {
        // The block closes the connection before the run, so the only obstacle is the view and not
        // a lock. Tables and views share one set of names in SQLite, which is why the table ip_mac
        // cannot be created beside it.
        SQLite::Database db(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A view named like a table makes that table's writer fail.
        db.exec("CREATE VIEW ip_mac AS SELECT 1 AS x");
    }
    CommandResult r = pcapstats("--no-progress -o " + db_path + " " + capture, dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("locked.sqlite3: a table could not be written: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("some tables could not be written"), std::string::npos) << r.err;
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM ip_ports").getInt(), 2);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM ip_mac").getInt(), 1);  // the view, untouched
}

TEST(CommandLine, ProgressGoesToStandardErrorOnly) {
    TempDir dir;
    const std::string capture = small_capture(dir);
    CommandResult quiet = pcapstats("--no-progress -o q " + capture, dir.path());
    CommandResult shown = pcapstats("--progress -o p " + capture, dir.path());
    ASSERT_EQ(shown.exit_status, 0);
    // Only the part with the total is checked, as how often the display is refreshed depends on
    // the speed of the run.
    EXPECT_NE(shown.err.find("of 100 packets"), std::string::npos) << shown.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(shown.out, "");
}

namespace {

// Runs pcapstats in `cwd` with its file descriptor `closed_fd` (1 or 2) writing into a pipe
// that nobody reads any more, as after `2>&1 | head -c 1` once head has gone; the other one
// goes nowhere. Returns the exit status, or 128 + the signal.
int run_into_a_closed_pipe(const std::vector<std::string>& args, const std::string& cwd,
                           int closed_fd) {
    int p[2];
    if (pipe(p) != 0) return -1;
    ::close(p[0]);  // before the fork: no process holds the reading end
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, closed_fd == 1 ? 2 : 1);
        dup2(p[1], closed_fd);
        std::vector<std::string> words = {PCAPSTATS_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
        setenv("UBSAN_OPTIONS", "exitcode=87:halt_on_error=1", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

// A reader of standard error or output that has gone stops the lines, never the work: the
// database is written whole and the exit status is the work's.
TEST(CommandLine, ClosedStandardErrorOrOutputStopsTheLinesNotTheWork) {
    struct closed_case {
        std::vector<std::string> args;
        int closed_fd;
    };
    const std::vector<closed_case> cases = {
        {{"--progress", "-o", "db"}, 2},     // progress lines during the pass
        {{"--no-progress", "-o", "db"}, 2},  // the closing line after the export
        {{"--no-progress", "--report", "", "-o", "db"}, 1},
    };
    for (const closed_case& c : cases) {
        TempDir dir;
        const std::string capture = small_capture(dir);
        std::vector<std::string> args = c.args;
        args.push_back(capture);
        EXPECT_EQ(run_into_a_closed_pipe(args, dir.path(), c.closed_fd), 0)
            << testing::PrintToString(c.args);
        EXPECT_EQ(table_count(dir.file("db.sqlite3")), 15);
        SQLite::Database db(dir.file("db.sqlite3"), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM capture_info").getInt(), 1);
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCAPSTATS_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PCAPSTATS_TEST_UNDER_ASAN 1
#endif

// A run out of memory (an address-space limit on a capture of a new host per packet) says
// so in one line naming the capture, the stage and what it held, rather than
// "std::bad_alloc".
TEST(CommandLine, OutOfMemoryNamesTheCaptureTheStageAndWhatItHeld) {
#ifdef PCAPSTATS_TEST_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#else
    TempDir dir;
    const std::string capture = dir.file("flood.pcap");
    ASSERT_EQ(fixtures::run_command(std::string(MAKE_CAPTURE_BINARY) + " flood " + capture +
                                    " --packets 200000")
                  .exit_status,
              0);
    for (const int kib : {60000, 100000}) {
        const CommandResult r =
            fixtures::run_command("cd '" + dir.path() + "' && ulimit -v " + std::to_string(kib) +
                                  " && " + PCAPSTATS_BINARY + " --no-progress -q -o db " + capture);
        EXPECT_EQ(r.exit_status, 1) << kib << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << kib << r.err;
        EXPECT_NE(r.err.find(capture + ": out of memory in the pass after "), std::string::npos)
            << kib << r.err;
        EXPECT_NE(r.err.find(" addresses, "), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    }
#endif
}

// The scratch file of ended flows that cannot be made, or fills its file system (an 8 KiB
// one the test mounts where it may), fails the run with a line naming the capture and the
// directory TMPDIR gave.
TEST(CommandLine, ScratchFileOfEndedFlowsNamesTheCaptureAndItsDirectory) {
    TempDir dir;
    const std::string capture = dir.file("flood.pcap");
    ASSERT_EQ(fixtures::run_command(std::string(MAKE_CAPTURE_BINARY) + " flood " + capture +
                                    " --packets 20000")
                  .exit_status,
              0);
    const std::string run = PCAPSTATS_BINARY " --no-progress -q --flow-idle 0.000001 -o " +
                            dir.file("db") + " " + capture;
    const CommandResult missing =
        fixtures::run_command(kBinaryEnv + "TMPDIR=" + dir.file("none") + " " + run);
    EXPECT_EQ(missing.exit_status, 1) << missing.err;
    EXPECT_EQ(missing.err,
              "pcapstats: " + capture + ": cannot create the scratch file of ended flows in " +
                  dir.file("none") + " (TMPDIR names another): No such file or directory\n");

    std::filesystem::create_directory(dir.file("small"));
    const CommandResult full = fixtures::run_command(
        "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=8k tmpfs " +
        dir.file("small") + " && " + kBinaryEnv + "TMPDIR=" + dir.file("small") + " " + run + "'");
    if (full.err.find("mount") != std::string::npos ||
        full.err.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "cannot mount a file system here: " << full.err;
    }
    EXPECT_EQ(full.exit_status, 1) << full.err;
    EXPECT_EQ(full.err,
              "pcapstats: " + capture + ": cannot write the scratch file of ended flows in " +
                  dir.file("small") + " (TMPDIR names another): No space left on device\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
}

// A file name with an escape sequence reaches the terminal escaped, in an error line and in
// the closing line alike.
TEST(CommandLine, FileNamesArePrintedWithTheirControlCharactersEscaped) {
    TempDir dir;
    const std::string name = "x\x1b]0;owned\x07";
    small_capture(dir, name + ".pcap");
    const CommandResult missing = pcapstats("--no-progress 'y\x1b[2J.pcap'", dir.path());
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "pcapstats: y\\x1B[2J.pcap: no such file\n");
    const CommandResult written = pcapstats("--no-progress '" + name + ".pcap'", dir.path());
    EXPECT_EQ(written.exit_status, 0) << written.err;
    EXPECT_EQ(written.err.rfind("pcapstats: x\\x1B]0;owned\\x07.sqlite3 written: 100 packets", 0),
              0u)
        << written.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file(name + ".sqlite3")));
}

TEST(FixedDriver, RunsOnTheSampleCapture) {
    TempDir dir;
    // Started without any argument, which selects the fixed driver.
    CommandResult r =
        fixtures::run_command("cd '" + dir.path() + "' && " + kBinaryEnv + PCAPSTATS_BINARY);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "Starting application.");
    // Six significant digits again, so the text shows neither the added microsecond nor the exact
    // second of the packet.
    EXPECT_EQ(lines[1], "1.70929e+15");  // packet 87 of the sample, plus 1 us
    EXPECT_EQ(lines[2], "Loading pcap...");
    // The measured times differ from run to run, so only the words around them are compared.
    EXPECT_EQ(lines[3].rfind("empty loop: ", 0), 0u);
    EXPECT_EQ(lines[3].substr(lines[3].size() - 4), " sec");
    EXPECT_EQ(lines[4].rfind("Elapsed time is ", 0), 0u);
    // Exactly the old driver: no line end after the elapsed time, no closing line.
    EXPECT_NE(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
}

// The sample's generator documents what it wrote; the database must agree with it.
TEST(SampleCapture, DatabaseHoldsTheGeneratedTraffic) {
    TempDir dir;
    CommandResult r = pcapstats("--no-progress --tests -o db '" SAMPLE_CAPTURE "'", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    SQLite::Database db(dir.file("db.sqlite3"), SQLite::OPEN_READONLY);
    auto value = [&](const char* sql) { return db.execAndGet(sql).getInt64(); };
    EXPECT_EQ(value("SELECT packetCount FROM file_statistics"), 566);
    // "YYYY-MM-DD HH:MM:SS." takes 20 characters, so this leaves the six digits of the fraction.
    // They are the same in any time zone, and the test need not set one.
    EXPECT_EQ(
        db.execAndGet("SELECT timestampLastPacket FROM file_statistics").getString().substr(20),
        "850180");
    EXPECT_EQ(value("SELECT count(*) FROM ip_statistics"), 17);
    // 566 packets less 7 ARP frames, which have no IP sender, leaves 559 to be shared among the
    // hosts.
    EXPECT_EQ(value("SELECT sum(pktsSent) FROM ip_statistics"), 566 - 7);  // all but ARP
    EXPECT_EQ(value("SELECT count(*) FROM conv_statistics"), 7);
    EXPECT_EQ(value("SELECT sum(mssCount) FROM tcp_mss_dist"), 13);
    EXPECT_EQ(value("SELECT sum(winCount) FROM tcp_syn_win"), 13);
    EXPECT_EQ(value("SELECT sum(tosCount) FROM ip_tos WHERE tosValue = 184"), 200);
    EXPECT_EQ(value("SELECT sum(protocolCount) FROM ip_protocols WHERE protocolName = 'ICMPv6'"),
              8);
    EXPECT_EQ(value("SELECT sum(incorrectTCPChecksumCount) FROM interval_statistics"), 2);
    EXPECT_EQ(value("SELECT count(*) FROM ip_mac WHERE macAddress = ''"), 0);
}

// The database of the sample capture, row for row, as an earlier version wrote it: every
// value of every row, compared in sorted row order.
TEST(SampleCapture, DatabaseIsUnchangedRowForRow) {
    TempDir dir;
    // The first and last timestamps are written in local time.
    CommandResult r =
        fixtures::run_command("cd '" + dir.path() + "' && TZ=UTC " + kBinaryEnv +
                              PCAPSTATS_BINARY " --no-progress --tests -o db '" SAMPLE_CAPTURE "'");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // After an intended change of the results: rewrite the file from this build, then
    // review its diff before committing it.
    if (std::getenv("PCAPSTATS_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(SAMPLE_GOLDEN)
            << fixtures::dump_tables(dir.file("db.sqlite3"), fixtures::kWireTables);
        GTEST_SKIP() << "rewrote " SAMPLE_GOLDEN;
    }
    std::ifstream golden(SAMPLE_GOLDEN);
    ASSERT_TRUE(golden) << SAMPLE_GOLDEN;
    const std::string expected((std::istreambuf_iterator<char>(golden)),
                               std::istreambuf_iterator<char>());
    // The file holds the eleven tables; the wire-true ones have tests of their own.
    EXPECT_EQ(fixtures::dump_tables(dir.file("db.sqlite3"), fixtures::kWireTables), expected);
}

// --- Captures from the wild ---------------------------------------------------------------

namespace {

// Called while gtest builds the list of tests, before any of them runs. The error_code form of the
// iterator therefore matters: a missing directory gives an empty loop where the other form would
// throw.
std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(CORPUS_DIR, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".pcap" || ext == ".pcapng") {
            files.push_back(entry.path().filename().string());
        }
    }
    // Directory order is unspecified; sorting keeps the order of the tests the same from run to
    // run.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        files.push_back("");  // keeps the suite instantiated; the test skips
    }
    return files;
}

}  // namespace

class Corpus : public testing::TestWithParam<std::string> {};

// Asks nothing about the figures, only for one of two clean endings: exit 0 with a full database,
// or exit 1 with a single line naming the file and no database.
TEST_P(Corpus, EndsCleanlyWithADatabaseOrOneClearError) {
    if (GetParam().empty()) {
        GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    }
    TempDir dir;
    const std::string file = std::string(CORPUS_DIR) + "/" + GetParam();
    CommandResult r =
        fixtures::run_pcapstats("--tests --no-progress -o db '" + file + "'", dir.path(), 30);
    // A sanitizer may report a problem and let the program go on to exit 0, so its messages are
    // looked for in the text as well as the status.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    // A crash or a run stopped from outside ends with some other status and fails here.
    ASSERT_TRUE(r.exit_status == 0 || r.exit_status == 1) << "status " << r.exit_status << r.err;
    if (r.exit_status == 0) {
        EXPECT_EQ(table_count(dir.file("db.sqlite3")), 15);
    } else {
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find(GetParam()), std::string::npos) << err[0];
        EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // so "a-b.pcap" becomes "a_b_pcap". Names must also be unique: two
                             // files that differ only in such characters would clash.
                             std::string name = info.param.empty() ? "none" : info.param;
                             for (char& c : name) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can have for bytes outside ASCII, hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(SampleCapture, GeneratorReproducesTheShippedFile) {
    TempDir dir;
    CommandResult r =
        fixtures::run_command(std::string(MAKE_CAPTURE_BINARY) + " sample " + dir.file("s.pcap"));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // cmp exits 0 only if the files are the same byte for byte, so the generator must not depend
    // on the clock or on unseeded random numbers. It names the first difference on standard
    // output, which is why cmp.out is shown on failure.
    CommandResult cmp =
        fixtures::run_command("cmp " + dir.file("s.pcap") + " '" SAMPLE_CAPTURE "'");
    EXPECT_EQ(cmp.exit_status, 0) << cmp.out;
}
