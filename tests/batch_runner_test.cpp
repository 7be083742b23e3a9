// Several captures in one command: the plan, the channel from the children, and the
// binary run over several small captures.
#include "run/batch_runner.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::lines_of;
using fixtures::TempDir;
using fixtures::us;

// --- Which database each capture gets -----------------------------------------------------

struct PlanCase {
    // gtest appends it to the test's name, so it holds only letters, digits and underscores and is
    // unique within the suite.
    std::string name;
    // Order matters in a refused case: the test looks for the first and the last entry in the
    // message, so the two that collide stand at the ends and bystanders between them.
    std::vector<std::string> captures;
    // When empty, the expected databases have no directory part.
    std::string directory;
    std::vector<std::string> databases;  // empty: refused
};
// gtest finds this overload by the argument's type and prints the case by its name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class BatchPlan : public testing::TestWithParam<PlanCase> {};

// Covers both outcomes of plan_batch, chosen by whether the case lists databases. A new case with
// that list left empty is therefore taken as one that must be refused.
TEST_P(BatchPlan, NamesEachDatabaseAfterItsCaptureOrRefusesACollision) {
    const PlanCase& c = GetParam();
    if (c.databases.empty()) {
        // Only std::invalid_argument counts as a refusal. Another exception type leaves the body
        // and gtest reports a failure, and a normal return reaches ADD_FAILURE.
        try {
            plan_batch(c.captures, c.directory);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            // The message names both captures so that the user knows which to rename.
            const std::string text = e.what();
            EXPECT_NE(text.find(c.captures.front()), std::string::npos) << text;
            EXPECT_NE(text.find(c.captures.back()), std::string::npos) << text;
        }
        return;
    }
    std::vector<std::string> databases;
    // The vectors are compared position by position, so the jobs must come in the order of the
    // captures as well as carry the right names.
    for (const batch_job& job : plan_batch(c.captures, c.directory)) {
        databases.push_back(job.database);
    }
    EXPECT_EQ(databases, c.databases);
}

