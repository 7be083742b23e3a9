/*
 * Checks when a database left by an earlier pcapstats run still counts as finished for a capture.
 * Each test writes a small UDP capture into its own TempDir, lets the pcapstats binary make the
 * database from it, then changes the capture, the database or the options and asks again. The
 * parameterised cases and the index test ask finished_database directly. The last two tests go
 * through --skip-existing and look for "skipped" on the run's error output. The order inside each
 * test matters, since every run starts from the files the step before left.
 */
#include "run/existing_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::TempDir;

namespace {

// Passes -q, so tests that look for "skipped" in the error output call fixtures::run_pcapstats
// themselves, without it.
CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats("--no-progress -q " + args, cwd, 120, "TZ=UTC");
}

// Opened without OPEN_CREATE, so a missing database throws here instead of being made empty. The
// connection closes on return, before the next run or check opens the file.
void exec(const std::string& db_path, const std::string& sql) {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec(sql);
}

// One way to alter the result of an ordinary run, and whether finished_database must still accept
// it. An ASSERT inside `change` ends only that lambda: the failure is recorded, and the test body
// goes on to its own checks.
struct StandCase {
    std::string name;
    // Changes what an ordinary run left: the capture at `capture`, its database at `db`.
    std::function<void(const std::string& capture, const std::string& db, const TempDir& dir)>
        change;
    bool stands;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StandCase& c, std::ostream* os) {
    *os << c.name;
}

// Carries the parameter for the TEST_P cases. The plain TESTs further down use the same suite name
// but get no parameter.
class FinishedDatabase : public testing::TestWithParam<StandCase> {};

TEST_P(FinishedDatabase, StandsOnlyWhenWholeAndMadeFromTheCaptureAsItIs) {
    TempDir dir;
    const std::string capture = dir.file("udp.pcap");
    fixtures::write_udp_series(capture, 200, fixtures::us(1700000000),
                               std::chrono::microseconds(700));
    const std::string db = dir.file("udp.sqlite3");
    const CommandResult r = pcapstats("-o " + db + " " + capture, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    GetParam().change(capture, db, dir);

    const auto found = finished_database(capture, db);
    // Fatal, because the figures below are worth comparing only once the answer is the expected
    // one.
    ASSERT_EQ(found.has_value(), GetParam().stands);
    if (found) {
        SQLite::Database d(db, SQLite::OPEN_READONLY);
        EXPECT_EQ(found->packets, 200u);
        EXPECT_EQ(static_cast<std::int64_t>(found->hosts),
                  d.execAndGet("SELECT count(*) FROM ip_statistics").getInt64());
        // Two zero counts would also agree in the comparison above; this rules that out.
        EXPECT_GT(found->hosts, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishedDatabase,
    testing::Values(
        StandCase{"AsWritten", [](auto&, auto&, auto&) {}, true},
        StandCase{"CaptureOfTheSameSizeWithOtherBytes",
                  [](const std::string& capture, auto&, auto&) {
                      // Only the start time differs in the new capture. The size is taken before
                      // the rewrite and compared after it, so a rejection here cannot come from
                      // the file's length.
                      const auto size = std::filesystem::file_size(capture);
                      fixtures::write_udp_series(capture, 200, fixtures::us(1600000000),
                                                 std::chrono::microseconds(700));
                      ASSERT_EQ(std::filesystem::file_size(capture), size);
                  },
                  false},
        StandCase{"CaptureThatGrew",
                  [](const std::string& capture, auto&, auto&) {
                      // The same series with one packet more, 201 instead of 200.
                      fixtures::write_udp_series(capture, 201, fixtures::us(1700000000),
                                                 std::chrono::microseconds(700));
                  },
                  false},
        StandCase{
            "WrittenWithoutTheWireTables",
            [](const std::string& capture, const std::string& db, const TempDir& dir) {
                // Removed first, so that no wire table of the ordinary run is left in the file.
                std::filesystem::remove(db);
                ASSERT_EQ(
                    pcapstats("--no-wire-tables -o " + db + " " + capture, dir.path()).exit_status,
                    0);
            },
            false},
        StandCase{"OfAnOlderKindWithTheElevenTablesAlone",
                  [](auto&, const std::string& db, auto&) {
                      // Takes the capture_info record away together with the three other tables.
                      exec(db,
                           "DROP TABLE flows; DROP TABLE time_bins; DROP TABLE hosts; "
                           "DROP TABLE capture_info");
                  },
                  false},
        StandCase{"ATableMissing",
                  [](auto&, const std::string& db, auto&) { exec(db, "DROP TABLE ip_ttl"); },
                  false},
        // The report needs every column: a database missing one is written again.
        StandCase{"AColumnMissing",
                  [](auto&, const std::string& db, auto&) {
                      exec(db, "ALTER TABLE ip_statistics DROP COLUMN pktsReceived");
                  },
                  false},
        StandCase{"AColumnOfAWireTableMissing",
                  [](auto&, const std::string& db, auto&) {
                      // The column check has to reach the wire tables as well, not just
                      // ip_statistics.
                      exec(db, "ALTER TABLE flows DROP COLUMN endReason");
                  },
                  false},
        StandCase{"AColumnOfItsOwnAdded",
                  [](auto&, const std::string& db, auto&) {
                      // Needed columns must be present, but the table need not match exactly: a
                      // user's extra column does no harm.
                      exec(db, "ALTER TABLE ip_statistics ADD COLUMN note TEXT");
                  },
                  true},
        StandCase{"RecordWithoutDigest",
                  [](auto&, const std::string& db, auto&) {
                      // The row itself stays, so finding a record is not enough; it has to hold a
                      // digest.
                      exec(db, "UPDATE capture_info SET sha256 = NULL");
                  },
                  false},
        // A later export that could not write one table leaves the others new: the record
        // of the earlier run must not vouch for them.
        StandCase{"ReExportInWhichATableFailed",
                  [](const std::string& capture, const std::string& db, const TempDir& dir) {
                      // A view under the table's name makes the second export fail on ip_mac,
                      // which the exit status 1 below confirms.
                      exec(db, "DROP TABLE ip_mac; CREATE VIEW ip_mac AS SELECT 1 AS x");
                      const CommandResult again = pcapstats("-o " + db + " " + capture, dir.path());
                      ASSERT_EQ(again.exit_status, 1) << again.err;
                      exec(db, "DROP VIEW ip_mac; CREATE TABLE ip_mac (ipAddress TEXT)");
                  },
                  false},
        StandCase{"NotADatabase",
                  [](auto&, const std::string& db, auto&) {
                      // The temporary stream is closed at the end of this statement, so the text
                      // is on disk before the check. The answer must be an empty optional: an
                      // exception would fail the case too.
                      std::ofstream(db, std::ios::trunc) << "not a database\n";
                  },
                  false},
        StandCase{"NoDatabase",
                  [](auto&, const std::string& db, auto&) { std::filesystem::remove(db); }, false}),
    [](const testing::TestParamInfo<StandCase>& info) { return info.param.name; });

// Deleting the record first and writing it after every other table is what makes it vouch
// for them; a user's index on it survives both steps.
TEST(FinishedDatabase, ReExportKeepsAnIndexOnTheRecord) {
    TempDir dir;
    const std::string capture = dir.file("udp.pcap");
    fixtures::write_udp_series(capture, 50, fixtures::us(1000), std::chrono::microseconds(1000));
    const std::string db = dir.file("udp.sqlite3");
    ASSERT_EQ(pcapstats("-o " + db + " " + capture, dir.path()).exit_status, 0);
    // SQLite drops an index together with its table, so this one survives only if the second run
    // empties capture_info rather than dropping and creating it.
    exec(db, "CREATE INDEX mine ON capture_info (sha256)");
    ASSERT_EQ(pcapstats("-o " + db + " " + capture, dir.path()).exit_status, 0);
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'mine'").getInt(), 1);
    // Exactly one row: the second run replaces the record of the first and does not add to it.
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM capture_info").getInt(), 1);
    EXPECT_TRUE(finished_database(capture, db).has_value());
}

// A database missing a column is not skipped: it is written again, and its report, which
// needs every column, is made.
TEST(FinishedDatabase, MissingAColumnIsWrittenAgainAndReported) {
    TempDir dir;
    const std::string capture = dir.file("udp.pcap");
    fixtures::write_udp_series(capture, 50, fixtures::us(1000), std::chrono::microseconds(1000));
    const std::string db = dir.file("udp.sqlite3");
    ASSERT_EQ(pcapstats("-o " + db + " " + capture, dir.path()).exit_status, 0);
    exec(db, "ALTER TABLE ip_statistics DROP COLUMN pktsReceived");
    // Run without -q, so that a "skipped" message would show. The relative r.html lands in the
    // run's working directory, where the test looks for it.
    const CommandResult r = fixtures::run_pcapstats(
        "--no-progress --skip-existing --html r.html -o " + db + " " + capture, dir.path(), 120);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("r.html")));
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM pragma_table_info('ip_statistics') "
                           "WHERE name = 'pktsReceived'")
                  .getInt(),
              1);
}