// A database takes the capture's name without its last extension, unless captures would then share
// a name; those keep the extension. In OnlyTheExtensionDiffers day.pcap, a/day.pcapng and day all
// reduce to day, so they become day.pcap.sqlite3, day.pcapng.sqlite3 and day.sqlite3, while
// other.pcap has no rival and becomes other.sqlite3. A clash that remains is refused, as for
// a/day.pcap and b/day.pcap. Case counts, so Day and day do not clash.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchPlan,
    testing::Values(
        PlanCase{"CurrentDirectory",
                 {"/data/mon.pcap", "tue.pcapng", "wed"},
                 "",
                 {"mon.sqlite3", "tue.sqlite3", "wed.sqlite3"}},
        PlanCase{"OutputDirectory",
                 {"a/mon.pcap", "b/tue.pcap"},
                 "out",
                 {"out/mon.sqlite3", "out/tue.sqlite3"}},
        PlanCase{"OnlyTheLastExtensionGoes",
                 {"x.pcap.1", "y.tar.pcap"},
                 "d",
                 {"d/x.pcap.sqlite3", "d/y.tar.sqlite3"}},
        PlanCase{"LastExtensionsDifferAndStay",
                 {"x.pcap.1", "x.pcap.2"},
                 "d",
                 {"d/x.pcap.1.sqlite3", "d/x.pcap.2.sqlite3"}},
        PlanCase{"SameNameInTwoDirectories", {"a/day.pcap", "b/day.pcap"}, "", {}},
        PlanCase{"SameNameInTwoDirectoriesBesideAnotherExtension",
                 {"a/day.pcap", "day.pcapng", "b/day.pcap"},
                 "",
                 {}},
        PlanCase{"OnlyTheExtensionDiffers",
                 {"day.pcap", "other.pcap", "a/day.pcapng", "day"},
                 "out",
                 {"out/day.pcap.sqlite3", "out/other.sqlite3", "out/day.pcapng.sqlite3",
                  "out/day.sqlite3"}},
        // x.pcap keeps its extension beside x.pcapng, and then meets x.pcap.gz.
        PlanCase{"KeptExtensionMeetsAnotherStem", {"x.pcap", "x.pcapng", "x.pcap.gz"}, "", {}},
        PlanCase{"SameCaptureTwice", {"day.pcap", "x.pcap", "day.pcap"}, "", {}},
        PlanCase{
            "LettersDifferInCase", {"Day.pcap", "day.pcap"}, "", {"Day.sqlite3", "day.sqlite3"}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// --- The channel from a child -------------------------------------------------------------

TEST(StatusChannel, MessagesComeBackAsTheyWereSent) {
    const std::vector<status_message> messages = {
        {status_message::progress, 4096, 200000, 0},
        {status_message::progress, 0, 0, 0},
        {status_message::finished, 18446744073709551615ull, 0, 2000},
        {status_message::skipped, 566, 0, 17},
    };
    for (const status_message& m : messages) {
        const std::string line = format_status(m);
        ASSERT_EQ(line.back(), '\n');
        const auto back = parse_status(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(back->kind, m.kind) << line;
        EXPECT_EQ(back->packets, m.packets) << line;
        EXPECT_EQ(back->total, m.total) << line;
        EXPECT_EQ(back->hosts, m.hosts) << line;
    }
}

TEST(StatusChannel, RejectsLinesItDidNotWrite) {
    // The entries break the form in different ways: nothing at all, missing numbers, one number
    // too many, an unknown word, a letter for a number, a trailing space and a minus sign. The
    // sign needs its own case because functions such as strtoull accept it and wrap -1 to the
    // largest value.
    for (const char* line : {"", "progress", "progress 1", "progress 1 2 3", "done 1 2",
                             "progress x 2", "finished 1 2 ", "progress -1 2"}) {
        EXPECT_FALSE(parse_status(line).has_value()) << '"' << line << '"';
    }
}

// --- The binary over several captures -----------------------------------------------------

namespace {

// Runs through this helper get TZ=UTC, so text that depends on the time zone is the same on each
// machine and matches the GNU parallel recipe, which exports the same setting.
CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats(args, cwd, 120, "TZ=UTC");
}

// Splits at tabs. std::getline gives nothing for an empty last field, so a result line without its
// last value shows as four fields instead of five.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(field);
    }
    return fields;
}

// Four small captures of different kinds in `dir`/captures; returns their paths.
std::vector<std::string> small_captures(const TempDir& dir) {
    // copy_file below throws when its target exists, so call this once for each test directory.
    std::filesystem::create_directory(dir.file("captures"));
    const std::string office = dir.file("captures/office.pcap");
    std::filesystem::copy_file(SAMPLE_CAPTURE, office);

    const std::string udp = dir.file("captures/udp.pcap");
    fixtures::write_udp_series(udp, 300, us(1700000000), std::chrono::microseconds(700));

    std::vector<fixtures::RawRecord> records;
    // Clients repeat every 7 frames and source ports every 3, so the 120 frames cover 7 * 3 = 21
    // pairs of client and port, all towards one server: eight addresses. SYN falls on k = 0, 9,
    // ..., 117, which is 14 frames, all from port 40000 because 9 is a multiple of 3.
    for (int k = 0; k < 120; ++k) {
        Tins::EthernetII frame =
            fixtures::eth_tcp("192.168.1." + std::to_string(k % 7 + 1), 40000 + k % 3,
                              "198.51.100.9", 443, k % 9 == 0 ? Tins::TCP::SYN : Tins::TCP::ACK);
        records.push_back({fixtures::bytes_of(frame), us(1710000000, k * 1333)});
    }
    const std::string tcp = dir.file("captures/tcp.pcapng");
    fixtures::write_pcapng(tcp, records);

    // Cut short: a warning, and still a database.
    const std::string cut = dir.file("captures/cut.pcap");
    fixtures::write_udp_series(cut, 40, us(1000), std::chrono::microseconds(1000));
    // Removing ten bytes leaves the last of the 40 records incomplete, while those before it can
    // still be read.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 10);
    // Tests index this list: 1 must stay udp and 2 tcp. The stems must differ too, because the
    // helpers name databases by stem.
    return {office, udp, tcp, cut};
}

// Each path brings its own leading space, so the result can follow the options directly. The
// single quotes keep the shell from splitting at tabs or newlines; a path must not contain a
// single quote itself.
std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) {
        text += " '" + p + "'";
    }
    return text;
}

// Drops the last extension only, as the batch does when stems differ: captures/tcp.pcapng gives
// tcp.
std::string stem_of(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

// The database of each capture from a run of its own.
std::map<std::string, std::string> single_runs(const TempDir& dir,
                                               const std::vector<std::string>& captures,
                                               const std::string& options) {
    // The result is keyed by stem, so two captures that share one would overwrite each other's
    // database and dump. The test with x.pcap and x.pcapng fills a map keyed by file name instead.
    std::filesystem::create_directories(dir.file("single"));
    std::map<std::string, std::string> dumps;
    for (const std::string& capture : captures) {
        const std::string db = dir.file("single/" + stem_of(capture) + ".sqlite3");
        // The capture stands unquoted here, unlike in joined, so its path must hold no character
        // that is special to the shell.
        CommandResult r =
            pcapstats("--no-progress -q " + options + " -o " + db + " " + capture, dir.path());
        // A fatal ASSERT needs a function that returns void, so a failed run is only recorded here
        // and the loop goes on.
        EXPECT_EQ(r.exit_status, 0) << capture << r.err;
        dumps[stem_of(capture)] = fixtures::dump_tables(db);
    }
    return dumps;
}

// Opens read-only, so a database that was not written throws instead of being created empty. The
// result is the first column of the query's first row.
std::int64_t value(const std::string& db_path, const std::string& sql) {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
}

}  // namespace

struct BatchCase {
    std::string name;
    // Given to the single runs as well as to the batch, so a run of one capture must accept -j
    // too.
    std::string options;
};
void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

// The prefix given at instantiation makes the parameterized tests a suite named
// Jobs/SeveralCaptures, apart from the plain TEST cases below that use SeveralCaptures alone.
class SeveralCaptures : public testing::TestWithParam<BatchCase> {};

// Runs each capture alone first and keeps those dumps as the reference; the batch must then
// reproduce them whatever the number of jobs.
TEST_P(SeveralCaptures, GiveTheDatabasesOfSingleRunsAndOneLineEach) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    const auto expected = single_runs(dir, captures, GetParam().options);

    // Neither batch nor batch/dbs exists yet, so the program has to create the whole path.
    CommandResult r = pcapstats(
        "--no-progress " + GetParam().options + " -o batch/dbs" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Standard error: the warning of the cut capture and the summary.
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_NE(err[0].find("cut.pcap: capture ends early"), std::string::npos) << r.err;

    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), captures.size()) << r.out;
    // Captures that run at the same time may finish in any order, so a line is tied to its capture
    // by its first field. The set catches a capture reported twice, and the comparison after the
    // loop one left out.
    std::set<std::string> seen;
    std::int64_t packets = 0;
    for (const std::string& line : out) {
        packets += std::stoll(fields_of(line).at(2));
        const std::vector<std::string> f = fields_of(line);
        ASSERT_EQ(f.size(), 5u) << line;
        const std::string stem = stem_of(f[0]);
        EXPECT_TRUE(seen.insert(f[0]).second) << line;
        EXPECT_EQ(f[1], "batch/dbs/" + stem + ".sqlite3") << line;
        // The database field is relative to the directory the program ran in, here the test's own.
        const std::string db = dir.file(f[1]);
        EXPECT_EQ(f[2], std::to_string(value(db, "SELECT packetCount FROM file_statistics")))
            << line;
        EXPECT_EQ(f[3], std::to_string(value(db, "SELECT count(*) FROM ip_statistics"))) << line;
        EXPECT_GE(std::stod(f[4]), 0.0) << line;
        EXPECT_EQ(fixtures::dump_tables(db), expected.at(stem)) << stem;
    }
    EXPECT_EQ(seen, std::set<std::string>(captures.begin(), captures.end()));
    // rfind with position 0 tests for a prefix. The elapsed time after it varies, so only its unit
    // is checked. The packet total must be the sum over the result lines.
    EXPECT_EQ(err[1].rfind("pcapstats: 4 captures: 4 written, 0 skipped, 0 failed, " +
                               std::to_string(packets) + " packets, ",
                           0),
              0u)
        << err[1];
    EXPECT_EQ(err[1].substr(err[1].size() - 2), " s") << err[1];
}

// The case without options leaves the number of jobs to the program's default.
INSTANTIATE_TEST_SUITE_P(
    Jobs, SeveralCaptures,
    testing::Values(BatchCase{"OneAtATime", "-j 1"}, BatchCase{"FourAtOnce", "-j 4"},
                    BatchCase{"AsManyAsCores", ""}, BatchCase{"WithTests", "-j 4 --tests"},
                    BatchCase{"WithTestsAndVlan", "-j 2 --tests --vlan"}),
    [](const testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

TEST(SeveralCaptures, DatabasesGoToTheCurrentDirectoryWithoutOutput) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    // The captures lie in the subdirectory captures and the run starts one level above; the
    // databases must land where it starts, not beside the captures.
    CommandResult r = pcapstats("--no-progress -j 3" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const std::string& capture : captures) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(stem_of(capture) + ".sqlite3"))) << capture;
    }
}