// The same capture read with another filter, time range or tunnels gives other tables: a
// database made so is written again, one made with the same selection stands.
TEST(FinishedDatabase, StandsOnlyForTheRecordsTheRunSelects) {
    TempDir dir;
    const std::string capture = dir.file("udp.pcap");
    fixtures::write_udp_series(capture, 200, fixtures::us(1700000000),
                               std::chrono::microseconds(700));
    const std::string db = dir.file("udp.sqlite3");
    // One run of the sequence: its extra options, and whether it must leave the database alone.
    struct step {
        std::string options;
        bool skipped;
    };
    // The series starts at 22:13:20 UTC with packets 700 µs apart, so the last of 200 comes 139.3
    // ms later. The bounds at 50 ms and 100 ms both fall inside it and really cut packets off.
    const std::string from = "--from 2023-11-14T22:13:20.05Z";
    // Each step meets the database the step before left, so the order is part of the test. The
    // first finds none and writes. Repeating a selection skips; any change of it, including going
    // back to no options, writes again. 'udp or tcp' counts as a change although it lets the same
    // UDP packets through.
    const step steps[] = {
        {"", false},
        {"", true},
        {"--filter udp", false},
        {"--filter udp", true},
        {"--filter 'udp or tcp'", false},
        {"", false},
        {from, false},
        {from, true},
        {from + " --to 2023-11-14T22:13:20.1Z", false},
        {"--to 2023-11-14T22:13:20.1Z", false},
        {"--tunnels", false},
        {"--tunnels", true},
        {"", false},
        {"", true},
    };
    for (const step& s : steps) {
        const CommandResult r = fixtures::run_pcapstats(
            "--no-progress --skip-existing " + s.options + " -o " + db + " " + capture, dir.path(),
            120, "TZ=UTC");
        // Fatal, since a failed run would leave the wrong starting point for the steps after it.
        ASSERT_EQ(r.exit_status, 0) << s.options << ": " << r.err;
        EXPECT_EQ(r.err.find("skipped") != std::string::npos, s.skipped) << s.options;
    }
}

}  // namespace