TEST(SeveralCaptures, ProgressIsOneLineOnStandardError) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    // -q and --progress are combined: progress must still appear on standard error, and standard
    // output must keep one result line for each capture.
    CommandResult r = pcapstats("--progress -q -j 2 -o dbs" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Redrawn in place and erased at the end; the warning of the cut capture has a line.
    EXPECT_NE(r.err.find(" of 4 captures, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" packets/s"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("packets ("), std::string::npos) << "a child's own progress: " << r.err;
    EXPECT_EQ(lines_of(r.out).size(), captures.size()) << r.out;
    EXPECT_EQ(r.out.find("captures, "), std::string::npos) << r.out;
}

// A report page without what its capture_info record tells of the run itself (the
// command line, when it started, how long it took), which differs from run to run.
std::string without_run_record(std::string page) {
    // The value may be a quoted string with escapes, a number or null. Only the value is replaced,
    // so "runSeconds":0.52 becomes "runSeconds":_ and a key that one page lacks still makes the
    // pages differ.
    static const std::regex run(
        R"re("(options|runStarted|runSeconds)":("(\\.|[^"\\])*"|[-+.0-9eE]+|null))re");
    return std::regex_replace(page, run, "\"$1\":_");
}

// --html names a directory: each capture's report is the one a single run writes.
TEST(SeveralCaptures, HtmlGivesEachCaptureTheReportOfItsSingleRun) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    std::filesystem::create_directories(dir.file("single"));
    std::filesystem::create_directories(dir.file("dbs"));
    std::map<std::string, std::string> expected;
    for (const std::string& capture : captures) {
        const std::string stem = stem_of(capture);
        // These databases go to dbs, where the batch below writes again, so the batch also has to
        // cope with databases that already exist.
        CommandResult r = pcapstats("--no-progress -q --tests -o dbs/" + stem + ".sqlite3" +
                                        " --html single/" + stem + ".html " + capture,
                                    dir.path());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::ifstream page(dir.file("single/" + stem + ".html"));
        expected[stem] = without_run_record(std::string(std::istreambuf_iterator<char>(page), {}));
        // Stops here when the single run left no page, since an empty reference proves nothing.
        ASSERT_FALSE(expected[stem].empty()) << stem;
    }
    CommandResult r =
        pcapstats("--no-progress --tests -o dbs --html reports" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), captures.size()) << r.out;
    for (const std::string& capture : captures) {
        std::ifstream page(dir.file("reports/" + stem_of(capture) + ".html"));
        const std::string written(std::istreambuf_iterator<char>(page), {});
        // Shows that the page still spells this key as without_run_record expects. Otherwise the
        // start time would stay in the text and the comparison below would fail for no visible
        // reason.
        EXPECT_NE(written.find("\"runStarted\":\""), std::string::npos) << capture;
        EXPECT_EQ(without_run_record(written), expected[stem_of(capture)]) << capture;
    }
}

// A test directory with x.pcap and x.pcapng runs as one batch; each keeps its extension in
// its database, which is the database of its single run.
TEST(SeveralCaptures, CapturesThatDifferOnlyInTheirExtensionRunAsOneBatch) {
    TempDir dir;
    const std::vector<std::string> four = small_captures(dir);
    std::filesystem::rename(four[1], dir.file("captures/x.pcap"));    // udp
    std::filesystem::rename(four[2], dir.file("captures/x.pcapng"));  // tcp
    const std::vector<std::string> captures = {dir.file("captures/x.pcap"),
                                               dir.file("captures/x.pcapng")};
    std::map<std::string, std::string> expected;
    for (const std::string& capture : captures) {
        const std::string db = dir.file("single.sqlite3");
        // Both single runs write the same path, so the first one's database goes before the second
        // run. On the first pass nothing is there, which remove does not treat as an error.
        std::filesystem::remove(db);
        ASSERT_EQ(pcapstats("-q --tests -o " + db + " " + capture, dir.path()).exit_status, 0);
        expected[std::filesystem::path(capture).filename().string()] = fixtures::dump_tables(db);
    }
    // With equal dumps, a batch that swapped the two databases would pass.
    ASSERT_NE(expected["x.pcap"], expected["x.pcapng"]);
    CommandResult r = pcapstats("--no-progress -q --tests -o dbs" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // -q drops the summary too
    // Compares the whole directory listing, so a leftover file or an additional x.sqlite3 fails as
    // well.
    EXPECT_EQ(fixtures::files_in(dir.file("dbs")),
              (std::vector<std::string>{"x.pcap.sqlite3", "x.pcapng.sqlite3"}));
    for (const auto& [name, dump] : expected) {
        EXPECT_EQ(fixtures::dump_tables(dir.file("dbs/" + name + ".sqlite3")), dump) << name;
    }
}

// A directory named with its final slash is a directory also when a glob gave one capture.
// Run again with --skip-existing: a database made from the capture as it is stays; one of a
// capture changed since (same name, other bytes of the same size) and one without the
// capture's record (an older kind) are written again. Every line keeps its five fields.
TEST(SeveralCaptures, SkipExistingLeavesOnlyTheDatabasesOfUnchangedCaptures) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    const std::string& office = captures[0];
    const std::string& udp = captures[1];
    const std::string& tcp = captures[2];
    ASSERT_EQ(pcapstats("--no-progress -q -o dbs" + joined(captures), dir.path()).exit_status, 0);
    ASSERT_EQ(pcapstats("--no-progress -q --no-wire-tables -o dbs/tcp.sqlite3 " + tcp, dir.path())
                  .exit_status,
              0);
    const auto size = std::filesystem::file_size(udp);
    fixtures::write_udp_series(udp, 300, us(1600000000), std::chrono::microseconds(700));
    ASSERT_EQ(std::filesystem::file_size(udp), size);
    const auto expected = single_runs(dir, captures, "");
    std::map<std::string, std::filesystem::file_time_type> before;
    for (const std::string& c : captures) {
        const std::string db = dir.file("dbs/" + stem_of(c) + ".sqlite3");
        before[stem_of(c)] = std::filesystem::last_write_time(db);
    }

    CommandResult r =
        pcapstats("--no-progress --skip-existing -j 2 -o dbs" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::set<std::string> kept = {stem_of(office), stem_of(captures[3])};
    for (const std::string& c : captures) {
        const std::string stem = stem_of(c);
        const std::string db = dir.file("dbs/" + stem + ".sqlite3");
        const bool skipped = kept.count(stem) > 0;
        EXPECT_EQ(
            r.err.find(c + ": skipped: dbs/" + stem + ".sqlite3 is complete") != std::string::npos,
            skipped)
            << r.err;
        EXPECT_EQ(std::filesystem::last_write_time(db) == before[stem], skipped) << stem;
        EXPECT_EQ(fixtures::dump_tables(db), expected.at(stem)) << stem;
    }
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), captures.size()) << r.out;
    for (const std::string& line : out) {
        const std::vector<std::string> f = fields_of(line);
        ASSERT_EQ(f.size(), 5u) << line;
        const std::string db = dir.file(f[1]);
        EXPECT_EQ(f[2], std::to_string(value(db, "SELECT packetCount FROM file_statistics")))
            << line;
        EXPECT_EQ(f[3], std::to_string(value(db, "SELECT count(*) FROM ip_statistics"))) << line;
    }
    // Only the packets of the captures written count in the summary.
    const std::string written_packets = std::to_string(300 + 120);
    EXPECT_NE(r.err.find("pcapstats: 4 captures: 2 written, 2 skipped, 0 failed, " +
                         written_packets + " packets, "),
              std::string::npos)
        << r.err;
}

// One capture: the database stays and a line on standard error says why; standard output
// stays empty.
TEST(SeveralCaptures, SkipExistingForOneCaptureSaysSoOnStandardError) {
    TempDir dir;
    const std::string db = dir.file("office.sqlite3");
    ASSERT_EQ(pcapstats("--no-progress -q -o " + db + " " + SAMPLE_CAPTURE, dir.path()).exit_status,
              0);
    const auto before = std::filesystem::last_write_time(db);
    CommandResult r =
        pcapstats("--no-progress --skip-existing -o " + db + " " + SAMPLE_CAPTURE, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(": skipped: " + db + " is complete and was made from this capture"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::filesystem::last_write_time(db), before);

    // The timestamp lookup needs the pass: that run is not skipped.
    r = pcapstats("--no-progress -q --skip-existing --timestamp 1 -o " + db + " " + SAMPLE_CAPTURE,
                  dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
    EXPECT_NE(std::filesystem::last_write_time(db), before);
}

// A directory named with its final slash is a directory also when a glob gave one capture.
TEST(SeveralCaptures, OutputEndingInSlashIsADirectoryForOneCaptureToo) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    for (const std::string dbs : {"one/", "many/"}) {
        // The first pass gives one capture and the second all four. captures[1] is in both, so the
        // same database name can be checked each time.
        const std::string list = dbs == "one/" ? " " + captures[1] : joined(captures);
        CommandResult r = pcapstats("--no-progress -q -o " + dbs + list, dir.path());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(dir.file(dbs + stem_of(captures[1]) + ".sqlite3")))
            << dbs;
        // If the slash were read as part of a file name, adding the extension to one/ would give
        // one/.sqlite3.
        EXPECT_FALSE(std::filesystem::exists(dir.file(dbs + ".sqlite3"))) << dbs;
    }
}

struct FailureCase {
    std::string name;
    std::string capture;  // in the test's directory
    std::string error_text;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SeveralCapturesOneFails : public testing::TestWithParam<FailureCase> {};

TEST_P(SeveralCapturesOneFails, TheOthersAreWrittenAndTheStatusIsOne) {
    TempDir dir;
    std::vector<std::string> captures = small_captures(dir);
    // The bad inputs are made for each case and the parameter picks one of them; missing.pcap is
    // the one that is not made.
    std::ofstream(dir.file("text.pcap")) << "hello, this is text\n";
    fixtures::write_pcap(dir.file("wpan.pcap"), {{{0x41, 0x88, 0x00, 0x21}, us(1)}}, 195);
    std::filesystem::create_directory(dir.file("folder.pcap"));
    const std::string bad = dir.file(GetParam().capture);
    // Second place, not last, so that good captures still follow the failing one and show that the
    // batch goes on.
    captures.insert(captures.begin() + 1, bad);

    CommandResult r = pcapstats("--no-progress -j 2 -o dbs" + joined(captures), dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("pcapstats: 5 captures: 4 written, 0 skipped, 1 failed, ", 0), 0u)
        << err.back();
    // What remains after the summary is the warning about cut.pcap and the error, in either order,
    // so the loop filters by text and not by position.
    err.pop_back();
    std::vector<std::string> errors;
    for (const std::string& line : err) {
        if (line.find("warning: ") == std::string::npos) {
            errors.push_back(line);
        }
    }
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find(bad), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(GetParam().error_text), std::string::npos) << errors[0];
    // A failed capture must leave no database behind, since a later reader could take it for a
    // result.
    EXPECT_FALSE(std::filesystem::exists(dir.file("dbs/" + stem_of(bad) + ".sqlite3")));
    EXPECT_EQ(lines_of(r.out).size(), captures.size() - 1) << r.out;
    EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
    for (const std::string& capture : captures) {
        if (capture != bad) {
            // 15 is the number of tables a run without --tests writes; a change to the schema has
            // to change it here. Views and indexes are not counted.
            EXPECT_EQ(value(dir.file("dbs/" + stem_of(capture) + ".sqlite3"),
                            "SELECT count(*) FROM sqlite_master WHERE type='table'"),
                      15)
                << capture;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SeveralCapturesOneFails,
    testing::Values(FailureCase{"NotACapture", "text.pcap", "not a readable pcap"},
                    FailureCase{"Missing", "missing.pcap", "no such file"},
                    FailureCase{"UnsupportedLinkType", "wpan.pcap", "link type 195"},
                    FailureCase{"Directory", "folder.pcap", "is a directory"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A table that cannot be written: the writers' lines reach standard error with the name of
// the capture, never the result lines on standard output.
TEST(SeveralCaptures, TableFailureIsReportedOnStandardErrorAgainstItsCapture) {
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    std::filesystem::create_directory(dir.file("dbs"));
    {
        // Tables and views share one namespace in SQLite, so the view ip_mac blocks the table of
        // that name. The enclosing block closes the connection before the program opens the file.
        SQLite::Database db(dir.file("dbs/udp.sqlite3"),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE VIEW ip_mac AS SELECT 1 AS x");
    }
    CommandResult r = pcapstats("--no-progress -o dbs" + joined(captures), dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out.find("Exception"), std::string::npos) << r.out;
    // The capture with the failed table gets no result line, so a script that reads standard
    // output does not take its database as complete.
    EXPECT_EQ(lines_of(r.out).size(), captures.size() - 1) << r.out;
    EXPECT_NE(r.err.find("udp.sqlite3: a table could not be written: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("udp.sqlite3: some tables could not be written"), std::string::npos)
        << r.err;
}

struct UsageCase {
    std::string name;
    // Part of a shell command line, with paths relative to the test's directory.
    std::string args;
    std::string error_text;
};
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class SeveralCapturesUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(SeveralCapturesUsage, RefusedBeforeAnythingRuns) {
    TempDir dir;
    small_captures(dir);
    std::filesystem::create_directory(dir.file("other"));
    // Gives a second capture with the stem udp in another directory, which the case
    // TwoCapturesOneDatabase needs.
    std::filesystem::copy_file(dir.file("captures/udp.pcap"), dir.file("other/udp.pcap"));
    std::ofstream(dir.file("file.txt")) << "x";
    CommandResult r = pcapstats("--no-progress " + GetParam().args, dir.path());
    // Status 2 marks a wrong command line, apart from the 1 that a batch returns when a capture
    // fails.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().error_text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("dbs")));
    // Some cases give no -o, and their databases would land in the current directory, so checking
    // dbs alone is not enough.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".sqlite3") << entry.path();
    }
}

// ReportNamedAsTheIndex names captures/index.pcap, which small_captures does not make: the refusal
// has to come from the name, before a file is opened. Its report would take pages/index.html, the
// page that lists the batch.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeveralCapturesUsage,
    testing::Values(
        UsageCase{"TwoCapturesOneDatabase",
                  "-o dbs captures/office.pcap captures/udp.pcap other/udp.pcap",
                  "captures/udp.pcap and other/udp.pcap would both write the database "
                  "udp.sqlite3"},
        UsageCase{"SameCaptureTwice", "captures/udp.pcap captures/udp.pcap", "udp.sqlite3"},
        UsageCase{"OutputIsAFile", "-o file.txt captures/udp.pcap captures/tcp.pcapng",
                  "file.txt: with several captures -o names a directory"},
        UsageCase{"Report", "--report 10.0.0.1 -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "take one capture"},
        UsageCase{"HtmlIsAFile", "--html file.txt -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "file.txt: with several captures --html names a directory"},
        UsageCase{"Merge", "--merge captures/udp.pcap captures/office.pcap captures/tcp.pcapng",
                  "take one capture"},
        UsageCase{"ReportNamedAsTheIndex",
                  "--html pages -o dbs captures/index.pcap captures/udp.pcap",
                  "captures/index.pcap: its report would be pages/index.html"},
        UsageCase{"Timestamp", "--timestamp 3 -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "take one capture"},
        UsageCase{"NoJobs", "-j 0 -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "--jobs: '0' is not a whole number of at least 1"},
        UsageCase{"NegativeJobs", "-j -1 -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "--jobs: '-1' is not a whole number of at least 1"},
        UsageCase{"JobsNotANumber", "-j 1x -o dbs captures/udp.pcap captures/tcp.pcapng",
                  "--jobs: '1x' is not a whole number of at least 1"},
        UsageCase{"StandardInput", "-o dbs captures/udp.pcap -",
                  "-: standard input is read by a run of one capture"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

TEST(BatchResultLine, EscapesControlCharactersAndBackslashes) {
    const struct {
        std::string name, field;
    } cases[] = {
        {"captures/office.pcap", "captures/office.pcap"},
        {"a\tb.pcap", "a\\tb.pcap"},
        {"line\nbreak.pcap", "line\\nbreak.pcap"},
        {"back\\slash.pcap", "back\\\\slash.pcap"},
        {"\\t.pcap", "\\\\t.pcap"},  // a backslash and a t stays two characters apart
        {"é ünïcode, spaces; 'quotes'.pcap", "é ünïcode, spaces; 'quotes'.pcap"},
        // An escape sequence that would retitle the terminal, and a C1 one.
        {"\x1b]0;owned\x07.pcap", "\\x1B]0;owned\\x07.pcap"},
        {"\xc2\x9b"
         "31m.pcap",
         "\\xC2\\x9B31m.pcap"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_field(c.name), c.field) << c.name;
    }
}

namespace {

// The text escape_field was given.
std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\\' && k + 1 < field.size()) {
            const char next = field[++k];
            if (next == 'x' && k + 2 < field.size()) {
                text += static_cast<char>(std::stoi(field.substr(k + 1, 2), nullptr, 16));
                k += 2;
                continue;
            }
            text += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            text += field[k];
        }
    }
    return text;
}

}  // namespace

TEST(SeveralCaptures, NamesWithControlCharactersKeepOneLineOfFiveFields) {
    TempDir dir;
    const std::vector<std::string> names = {"tab\there.pcap", "new\nline.pcap", "back\\slash.pcap",
                                            "esc\x1b[31mred.pcap", "plain.pcap"};
    std::vector<std::string> captures;
    for (const std::string& name : names) {
        captures.push_back(dir.file(name));
        fixtures::write_udp_series(captures.back(), 20, us(1700000000),
                                   std::chrono::microseconds(1000));
    }
    CommandResult r = pcapstats("--no-progress -j 2 -o dbs" + joined(captures), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), names.size()) << r.out;
    std::set<std::string> seen;
    for (const std::string& line : out) {
        const std::vector<std::string> f = fields_of(line);
        ASSERT_EQ(f.size(), 5u) << line;
        const std::string capture = unescaped(f[0]);
        seen.insert(capture);
        const std::string database = unescaped(f[1]);
        EXPECT_EQ(database, "dbs/" + stem_of(capture) + ".sqlite3") << line;
        EXPECT_EQ(value(dir.file(database), "SELECT packetCount FROM file_statistics"), 20) << line;
        EXPECT_EQ(f[2], "20") << line;
    }
    EXPECT_EQ(seen, std::set<std::string>(captures.begin(), captures.end()));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    EXPECT_NE(r.out.find(dir.file("plain.pcap") + "\tdbs/plain.sqlite3\t20\t2\t"),
              std::string::npos)
        << "an ordinary name is printed as it is: " << r.out;
}

// head reads one line and goes away: the captures after it still get their databases.
TEST(SeveralCaptures, ReaderThatGoesAwayStopsTheLinesNotTheBatch) {
    TempDir dir;
    std::vector<std::string> captures;
    for (int k = 0; k < 4; ++k) {
        captures.push_back(dir.file("c" + std::to_string(k) + ".pcap"));
        // Different packet counts tell the databases apart, and their sum is the total in the
        // summary: 200 + 201 + 202 + 203 = 806.
        fixtures::write_udp_series(captures.back(), 200 + k, us(1700000000),
                                   std::chrono::microseconds(1000));
    }
    const CommandResult r =
        fixtures::run_command("cd '" + dir.path() + "' && (" + fixtures::kBinaryEnv +
                              "timeout 60 " PCAPSTATS_BINARY " --no-progress -j 1 -o dbs" +
                              joined(captures) + "; echo $? > status) | head -n 1");
    // head ends after one line and closes the pipe. Standard error does not pass through head, so
    // the summary still arrives whole.
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
    // A pipeline reports the status of head, so the subshell saves the program's own. A process
    // killed by SIGPIPE would leave 141 here, which is 128 + 13.
    EXPECT_EQ(fixtures::read_file(dir.file("status")), "0\n") << r.err;
    EXPECT_EQ(
        r.err.rfind("pcapstats: 4 captures: 4 written, 0 skipped, 0 failed, 806 packets, ", 0), 0u)
        << r.err;
    // The summary is the only line, so the closed pipe must not bring a complaint for each
    // remaining capture.
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(value(dir.file("dbs/c" + std::to_string(k) + ".sqlite3"),
                        "SELECT packetCount FROM file_statistics"),
                  200 + k);
    }
}

// A capture without packets is written like any other; in a batch that is worth a note,
// not an error.
TEST(SeveralCaptures, EmptyCaptureIsANoteAndStillGetsItsLine) {
    TempDir dir;
    const std::string empty = dir.file("empty.pcap");
    const std::string udp = dir.file("udp.pcap");
    // No records at all, yet still a readable capture, unlike text.pcap in the failure cases.
    fixtures::write_pcap(empty, {});
    fixtures::write_udp_series(udp, 30, us(1700000000), std::chrono::microseconds(1000));
    CommandResult r = pcapstats("--no-progress -o dbs" + joined({empty, udp}), dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "pcapstats: note: " + empty + ": the capture holds no packets");
    // The empty capture counts as written and adds nothing to the total: 0 + 30 packets.
    EXPECT_EQ(
        err[1].rfind("pcapstats: 2 captures: 2 written, 0 skipped, 0 failed, 30 packets, ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(empty + "\tdbs/empty.sqlite3\t0\t0\t"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
}

// --- Beyond one command: the recipes of docs/batches.md ----------------------------------------

TEST(ThousandsOfCaptures, GnuParallelRecipeGivesTheDatabasesOfSingleRuns) {
    // Fails instead of skipping when the tool is absent, so a machine without it cannot pass
    // unnoticed.
    ASSERT_EQ(fixtures::run_command("command -v parallel").exit_status, 0)
        << "GNU parallel is missing: run scripts/install-deps.sh";
    TempDir dir;
    const std::vector<std::string> captures = small_captures(dir);
    const auto expected = single_runs(dir, captures, "--tests");
    // The recipe, with this build's binary and without the citation notice.
    CommandResult r = fixtures::run_command(
        "cd '" + dir.path() + "' && mkdir dbs && export " + fixtures::kBinaryEnv + "TZ=UTC && " +
        "find captures -name '*.pcap*' | parallel --will-cite -j 4 '" PCAPSTATS_BINARY
        "' --no-progress -q --tests -o dbs/{/.}.sqlite3 {}");
    // parallel returns 0 only if all its jobs did.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const std::string& capture : captures) {
        // In the recipe {/.} is the file name without directory and last extension, so
        // captures/tcp.pcapng goes to dbs/tcp.sqlite3, the same name that stem_of gives.
        const std::string db = dir.file("dbs/" + stem_of(capture) + ".sqlite3");
        ASSERT_TRUE(std::filesystem::exists(db)) << db << r.err << r.out;
        EXPECT_EQ(fixtures::dump_tables(db), expected.at(stem_of(capture))) << capture;
    }
}

TEST(ThousandsOfCaptures, SlurmArrayScriptIsValidShell) {
    // bash -n parses the script without running it, so this finds syntax errors but not a missing
    // command or an unset variable.
    CommandResult r = fixtures::run_command("bash -n '" SOURCE_DIR "/scripts/slurm-array.sh'");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}
