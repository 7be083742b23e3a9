// The HTML report: what the page holds, what it refuses, and what a real browser makes
// of it (Chromium, headless, driven by tests/browser.py).
#include "report/report.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::files_in;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::us;

namespace {

// Relative names in args are resolved against cwd. This is what lets the tests pass names such as
// r.html and then look for them in their own directory.
CommandResult pcapstats(const std::string& args, const std::string& cwd = ".") {
    return fixtures::run_pcapstats(args, cwd, 120);
}

// Binary mode keeps the bytes as given, which the damaged database below needs. The temporary
// stream closes at the end of the statement, so the file is complete for whoever opens it next.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The database of a capture, written by the binary.
std::string database_of(const TempDir& dir, const std::string& capture, const std::string& name,
                        bool tests = true) {
    // Callers pass a name that already ends in .sqlite3 and open the returned path, so -o with
    // that ending must name the file itself. Without the ending, as in "-o db", the run writes
    // db.sqlite3.
    const std::string db = dir.file(name);
    CommandResult r = pcapstats("--no-progress " + std::string(tests ? "--tests " : "") + "-o " +
                                db + " " + capture);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failed run the caller goes on with the path and fails where it
    // opens the database.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return db;
}

// Gives the first column of the first row as text, numbers included, so the SQL has to yield a
// row. The connection lives only as long as the call and leaves no lock behind for the next run of
// the binary.
std::string query_text(const std::string& db, const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getString();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after the last hit, not after its end, so overlapping hits
    // would be counted too; the tags it is used for cannot overlap.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// --- Refused inputs ---------------------------------------------------------------------------

// A directory holding a database of the sample capture, the base of the cases below.
class ReportInputs : public testing::Test {
  public:
    // Runs once per suite rather than once per test, since making the database takes a whole run
    // of the binary. ReportRefuses derives from this class and is a suite of its own, so the
    // set-up runs again for it and refills the same static members. The tests share sample_ and
    // must not change it; they work on copies.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sample_ = database_of(*dir_, SAMPLE_CAPTURE, "sample.sqlite3");
    }
    // Ends the directory's life together with the suite. sample_ keeps its old path afterwards,
    // which is not to be used until the next set-up has replaced it.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A copy of the sample database in `dir`, changed by `sql`.
    static std::string changed_sample(const TempDir& dir, const std::string& name,
                                      const std::string& sql) {
        const std::string path = dir.file(name);
        // copy_file throws when the target exists, so each name can be used only once in a
        // directory.
        std::filesystem::copy_file(sample_, path);
        // The connection closes on return, so the caller gets a finished file. The SQL may hold
        // several statements separated by semicolons; exec runs them all.
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec(sql);
        return path;
    }
    // Public, because the lambdas of the parameter lists below stand outside the class and use
    // these members.
    static TempDir* dir_;
    static std::string sample_;
};
TempDir* ReportInputs::dir_ = nullptr;
std::string ReportInputs::sample_;

// A case carries a function that makes its file, not the file itself: the parameter values are
// built before the suite's set-up has run, when sample_ is still empty and there is no directory
// for the test.
struct BadInput {
    std::string name;
    // Makes the offending file in the directory and returns its path.
    std::function<std::string(const TempDir&)> make;
    bool compared;  // given as the second database rather than the first
    std::string reason;
};
// Prints the case by its name in a failure; the std::function inside has no readable form.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

// Takes the shared sample from ReportInputs and only the parameter from WithParamInterface.
// TestWithParam would bring in testing::Test as a second base.
class ReportRefuses : public ReportInputs, public testing::WithParamInterface<BadInput> {};

// A refused input must leave everything as it was: the message starts with the path of the
// offending file, whichever place it had in the list, and the report that was already there
// survives.
TEST_P(ReportRefuses, NamesTheFileAndLeavesNoReport) {
    const BadInput& c = GetParam();
    TempDir dir;
    const std::string bad = c.make(dir);
    const std::string good = dir.file("good.sqlite3");
    // Made in every case, also where it is not passed on, so that the directory listing taken
    // below has the same base.
    std::filesystem::copy_file(sample_, good);
    const std::string out = dir.file("report.html");
    write_file(out, "the previous report");
    // Taken after all inputs and the old report are in place, so any difference later is something
    // write_report added or removed.
    const std::vector<std::string> before = files_in(dir.path());
    try {
        // The first database is the base and the ones after it are compared with it. A case marked
        // as compared therefore needs a good database in front of the bad one.
        report::write_report(
            out, c.compared ? std::vector<std::string>{good, bad} : std::vector<std::string>{bad});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the path.
        EXPECT_EQ(what.rfind(bad + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    EXPECT_EQ(files_in(dir.path()), before);  // no temporary file either
    EXPECT_EQ(read_file(out), "the previous report");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReportRefuses,
    testing::Values(
        BadInput{"missing_file", [](const TempDir& d) { return d.file("absent.sqlite3"); }, false,
                 "no such file"},
        BadInput{"text_file",
                 [](const TempDir& d) {
                     // Nearly the start of a real database, whose header says "SQLite format 3".
                     // It checks that the whole header is looked at and not just its first word.
                     write_file(d.file("notes.sqlite3"), "SQLite format 2 and some text\n");
                     return d.file("notes.sqlite3");
                 },
                 false, "not an SQLite database"},
        BadInput{"capture_compared",
                 [](const TempDir& d) {
                     // A real capture, given where a database to compare with is expected.
                     std::filesystem::copy_file(SAMPLE_CAPTURE, d.file("sample.pcap"));
                     return d.file("sample.pcap");
                 },
                 true, "not an SQLite database"},
        BadInput{"foreign_database",
                 [](const TempDir& d) {
                     // A sound SQLite file that passes the header check and can only be refused by
                     // its tables. The message names file_statistics as the missing one.
                     SQLite::Database db(d.file("shop.db"),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                     db.exec("CREATE TABLE orders (id INTEGER, item TEXT)");
                     return d.file("shop.db");
                 },
                 false, "not a pcapstats database: missing table file_statistics"},
        BadInput{"table_dropped",
                 [](const TempDir& d) {
                     // All the other tables are still there, so finding this takes a check that
                     // goes beyond the first table.
                     return ReportInputs::changed_sample(d, "no-ttl.sqlite3", "DROP TABLE ip_ttl");
                 },
                 true, "missing table ip_ttl"},
        BadInput{"column_missing",
                 [](const TempDir& d) {
                     // Two faults in different tables. The expected message lists both, so the
                     // check must not stop at the first one it meets.
                     return ReportInputs::changed_sample(
                         d, "old.sqlite3",
                         "ALTER TABLE conv_statistics RENAME COLUMN minDelay TO smallest; "
                         "ALTER TABLE interval_statistics DROP COLUMN newMSSCount");
                 },
                 false,
                 "missing column conv_statistics.minDelay, column "
                 "interval_statistics.newMSSCount"},
        // A killed export leaves its journal behind: only a read-write open rolls it back.
        BadInput{"hot_journal",
                 [](const TempDir& d) {
                     const std::string path = d.file("killed.sqlite3");
                     std::filesystem::copy_file(ReportInputs::sample_, path);
                     // Leaves a transaction half written. A cache of one page makes SQLite spill
                     // changed pages into the database file before any commit, for which the
                     // journal must already be on disk. os._exit then ends the process without
                     // closing the connection, so nothing is rolled back. isolation_level=None
                     // keeps the Python module from managing transactions itself, leaving the
                     // explicit BEGIN in charge.
                     CommandResult r = fixtures::run_command(
                         "/usr/bin/python3 -c \"import os, sqlite3, sys; "
                         "c = sqlite3.connect(sys.argv[1], isolation_level=None); "
                         "c.execute('PRAGMA cache_size = 1'); c.execute('BEGIN'); "
                         "c.execute('DELETE FROM ip_statistics'); "
                         "c.execute('DELETE FROM interval_statistics'); os._exit(0)\" " +
                         path);
                     EXPECT_EQ(r.exit_status, 0) << r.err;
                     // Checks the premise: without a journal on disk the case would be a plain
                     // readable database and would test something else.
                     EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
                     return path;
                 },
                 true,
                 "killed.sqlite3-journal is still there) and a report, which only reads, "
                 "cannot roll it back: open it read-write once"},
        BadInput{"damaged_database",
                 [](const TempDir& d) {
                     std::string bytes = read_file(ReportInputs::sample_);
                     bytes.resize(4096);
                     // The first 100 bytes are SQLite's file header and stay intact, so the file
                     // is still recognised as a database and the failure comes only when its
                     // content is read. The rest gets a fixed pattern, the same on each run: byte
                     // 100 becomes 700 modulo 256, which is 188.
                     for (std::size_t i = 100; i < bytes.size(); ++i) {
                         bytes[i] = static_cast<char>(i * 7);
                     }
                     write_file(d.file("damaged.sqlite3"), bytes);
                     return d.file("damaged.sqlite3");
                 },
                 false, "cannot read the database"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReportInputs, MissingChartLibraryIsOneErrorAndNoFile) {
    TempDir dir;
    const std::string out = dir.file("report.html");
    try {
        // The third argument takes the place of the default path of the chart library. The
        // directory is empty, so the file cannot exist, while the database is a good one.
        report::write_report(out, {sample_}, dir.file("chart.min.js"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(dir.file("chart.min.js") + ": cannot read", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("libjs-chart.js"), std::string::npos);
    }
    // The directory was empty before the call; a report or a temporary file left behind would show
    // here.
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(ReportInputs, NeverReplacesItsOwnInput) {
    TempDir dir;
    const std::string db = dir.file("sample.sqlite3");
    std::filesystem::copy_file(sample_, db);
    const std::string bytes = read_file(db);
    // The second spelling names the same file through "/./", so a comparison of the two path texts
    // would not notice it.
    for (const std::string& out : {db, dir.path() + "/./sample.sqlite3"}) {
        EXPECT_THROW(report::write_report(out, {db}), std::runtime_error) << out;
        // Compared after each attempt: a throw alone would not prove that the database was left
        // untouched.
        EXPECT_EQ(read_file(db), bytes);
    }
    // check_report tells beforehand whether a report could be written. Here the database is fine
    // and the output is a new name; only the chart library, the fourth argument, is missing.
    EXPECT_THROW(report::check_report(dir.file("x.html"), {db}, {}, dir.file("absent.js")),
                 std::runtime_error);
    // The database of this run, not written yet, is an input too.
    EXPECT_THROW(report::check_report(dir.file("new.sqlite3"), {}, {dir.path() + "/new.sqlite3"}),
                 std::runtime_error);
    // The output is an existing directory, which no file can replace.
    EXPECT_THROW(report::check_report(dir.path(), {db}), std::runtime_error);
}

// --- What the page holds ----------------------------------------------------------------------

// The page only ever carries the busiest hosts: of 300 hosts, host i sending and receiving
// i packets, exactly the 20 busiest are named, and reading leaves the database unchanged.
TEST_F(ReportInputs, HoldsTheTopHostsOnlyAndReadsWithoutWriting) {
    TempDir dir;
    // Empties the table of hosts first, so that the 300 rows below are the only candidates for the
    // top lists.
    const std::string db = changed_sample(dir, "many.sqlite3", "DELETE FROM ip_statistics");
    {
        // The block closes the connection before the bytes and the modification time are recorded,
        // so that nothing of this writer can change the file afterwards.
        SQLite::Database d(db, SQLite::OPEN_READWRITE);
        // The values go in by position, ten of them, so they must follow the order of the table's
        // columns.
        SQLite::Statement insert(d,
                                 "INSERT INTO ip_statistics VALUES (?, ?, ?, ?, ?, 0, 0, "
                                 "'A-private', 0, 0)");
        // One transaction for all rows, instead of a commit and a sync for each. Without the
        // commit() at the end, its destructor would roll everything back.
        SQLite::Transaction t(d);
        for (int i = 1; i <= 300; ++i) {
            // A statement that has been executed must be reset before it takes new values. The old
            // bindings stay, but all five are replaced here.
            insert.reset();
            insert.bind(1, "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256));
            insert.bind(2, i);
            insert.bind(3, i);
            insert.bind(4, i / 4.0);
            insert.bind(5, i / 4.0);
            insert.exec();
        }
        t.commit();
    }
    const std::string bytes = read_file(db);
    const auto modified = std::filesystem::last_write_time(db);
    const std::string out = dir.file("report.html");
    report::write_report(out, {db});
    EXPECT_EQ(read_file(db), bytes);
    // The time is compared as well as the bytes: a write that put back the same content would pass
    // the comparison above.
    EXPECT_EQ(std::filesystem::last_write_time(db), modified);
    const std::string page = read_file(out);
    for (int i = 1; i <= 300; ++i) {
        const std::string ip =
            "\"10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"";
        // Tests both directions: hosts 281 to 300 have to be on the page, and each of the other
        // 280 has to be absent.
        EXPECT_EQ(page.find(ip) != std::string::npos, i > 280) << ip;
    }
}

// Any number of databases can be compared: each is read on connections of its own, not
// attached to one (where SQLite stops at ten).
TEST_F(ReportInputs, ComparesTwelveDatabases) {
    TempDir dir;
    std::vector<std::string> dbs = {sample_};
    // Counting from 1 makes k the index of the database in dbs, with the sample at 0. It is also
    // the number the page gives under "db", which the search below relies on.
    for (int k = 1; k <= 12; ++k) {
        // Each copy gets one address that neither the sample nor another copy has, so a mix-up
        // between databases would show as a wrong address or a wrong count.
        dbs.push_back(changed_sample(dir, "c" + std::to_string(k) + ".sqlite3",
                                     "INSERT INTO ip_statistics VALUES ('10.77.0." +
                                         std::to_string(k) +
                                         "', 1, 1, 0.1, 0.1, 0, 0, 'A-private', 0, 0)"));
    }
    const std::string out = dir.file("twelve.html");
    report::write_report(out, dbs);
    const std::string page = read_file(out);
    for (int k = 1; k <= 12; ++k) {
        const std::string name = "c" + std::to_string(k) + ".sqlite3";
        EXPECT_NE(page.find("{\"name\":\"" + name + "\""), std::string::npos) << name;
        // Only database k holds its host: the part comparing k with the first found it.
        const std::string only = "\"db\":" + std::to_string(k) +
                                 ",\"addresses\":{\"count\":1,\"rows\":[{\"ipAddress\":\"10.77.0." +
                                 std::to_string(k) + "\"";
        EXPECT_NE(page.find(only), std::string::npos) << only;
    }
}

// Where both databases have flows, packet sizes come from each direction of each flow:
// a flow of 60-byte packets against one of 1,000-byte packets have nothing in common.
TEST_F(ReportInputs, PacketSizesComeFromTheFlowsWhereBothHaveThem) {
    TempDir dir;
    // Replaces the flows table that a run may have written by one with a single flow and five
    // columns, which is enough for the sizes to be compared. The flow has 10 packets forward and 5
    // backward; only the bytes differ between the databases.
    auto with_flow = [&dir](const std::string& name, int bytes_forward, int bytes_backward) {
        return changed_sample(
            dir, name,
            "DROP TABLE IF EXISTS flows; "
            "CREATE TABLE flows (flowId INTEGER PRIMARY KEY, pktsForward INTEGER, bytesForward "
            "INTEGER, pktsBackward INTEGER, bytesBackward INTEGER); INSERT INTO flows VALUES "
            "(1, 10, " +
                std::to_string(bytes_forward) + ", 5, " + std::to_string(bytes_backward) + ")");
    };
    // Average sizes here are 600 / 10 = 60 bytes forward and 300 / 5 = 60 backward, so all 15
    // packets fall into "up to 64 bytes".
    const std::string small = with_flow("small.sqlite3", 600, 300);
    // Forward is now 10000 / 10 = 1,000 bytes and backward still 60. So 10 of 15 packets are in
    // "513 to 1,024 bytes" and 5 of 15 in "up to 64 bytes", which gives the distance and the share
    // of new values of two thirds.
    const std::string large = with_flow("large.sqlite3", 10000, 300);
    const std::string out = dir.file("flows.html");
    report::write_report(out, {small, large});
    const std::string page = read_file(out);
    // Compared as text, down to the last digit of the numbers. The distance and the new share end
    // in different digits although both are two thirds, so reordering the arithmetic can change
    // this text without changing the meaning.
    EXPECT_NE(page.find("{\"key\":\"sizes\",\"from\":\"flows\",\"total\":{\"base\":15,"
                        "\"other\":15},\"distance\":0.6666666666666667,\"newShare\":"
                        "0.6666666666666666,\"newValues\":1,\"more\":[{\"value\":\"513 to 1,024 "
                        "bytes\",\"base\":0,\"other\":0.6666666666666666}],\"less\":[{\"value\":"
                        "\"up to 64 bytes\",\"base\":1,\"other\":0.3333333333333333}]}"),
              std::string::npos)
        << page.substr(page.find("\"key\":\"sizes\""), 300);
    // Without flows in one of them, the senders' averages stand for the packets.
    report::write_report(out, {small, changed_sample(dir, "no-flows.sqlite3", "DROP TABLE flows")});
    // One database without flows is enough to make the comparison use the hosts for both; sizes
    // from flows are not set against sizes from senders.
    EXPECT_NE(read_file(out).find("{\"key\":\"sizes\",\"from\":\"hosts\""), std::string::npos);
}

// A crafted database cannot make a page of tens of megabytes: 300,000 intervals and a
// megabyte-long address give a page of the usual size.
TEST_F(ReportInputs, CapsRowsAndTextsOfACraftedDatabase) {
    TempDir dir;
    // 1,048,576 characters: this one address alone is as long as the size limit that the page is
    // held to below.
    const std::string long_address(1 << 20, 'a');
    // The recursive query makes the 300,000 rows inside SQLite with one statement. Row i has the
    // packet count i, so the numbers on the page tell which rows were kept.
    const std::string db = changed_sample(
        dir, "crafted.sqlite3",
        "DELETE FROM interval_statistics; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
        "INSERT INTO interval_statistics SELECT 1709294400000000 + i, i, i / 4.0, 1, 1, 1, 1, "
        "0, 0, 0, 0, 0, 0, 0, 0 FROM n; "
        "UPDATE ip_statistics SET ipAddress = '" +
            long_address + "' WHERE ipAddress = '192.168.1.12'");
    const std::string out = dir.file("crafted.html");
    report::write_report(out, {db});
    const std::string page = read_file(out);
    EXPECT_LT(page.size(), 1u << 20);
    // Texts are cut at 256 bytes, so a run of 300 equal letters can appear only if the address was
    // not cut.
    EXPECT_EQ(page.find(std::string(300, 'a')), std::string::npos);
    // The cap applies to what is drawn, not to what is told: the page still states the true number
    // of rows.
    EXPECT_NE(page.find("\"intervalRows\":300000"), std::string::npos);
    EXPECT_EQ(page.find("\"pktsCount\":[1,2,3,"), page.find("\"pktsCount\":[1,"));
    // The rows kept are the first 1,000. As the counts equal the row numbers, the series ends with
    // 999,1000 and 1001 must not follow any comma on the page.
    EXPECT_NE(page.find(",999,1000]"), std::string::npos);
    EXPECT_EQ(page.find(",1001"), std::string::npos);
}

// Whatever the capture's texts hold, the page has exactly its three script elements, and
// the library is inlined.
TEST_F(ReportInputs, OutsideTextsCannotEndTheScriptElements) {
    TempDir dir;
    // Two ways in which a text could break out of a script element: a closing tag ends it at once,
    // and "<!--<script>" puts an HTML parser into a state in which the next closing tag no longer
    // ends the element. Both kinds of text come from columns that the page shows.
    const std::string db = changed_sample(
        dir, "hostile.sqlite3",
        "UPDATE ip_statistics SET ipAddress = '</script><script>document.title=1</script>' "
        "WHERE ipAddress = '192.168.1.12'; "
        "UPDATE ip_mac SET macAddress = '<!--<script>' WHERE ipAddress = '192.168.1.11'");
    const std::string out = dir.file("report.html");
    report::write_report(out, {db, sample_});
    const std::string page = read_file(out);
    // Opening and closing tags are counted separately; "<script" does not match inside "</script",
    // because of the slash. Any text that got onto the page unescaped would raise one of the
    // counts above three.
    EXPECT_EQ(occurrences(page, "</script"), 3u);
    EXPECT_EQ(occurrences(page, "<script"), 3u);
    EXPECT_EQ(occurrences(page, "<!--"), 0u);
    // The library must be on the page byte for byte, so that the page needs no other file.
    EXPECT_NE(page.find(read_file(report::kChartLibrary)), std::string::npos);
}

// --- The command line -------------------------------------------------------------------------

TEST(ReportCommandLine, CaptureGivesTheUsualRunThenTheReport) {
    TempDir dir;
    // The same run without --html is the reference for the output of the one that also writes a
    // report.
    CommandResult plain = pcapstats("--no-progress -o plain " SAMPLE_CAPTURE, dir.path());
    CommandResult r = pcapstats("--no-progress --html out.html -o db " SAMPLE_CAPTURE, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("pcapstats: db.sqlite3 written: ", 0), 0u) << r.err;
    // Exactly one line on standard error: the report adds no message of its own.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The same lines as without the report, but for the measured times.
    auto shape = [](std::string out) {
        // These two lines carry measured times that differ from run to run.
        for (const char* timed : {"empty loop: ", "Elapsed time is "}) {
            const auto at = out.find(timed);
            if (at != std::string::npos) {
                // Removes what stands between the label and the end of its line, and keeps the
                // label and the newline. A line missing in one of the runs would therefore still
                // show as a difference.
                out.erase(at + std::string(timed).size(),
                          out.find_first_of("\n", at) - at - std::string(timed).size());
            }
        }
        return out;
    };
    EXPECT_EQ(shape(r.out), shape(plain.out));
    EXPECT_TRUE(std::filesystem::exists(dir.file("db.sqlite3")));
    EXPECT_NE(read_file(dir.file("out.html")).find("\"name\":\"db.sqlite3\""), std::string::npos);
}

TEST(ReportCommandLine, DatabaseIsRecognisedByItsHeaderAndOnlyRead) {
    TempDir dir;
    const std::string db = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    // Named like a capture, it is still a database; no other database is written.
    std::filesystem::rename(db, dir.file("looks-like.pcap"));
    // Read after the renaming and compared after the run, as a database that is given for a report
    // must not be written to.
    const std::string bytes = read_file(dir.file("looks-like.pcap"));
    CommandResult r = pcapstats("--html report.html looks-like.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("looks-like.pcap")), bytes);
    // The complete listing: it also rules out a second database, a journal or a temporary file.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"looks-like.pcap", "report.html"}));
}

// A database that another program holds locked (a batch committing into it): the report
// waits for the lock as the export does, and fails with one line once --busy-timeout
// runs out.
TEST(ReportCommandLine, WaitsForALockHeldOnTheDatabase) {
    TempDir dir;
    const std::string db = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    struct lock_case {
        const char* options;
        int exit_status;
    };
    for (const lock_case c : {lock_case{"", 0}, lock_case{"--busy-timeout 0.1 ", 1}}) {
        // Clears the report of the round before, so that the checks at the end see only what this
        // round wrote.
        std::filesystem::remove(dir.file("r.html"));
        SQLite::Database writer(db, SQLite::OPEN_READWRITE);
        // An exclusive transaction keeps other connections from reading the database, not just
        // from writing to it. The run below has to wait until it ends.
        writer.exec("BEGIN EXCLUSIVE");
        // The main thread is blocked while the binary runs, so another thread has to end the
        // transaction. After 1.5 seconds the run with the default timeout can go on, while the one
        // with 0.1 seconds has long given up.
        std::thread release([&writer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            writer.exec("COMMIT");
        });
        const CommandResult r =
            pcapstats(std::string(c.options) + "--html r.html sample.sqlite3", dir.path());
        // Joined before any check. Destroying a thread that is still joinable ends the program,
        // and the writer it uses must outlive it. For the same reason no ASSERT, which could
        // return early, stands between its start and this line.
        release.join();
        EXPECT_EQ(r.exit_status, c.exit_status) << c.options << r.err;
        if (c.exit_status == 0) {
            EXPECT_TRUE(std::filesystem::exists(dir.file("r.html")));
        } else {
            // Both the database and the cause have to be named, so that the user knows which file
            // is held by another program.
            EXPECT_NE(r.err.find("sample.sqlite3"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("r.html")));
        }
    }
}

TEST(ReportCommandLine, SeveralCapturesGetAReportEachNextToTheOthers) {
    TempDir dir;
    const std::string other = database_of(dir, SAMPLE_CAPTURE, "other.sqlite3");
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("a.pcap"));
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("b.pcap"));
    CommandResult r =
        pcapstats("--html pages -o dbs --compare " + other + " a.pcap b.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // One page for each capture, named after it, and an index. The database given with --compare
    // gets no page of its own.
    EXPECT_EQ(files_in(dir.file("pages")),
              (std::vector<std::string>{"a.html", "b.html", "index.html"}));
    for (const std::string name : {"a", "b"}) {
        const std::string page = read_file(dir.file("pages/" + name + ".html"));
        // The capture's own database has to open the page's list, since the first one is the base
        // of the comparison; the compared one may stand anywhere after it.
        EXPECT_NE(page.find("{\"dbs\":[{\"name\":\"" + name + ".sqlite3\""), std::string::npos)
            << name;
        EXPECT_NE(page.find("\"name\":\"other.sqlite3\""), std::string::npos) << name;
    }
}

// The arguments hold $D and $S because the directory and the sample database are made anew in each
// test, long after the list of cases was built.
struct ReportCliError {
    std::string name;
    std::string args;  // $D is the test's directory, $S a database of the sample
    int exit_status;
    std::string error_text;
};
void PrintTo(const ReportCliError& c, std::ostream* os) {
    *os << c.name;
}

class ReportCommandLineErrors : public testing::TestWithParam<ReportCliError> {};

TEST_P(ReportCommandLineErrors, EndWithOneLineAndNoReport) {
    const ReportCliError& c = GetParam();
    TempDir dir;
    const std::string sample = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    {
        // The block closes the database, so the run below finds a complete file without a lock on
        // it. It is valid SQLite with none of the expected tables.
        SQLite::Database db(dir.file("foreign.sqlite3"),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (x)");
    }
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("other.pcap"));
    std::string args = c.args;
    for (auto [from, to] : {std::pair<std::string, std::string>{"$D", dir.path()},
                            std::pair<std::string, std::string>{"$S", sample}}) {
        // Each search starts from the beginning of the string again, so the loop ends only because
        // the paths put in do not contain the placeholder themselves.
        for (auto at = args.find(from); at != std::string::npos; at = args.find(from)) {
            args.replace(at, from.size(), to);
        }
    }
    CommandResult r = pcapstats(args, dir.path());
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.err.rfind("pcapstats: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error_text), std::string::npos) << r.err;
    // Only failures with exit status 1 are held to a single line. A usage error has status 2, and
    // a hint at --help may follow it.
    if (c.exit_status == 1) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // These are the names that the cases use for their outputs. None may exist, whichever of them
    // a case asked for, which shows that the refusal came before anything was written.
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.html")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.sqlite3")));  // refused before the pass
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.sqlite3")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pages")));
}

// Status 1 means that a file was refused, status 2 that the options do not go together. In
// report_over_the_capture_database, "-o $D/new" would write new.sqlite3, the very file that --html
// names, so it has to be refused before either of them exists. SAMPLE_CAPTURE is a string literal
// that the compiler joins with its neighbours, hence the blanks around it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportCommandLineErrors,
    testing::Values(
        ReportCliError{"foreign_database", "--html r.html foreign.sqlite3", 1,
                       "foreign.sqlite3: not a pcapstats database: missing table file_statistics"},
        ReportCliError{"foreign_compared", "--html r.html --compare foreign.sqlite3 $S", 1,
                       "foreign.sqlite3: not a pcapstats database"},
        ReportCliError{"capture_compared", "--html r.html --compare " SAMPLE_CAPTURE " $S", 1,
                       "not an SQLite database"},
        // Refused before the pass: the capture is neither read nor its database written.
        ReportCliError{"foreign_compared_with_capture",
                       "--no-progress --html r.html -o new --compare foreign.sqlite3 "
                       "" SAMPLE_CAPTURE,
                       1, "foreign.sqlite3: not a pcapstats database"},
        ReportCliError{"report_over_the_capture_database",
                       "--no-progress --html $D/new.sqlite3 -o $D/new " SAMPLE_CAPTURE, 1,
                       "the report would replace its own input"},
        ReportCliError{"report_in_a_missing_directory",
                       "--no-progress --html $D/none/r.html -o new " SAMPLE_CAPTURE, 1,
                       "none/r.html: no such directory"},
        ReportCliError{"compare_without_html", "--compare $S $S", 2, "--compare"},
        ReportCliError{"several_databases", "--html pages $S $S", 2,
                       "a report from a database takes that database alone"},
        ReportCliError{"several_captures_report_in_a_file",
                       "--html $S " SAMPLE_CAPTURE " $D/other.pcap", 2,
                       "with several captures --html names a directory"},
        ReportCliError{"several_captures_foreign_compared",
                       "--html pages --compare foreign.sqlite3 " SAMPLE_CAPTURE " $D/other.pcap", 1,
                       "foreign.sqlite3: not a pcapstats database"},
        ReportCliError{"html_with_merge", "--html r.html --merge " SAMPLE_CAPTURE " $S", 2,
                       "--html"}),
    [](const auto& info) { return info.param.name; });

// --- In a browser -----------------------------------------------------------------------------

struct PageLoad {
    // Starts at a value that no successful run gives, so an object that was never filled in does
    // not pass for a clean load.
    int exit_status = -1;
    std::string err;
    std::vector<std::string> console;                   // errors, warnings and exceptions
    std::vector<std::string> requests;                  // anything not file:
    std::map<std::string, std::pair<int, int>> charts;  // id -> datasets, drawn points
    std::map<std::string, std::string> titles;
    std::map<std::string, int> colours;                // id -> distinct dataset colours
    std::map<std::string, std::vector<double>> ticks;  // id -> value axis ticks
    std::vector<std::string> layout;                   // "width cut-tables what"
    // The number of charts the page reports as ready. It stays -1 when the script prints no such
    // line, and then it cannot equal the number of charts.
    int ready = -1;
    std::string viewport;  // the text of the first window's height, as first shown
    std::string text;
};

// A JSON string literal's text (the escapes JSON.stringify writes).
std::string json_text(const std::string& literal) {
    std::string out;
    // Runs from 1 to the last but one character, which leaves out the quotes around the literal.
    // Writing i + 1 < size() instead of subtracting from the size keeps an empty string from
    // wrapping round to a huge bound.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] != '\\') {
            out += literal[i];
            continue;
        }
        const char c = literal[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'u') {
            // Four hexadecimal digits follow the u, and i moves past them. The code is then
            // written as UTF-8, the encoding of the texts it is compared with.
            const unsigned code = std::stoul(literal.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                // Two bytes carry the upper five and the lower six bits. For 00a0, the no-break
                // space, they are C2 and A0.
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                // Three bytes hold 4 + 6 + 6 bits, enough for any value that four hexadecimal
                // digits can express.
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            // An escaped quote or backslash stands for itself.
            out += c;
        }
    }
    return out;
}

// Loaded in a window of `width` by 900 pixels, then measured at a narrow window and at the
// two widths where nothing may scroll sideways, 1,280 and 1,920.
PageLoad load_in_browser(const std::string& page, const std::string& screenshot = "",
                         int width = 1280) {
    // The script prints one record per line, the first word giving its kind, and then the text of
    // the page. The three widths are measured after the first load, each giving a layout line;
    // --width only sets the window that the page is first shown in, and so what counts as the
    // first view.
    CommandResult r = fixtures::run_command(
        "timeout 120 /usr/bin/python3 " BROWSER_SCRIPT " '" + page + "' --width " +
        std::to_string(width) + " --height 900 --widths 800,1280,1920" +
        (screenshot.empty() ? "" : " --screenshot '" + screenshot + "'"));
    PageLoad load;
    // Nothing is asserted here: the status and the error text are handed on, and expect_clean_load
    // reports them.
    load.exit_status = r.exit_status;
    load.err = r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // This line ends the records. All that follows is the page's own text and is taken as it
        // is, since a line of it could begin with a word such as "chart" and be mistaken for a
        // record.
        if (line == "text") {
            std::stringstream rest;
            rest << lines.rdbuf();
            load.text = rest.str();
            break;
        }
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        // The line is kept whole, so that a failed check can print what the browser said.
        if (kind == "console") {
            load.console.push_back(line);
        } else if (kind == "request") {
            load.requests.push_back(line);
        } else if (kind == "chart") {
            std::string id;
            int datasets = 0, points = 0;
            words >> id >> datasets >> points;
            load.charts[id] = {datasets, points};
            // A title may contain blanks, so it is the rest of the line. std::ws first skips the
            // blank that separates it from the numbers.
            std::getline(words >> std::ws, load.titles[id]);
        } else if (kind == "ready") {
            words >> load.ready;
        } else if (kind == "colours") {
            std::string id;
            // Depends on the C++17 rule that the left side of >> is evaluated before the right
            // one: id has been read by the time it is used as the key. Under the older rules the
            // entry could have been made for an empty id.
            words >> id >> load.colours[id];
        } else if (kind == "ticks") {
            std::string id, list;
            words >> id >> list;
            // The ticks come as one word with commas between them. An empty list leaves the chart
            // without an entry in ticks, which expect_clean_load then reports for a chart of
            // counts.
            std::istringstream values(list);
            for (std::string v; std::getline(values, v, ',');) {
                load.ticks[id].push_back(std::stod(v));
            }
        } else if (kind == "layout") {
            std::string rest;
            std::getline(words >> std::ws, rest);
            load.layout.push_back(rest);
        } else if (kind == "viewport") {
            std::string rest;
            std::getline(words >> std::ws, rest);
            // The first view's text spans several lines but has to fit into one record, so the
            // script sends it as a JSON string.
            load.viewport = json_text(rest);
        }
    }
    return load;
}

// The charts of counts, whose value axes must tick at whole numbers only.
bool counts_chart(const std::string& id) {
    static const std::vector<std::string> prefixes = {
        "packets",         "new-addresses",      "new-values",      "checks",
        "diff-packets",    "diff-new-addresses", "diff-new-values", "diff-checks",
        "talkers-pkts",    "conversations",      "only-addresses",  "bin-packets",
        "bin-bytes",       "bin-ipv4Packets",    "bin-addresses",   "bin-flows",
        "bin-ipv6Packets", "bin-tcpPackets",     "bin-udpPackets",  "bin-icmpPackets",
        "bin-synPackets",  "bin-records",        "diff-bin-"};
    // An id counts when it starts with one of the entries, so "only-addresses" also covers
    // only-addresses-1, and "diff-bin-" covers the difference charts of the time bins.
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&id](const std::string& p) { return id.rfind(p, 0) == 0; });
}

// Loaded in Chromium, nothing goes wrong and nothing is fetched, every chart is drawn,
// every series of a chart has its own colour, counts tick at whole numbers, no number is
// cut at 800 pixels (a table too wide scrolls and shows it), and at 1,280 and 1,920 pixels
// no table scrolls sideways and every cell's content fits its box.
void expect_clean_load(const PageLoad& load) {
    // An ASSERT returns from this function only; the test that called it goes on and may fail
    // again at the charts it looks up.
    ASSERT_EQ(load.exit_status, 0) << load.err;
    EXPECT_TRUE(load.console.empty()) << testing::PrintToString(load.console);
    EXPECT_TRUE(load.requests.empty()) << testing::PrintToString(load.requests);
    // The script's count of charts that are ready has to agree with the charts it described, so a
    // chart that was announced but never drawn does not go unnoticed.
    EXPECT_EQ(load.ready, static_cast<int>(load.charts.size()));
    for (const auto& [id, counts] : load.charts) {
        EXPECT_GT(counts.first, 0) << id;
        EXPECT_GT(counts.second, 0) << id;
        // at() throws for a chart that has no title, so a missing record fails the test just as an
        // empty title does.
        EXPECT_FALSE(load.titles.at(id).empty()) << id;
        // As many distinct colours as there are datasets means that no two series of the chart
        // share one.
        EXPECT_EQ(load.colours.at(id), counts.first) << id;
        if (counts_chart(id)) {
            for (double tick : load.ticks.at(id)) {
                EXPECT_EQ(tick, std::round(tick)) << id;
            }
        }
    }
    // One line for each of the widths 800, 1280 and 1920. Without this check, a script that
    // measured nothing would pass the loop below.
    EXPECT_EQ(load.layout.size(), 3u);
    for (const auto& line : load.layout) {
        // The second field is the number of tables that are cut. The blanks around the 0 keep a
        // count such as 10 from passing as zero.
        EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
    }
}

// Cells of a table row are separated by tabs in the page's text. A search for "Packets\t0"
// therefore ties a label to its value, and a tab after an address keeps a longer address from
// matching.
bool has(const PageLoad& load, const std::string& text) {
    return load.text.find(text) != std::string::npos;
}

// A count as the page writes it: 1,024.
std::string thousands(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in front of a digit when the number of digits left is a multiple of three,
        // but never at the start. For "12345" that is at i = 2, giving "12,345"; "123" stays as it
        // is because of i > 0.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The figures of how much a database holds, as its first screen must show them: the flows,
// the bytes on the wire (with a no-break space before the unit) and the hosts.
void expect_how_much_in_view(const PageLoad& load, const std::string& db) {
    // The expected figures are counted from the flows, time_bins and hosts tables directly, not
    // taken from the report's own code. The database must come from a run that wrote these tables.
    const std::string flows = thousands(query_text(db, "SELECT count(*) FROM flows")) + " flows";
    const std::string bytes =
        thousands(query_text(db, "SELECT sum(bytes) FROM time_bins")) + "\u00a0bytes";
    const std::string hosts =
        "Hosts (IP addresses)\n" + thousands(query_text(db, "SELECT count(*) FROM hosts"));
    for (const std::string& figure : {flows, bytes, hosts}) {
        // Looks in the viewport and not in the whole text: the figures must be visible without
        // scrolling.
        EXPECT_NE(load.viewport.find(figure), std::string::npos) << figure << "\n" << load.viewport;
    }
}

// The charts that a page has apart from those of the time bins, which depend on another table. The
// test of one database adds the bin charts to this list, and the comparison with a merge expects
// all of these next to its difference charts.
const std::vector<std::string> kSingleCharts = {"packets",
                                                "kbytes",
                                                "new-addresses",
                                                "new-values",
                                                "entropy",
                                                "cum-entropy",
                                                "checks",
                                                "talkers-pktsSent",
                                                "talkers-pktsReceived",
                                                "talkers-kbytesSent",
                                                "talkers-kbytesReceived",
                                                "mix-ttl",
                                                "mix-tos",
                                                "mix-mss",
                                                "mix-win",
                                                "mix-protocols",
                                                "mix-ports-in",
                                                "mix-ports-out",
                                                "conversations"};

TEST(ReportInBrowser, SampleCaptureShowsItsFiguresAndCharts) {
    TempDir dir;
    const std::string db = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    const std::string page = dir.file("sample.html");
    report::write_report(page, {db});
    const std::string png = dir.file("sample.png");
    const PageLoad load = load_in_browser(page, png);
    expect_clean_load(load);
    std::vector<std::string> ids;
    // The keys of a std::map come in sorted order, which is why the expected names are sorted
    // before the two lists are compared.
    for (const auto& chart : load.charts) {
        ids.push_back(chart.first);
    }
    std::vector<std::string> expected = kSingleCharts;
    // The run wrote the time bins too, and the page draws them.
    for (const char* bin : {"bin-addresses", "bin-bytes", "bin-entropy", "bin-flows", "bin-packets",
                            "bin-records", "bin-ipv4Packets", "bin-ipv6Packets", "bin-tcpPackets",
                            "bin-udpPackets", "bin-icmpPackets", "bin-synPackets"}) {
        expected.push_back(bin);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    // One line per interval and database in the packets chart.
    EXPECT_EQ(load.charts.at("packets").second,
              std::stoi(query_text(db, "SELECT count(*) FROM interval_statistics")));
    EXPECT_TRUE(has(load, "Packets\t" + query_text(db, "SELECT packetCount FROM file_statistics")));
    // The host that sent most must be the first row of its table, with the rank 1 in front, and
    // its hardware address must be somewhere on the page.
    const std::string top =
        query_text(db, "SELECT ipAddress FROM ip_statistics ORDER BY pktsSent DESC LIMIT 1");
    const std::string mac =
        query_text(db, "SELECT macAddress FROM ip_mac WHERE ipAddress = '" + top + "'");
    EXPECT_TRUE(has(load, "1\t" + top + "\t")) << top;
    EXPECT_TRUE(has(load, mac)) << mac;
    // This database was made with --tests, so the note that tells the user to run them has no
    // place here. The without_tests case below checks the opposite.
    EXPECT_FALSE(has(load, "not computed: run with --tests"));
    // The busiest conversation's delays in milliseconds: mean, standard deviation, extremes.
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    SQLite::Statement conv(d,
                           "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM "
                           "conv_statistics ORDER BY pktsCount DESC LIMIT 1");
    ASSERT_TRUE(conv.executeStep());
    // Repeats how the page writes a time: microseconds to milliseconds with three decimals, then
    // without trailing zeros. 1500 gives "1.500" and then "1.5"; 2000 gives "2.000", then "2." and
    // finally "2". For 10000 the stripping stops at the point, so the zero of the 10 is kept.
    auto ms = [](double us) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", us / 1000);
        std::string t = text;
        t.erase(t.find_last_not_of('0') + 1);
        return t.back() == '.' ? t.substr(0, t.size() - 1) : t;
    };
    // The database stores the variance, in squared microseconds, while the page shows the standard
    // deviation, so the root is taken before the value is turned into milliseconds.
    const std::string delays =
        conv.getColumn(0).getString() + "\t" + ms(conv.getColumn(1).getDouble()) + "\t" +
        ms(std::sqrt(conv.getColumn(2).getDouble())) + "\t" + ms(conv.getColumn(3).getDouble()) +
        "\t" + ms(conv.getColumn(4).getDouble());
    EXPECT_TRUE(has(load, delays)) << delays;
    EXPECT_TRUE(has(load, "mean delay ms\tstd. dev. ms\tmin ms\tmax ms"));
    // The eight bytes that each PNG file starts with: the screenshot was really written and is an
    // image.
    EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    expect_how_much_in_view(load, db);
}

// The benchmark's capture of 200,000 packets, at both widths: how much it holds in the first
// window, and every number in view.
TEST(ReportInBrowser, LargeCaptureShowsHowMuchFirstAtBothWidths) {
    TempDir dir;
    const CommandResult made = fixtures::run_command(std::string(MAKE_CAPTURE_BINARY) + " large " +
                                                     dir.file("large.pcap") + " --packets 200000");
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::string db = database_of(dir, dir.file("large.pcap"), "large.sqlite3");
    const std::string page = dir.file("large.html");
    report::write_report(page, {db});
    // Compared with a small capture, the large figures beside the small ones still fit.
    const std::string compared = dir.file("compared.html");
    // The small capture is the base and the large one is compared with it, so short and long
    // figures stand in the same tables, the hardest case for the column widths.
    const std::string sample = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    report::write_report(compared, {sample, db});
    for (const int width : {1280, 1920}) {
        SCOPED_TRACE(width);
        // Loaded anew for each width, because the first view, and with it the figures that must be
        // in it, depends on the size of the window.
        const PageLoad load = load_in_browser(page, dir.file("large.png"), width);
        expect_clean_load(load);
        expect_how_much_in_view(load, db);
        expect_clean_load(load_in_browser(compared, dir.file("compared.png"), width));
    }
}

// The sample against the sample with a SYN scan merged in: 1,024 probes from 10.66.66.66,
// window 1,024, one port each, within the second from 22:18:20 UTC on the sample's day. The
// comparison leads with the scanner, its flows, its window and its bin, in the first window.
TEST(ReportInBrowser, ComparisonLeadsWithWhatDiffers) {
    TempDir dir;
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    // Probe k goes from port 40000 + k to port 1 + k. As no pair of ports repeats, the 1,024
    // packets count as 1,024 flows, which the first finding below has to say.
    for (int k = 0; k < 1024; ++k) {
        Tins::EthernetII frame =
            fixtures::eth_tcp("10.66.66.66", 40000 + k, "192.168.1.20", 1 + k, Tins::TCP::SYN);
        frame.rfind_pdu<Tins::TCP>().window(1024);
        // With 976 microseconds between probes the last one, k = 1023, comes 998,448 microseconds
        // after the first. The scan just fits into one second, so with bins of a second it fills a
        // single bin.
        frames.emplace_back(frame, us(1709331500, k * 976));
    }
    fixtures::write_frames(dir.file("scan.pcap"), frames);
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("base.pcap"));
    const CommandResult merge =
        pcapstats("--merge " + dir.file("scan.pcap") + " " + dir.file("base.pcap"));
    ASSERT_EQ(merge.exit_status, 0) << merge.err;
    // Both in bins of a second, as a user comparing them would ask.
    for (const auto& [capture, name] :
         {std::pair{dir.file("base.pcap"), "base"},
          std::pair{merge.out.substr(0, merge.out.find('\n')), "base+scan"}}) {
        const CommandResult r = pcapstats("--no-progress --tests --bin 1s -o " +
                                          dir.file(std::string(name) + ".sqlite3") + " " + capture);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    const std::string page = dir.file("compare.html");
    // The database given as the argument is the base, and the one after --compare is set against
    // it. That decides which of them the scanner is "only in".
    const CommandResult r =
        pcapstats("--html " + page + " --compare " + dir.file("base+scan.sqlite3") + " " +
                  dir.file("base.sqlite3"));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const int width : {1280, 1920}) {
        SCOPED_TRACE(width);
        const std::string png = dir.file("compare-" + std::to_string(width) + ".png");
        const PageLoad load = load_in_browser(page, png, width);
        expect_clean_load(load);
        EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_NE(load.viewport.find("10.66.66.66"), std::string::npos) << load.viewport;
        // The panel's first lines: the scanner with its flows, then the window and the bin.
        const auto from = load.text.find("What differs\n");
        ASSERT_NE(from, std::string::npos) << load.text.substr(0, 3000);
        std::vector<std::string> findings;
        for (const std::string& line : fixtures::lines_of(
                 load.text.substr(from, load.text.find("What sets them apart") - from))) {
            if (!line.empty() && line != "What differs" && line.rfind("What accounts", 0) != 0) {
                findings.push_back(line);
            }
        }
        // An ASSERT, because the code below reads findings[0] and goes up to begin() + 4, which
        // needs at least four entries.
        ASSERT_GE(findings.size(), 4u) << load.text.substr(from, 3000);
        EXPECT_EQ(findings[0].rfind("10.66.66.66 only in base+scan.sqlite3: 1,024 packets", 0), 0u)
            << findings[0];
        EXPECT_NE(findings[0].find("1,024 flows initiated"), std::string::npos) << findings[0];
        // True if one and the same line among the first four has both the start and the part. The
        // order of the window and the bin within these four is left open; only the scanner's place
        // at the top is fixed.
        const auto among_first = [&findings](const std::string& start, const std::string& part) {
            return std::any_of(findings.begin(), findings.begin() + 4, [&](const std::string& l) {
                return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos;
            });
        };
        EXPECT_TRUE(among_first("TCP SYN window: distance", "window 1,024: "))
            << testing::PrintToString(findings);
        EXPECT_TRUE(
            among_first("Bin 2024-03-01 22:18:20–22:18:21 UTC: 1,024 packets", "SYN +1,024"))
            << testing::PrintToString(findings);
        // The scanner's bin heads the bins that differ most.
        EXPECT_TRUE(has(load, "1\t2024-03-01 22:18:20–22:18:21 UTC\t0\t1,024\t+1,024\t"))
            << load.text.substr(load.text.find("the bins that differ most"), 600);
        // The captures end ten hours apart: interval n is not the same time in both.
        EXPECT_TRUE(has(load,
                        "base+scan.sqlite3: not compared by interval: its first and last "
                        "timestamps (2024-03-01T12:00:00.000000Z to "
                        "2024-03-01T22:18:20.998448Z) are not those of base.sqlite3"));
    }
}

TEST(ReportInBrowser, CompareWithTheMergeShowsWhatOnlyTheMergeHolds) {
    TempDir dir;
    // The attack: a scan from two outside hosts, inside the sample's time span.
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    for (int k = 0; k < 60; ++k) {
        frames.emplace_back(fixtures::eth_tcp(k % 2 ? "203.0.113.7" : "198.51.100.9", 50000 + k,
                                              "192.168.1.20", 1000 + k, Tins::TCP::SYN),
                            us(1709294401, k * 20000));
    }
    const std::string attack = dir.file("attack.pcap");
    fixtures::write_frames(attack, frames);
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("base.pcap"));
    CommandResult merge = pcapstats("--merge " + attack + " " + dir.file("base.pcap"));
    ASSERT_EQ(merge.exit_status, 0) << merge.err;
    const std::string merged_capture = merge.out.substr(0, merge.out.find('\n'));
    const std::string base = database_of(dir, dir.file("base.pcap"), "base.sqlite3");
    const std::string merged = database_of(dir, merged_capture, "merged.sqlite3");
    const std::string page = dir.file("compare.html");
    CommandResult r = pcapstats("--html " + page + " --compare " + merged + " " + base);
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const PageLoad load = load_in_browser(page);
    expect_clean_load(load);
    for (const std::string& id : kSingleCharts) {
        EXPECT_EQ(load.charts.count(id), 1u) << id;
    }
    // The difference charts appear only in a comparison. The 1 in only-addresses-1 is the place of
    // the merged database in the list, where the base is 0.
    for (const char* id : {"diff-packets", "diff-kbytes", "diff-new-addresses", "diff-entropy",
                           "only-addresses-1"}) {
        EXPECT_EQ(load.charts.count(id), 1u) << id;
    }
    EXPECT_EQ(load.charts.at("packets").first, 2);  // one line per database
    EXPECT_TRUE(has(load, "base.sqlite3"));
    EXPECT_TRUE(has(load, "merged.sqlite3"));
    EXPECT_TRUE(has(load, "Only in merged.sqlite3"));
    // The addresses only the merge holds, as the databases tell.
    SQLite::Database d(merged, SQLite::OPEN_READONLY);
    // With both databases on one connection, a single query finds the addresses that the merge
    // alone has, independently of how the report compares them.
    d.exec("ATTACH DATABASE '" + base + "' AS base");
    SQLite::Statement only(d,
                           "SELECT ipAddress FROM main.ip_statistics WHERE ipAddress NOT IN "
                           "(SELECT ipAddress FROM base.ip_statistics)");
    std::vector<std::string> new_addresses;
    while (only.executeStep()) {
        new_addresses.push_back(only.getColumn(0).getString());
    }
    // The two scanners and nobody else. If the query found nothing, the loop below would pass
    // without checking anything.
    EXPECT_EQ(new_addresses.size(), 2u);
    for (const auto& ip : new_addresses) {
        EXPECT_TRUE(has(load, ip + "\t")) << ip;
    }
    EXPECT_TRUE(has(load, "addresses\t" + std::to_string(new_addresses.size())));
    // Both start and end alike: the packets chart's difference of the interval that differs
    // most is flagged.
    EXPECT_TRUE(has(load, "pktsCount\tmerged.sqlite3\t"));
}

// A background capture against the same capture with a scan merged in: the scan's TTL,
// SYN window and ports set the merge apart, and the top lists over both databases hold
// the scanners, which the first lacks.
TEST(ReportInBrowser, CompareWithAScanShowsWhatSetsThemApart) {
    TempDir dir;
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    for (int k = 0; k < 200; ++k) {
        // Every fourth probe, 50 of the 200, goes to port 445 and the others to a port of their
        // own, so the destination ports differ from the base in a repeated value as well as in
        // many single ones.
        Tins::EthernetII frame =
            fixtures::eth_tcp(k % 2 ? "203.0.113.66" : "198.51.100.77", 40000 + k, "192.168.1.20",
                              k % 4 == 0 ? 445 : 1000 + k, Tins::TCP::SYN);
        // The TTL and the window are set to values that the base does not have, as the 0% expected
        // below shows. Each then sets all 200 scan packets apart.
        frame.rfind_pdu<Tins::IP>().ttl(41);
        frame.rfind_pdu<Tins::TCP>().window(1024);
        frames.emplace_back(frame, us(1709294401, k * 10000));
    }
    fixtures::write_frames(dir.file("scan.pcap"), frames);
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("base.pcap"));
    CommandResult merge =
        pcapstats("--merge " + dir.file("scan.pcap") + " " + dir.file("base.pcap"));
    ASSERT_EQ(merge.exit_status, 0) << merge.err;
    const std::string base = database_of(dir, dir.file("base.pcap"), "base.sqlite3");
    const std::string merged =
        database_of(dir, merge.out.substr(0, merge.out.find('\n')), "base+scan.sqlite3");
    const std::string page = dir.file("compare.html");
    CommandResult r = pcapstats("--html " + page + " --compare " + merged + " " + base);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string png = dir.file("compare.png");
    const PageLoad load = load_in_browser(page, png);
    expect_clean_load(load);
    // The ranked table: the window and the TTL first, each with the scan's value and its
    // share, the 200 scan packets among the base's own.
    const auto at = load.text.find("base+scan.sqlite3 against base.sqlite3");
    ASSERT_NE(at, std::string::npos) << load.text;
    const std::string table = load.text.substr(at);
    auto fixed = [](double v, int digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", digits, v);
        return std::string(text);
    };
    // total() gives a floating-point 0 for an empty table, where sum() would give NULL.
    const double syns = std::stod(query_text(base, "SELECT total(winCount) FROM tcp_syn_win"));
    const double ttls = std::stod(query_text(base, "SELECT total(ttlCount) FROM ip_ttl"));
    // The scan's value is absent from the base, so the distance equals its share in the merge.
    // With 600 SYN segments in the base it would be 200 / 800 = 0.25. The window comes first in
    // the ranking because there are fewer SYN segments than packets, which makes the scan's share
    // of them larger.
    const double win = 200 / (syns + 200), ttl = 200 / (ttls + 200);
    const std::vector<std::string> expected = {
        "1\tTCP SYN window\t" + fixed(win, 3) + "\t\nwindow 1,024: " + fixed(100 * win, 1) +
            "% of SYN segments in base+scan.sqlite3, 0% in base.sqlite3",
        "2\tTTL or hop limit\t" + fixed(ttl, 3) + "\t\nTTL 41: " + fixed(100 * ttl, 1) +
            "% of packets in base+scan.sqlite3, 0% in base.sqlite3",
        "Destination ports\t"};
    std::size_t from = 0;
    for (const auto& row : expected) {
        // Each search starts where the last row was found, so the rows have to come in this order.
        // After a miss the position stays, and the rows that follow are still looked for.
        const auto found = table.find(row, from);
        EXPECT_NE(found, std::string::npos) << row << "\n" << table.substr(0, 1500);
        from = found == std::string::npos ? from : found;
    }
    // The scanners are in the top senders though the first database has neither.
    for (const std::string scanner : {"203.0.113.66", "198.51.100.77"}) {
        const auto lines = fixtures::lines_of(load.text);
        // The row must have the scanner as a whole cell and end with "n/a" for the base and 100
        // for the merge. That ending is eight characters long, and the test of the size comes
        // first because l.size() - 8 would wrap around for a shorter line.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&scanner](const std::string& l) {
            return l.find("\t" + scanner + "\t") != std::string::npos && l.size() > 8 &&
                   l.compare(l.size() - 8, 8, "\tn/a\t100") == 0;
        })) << scanner;
    }
}

// Twelve compared databases: their distances side by side, each one's values folded away,
// and no table cut at any width.
TEST_F(ReportInputs, TwelveComparedDatabasesLoadAndFitTheWindow) {
    TempDir dir;
    std::vector<std::string> dbs = {sample_};
    for (int k = 1; k <= 12; ++k) {
        // Moves the packets of TTL 64 to 64 + k, a value that differs for each copy: 65 in c1 up
        // to 76 in c12. The page must name exactly this value for each database.
        dbs.push_back(changed_sample(dir, "c" + std::to_string(k) + ".sqlite3",
                                     "UPDATE ip_ttl SET ttlValue = ttlValue + " +
                                         std::to_string(k) + " WHERE ttlValue = 64"));
    }
    const std::string page = dir.file("twelve.html");
    report::write_report(page, dbs);
    const PageLoad load = load_in_browser(page);
    expect_clean_load(load);
    // The base and the twelve compared databases, one line each. The clean load above has already
    // checked that their 13 colours differ.
    EXPECT_EQ(load.charts.at("packets").first, 13);
    for (int k = 1; k <= 12; ++k) {
        const std::string name = "c" + std::to_string(k) + ".sqlite3";
        EXPECT_TRUE(has(load, name + " against sample.sqlite3: the values")) << name;
        EXPECT_TRUE(has(load, "TTL " + std::to_string(64 + k) + ": ")) << name;
    }
}

// The function makes the database when the test runs, since the directory does not exist yet when
// the cases are listed.
struct PageCase {
    std::string name;
    std::function<std::string(const TempDir&)> make_database;
    std::vector<std::string> texts;  // shown on the page
};
void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportPageInBrowser : public testing::TestWithParam<PageCase> {};

TEST_P(ReportPageInBrowser, LoadsCleanlyAndSays) {
    TempDir dir;
    const std::string db = GetParam().make_database(dir);
    const std::string page = dir.file("page.html");
    report::write_report(page, {db});
    const PageLoad load = load_in_browser(page);
    // Runs for each case before the texts are looked at: odd content must neither raise an error
    // in the browser nor break the layout.
    expect_clean_load(load);
    for (const auto& text : GetParam().texts) {
        EXPECT_TRUE(has(load, text)) << text << "\n" << load.text.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, ReportPageInBrowser,
    testing::Values(
        PageCase{"empty_capture",
                 [](const TempDir& d) {
                     // An empty list of records gives a capture that has a file header and nothing
                     // after it. The run must still make a database of it, and the page must say
                     // that it is empty.
                     fixtures::write_pcap(d.file("empty.pcap"), {});
                     return database_of(d, d.file("empty.pcap"), "empty.sqlite3");
                 },
                 {"empty.sqlite3 holds an empty capture: no packets", "Packets\t0"}},
        PageCase{
            "without_tests",
            [](const TempDir& d) { return database_of(d, SAMPLE_CAPTURE, "plain.sqlite3", false); },
            {"plain.sqlite3: not computed: run with --tests", "not computed (run with --tests)"}},
        PageCase{"hostile_texts",
                 [](const TempDir& d) {
                     const std::string db = database_of(d, SAMPLE_CAPTURE, "hostile.sqlite3");
                     SQLite::Database h(db, SQLite::OPEN_READWRITE);
                     // If the first text were taken as markup, its script would write to the
                     // console, and expect_clean_load fails on any console message. The second
                     // must be shown literally: an "&amp;" that came out as "&" would mean that
                     // the page had interpreted it.
                     h.exec(
                         "UPDATE ip_statistics SET ipAddress = "
                         "'</script><script>console.error(1)</script>' WHERE ipAddress = "
                         "'192.168.1.12'; UPDATE ip_mac SET macAddress = '<b>\"&amp;' WHERE "
                         "ipAddress = '192.168.1.11'");
                     return db;
                 },
                 {"</script><script>console.error(1)</script>", "<b>\"&amp;"}},
        PageCase{"crafted_sizes",
                 [](const TempDir& d) {
                     const std::string db = database_of(d, SAMPLE_CAPTURE, "crafted.sqlite3");
                     SQLite::Database h(db, SQLite::OPEN_READWRITE);
                     // Adds 5,000 intervals to the 104 of the sample, which makes the 5,104 that
                     // the page has to state. In SQLite's printf the precision of %c is a repeat
                     // count, so the hardware address becomes 2,000 letters, far above the 256
                     // bytes at which texts are cut.
                     h.exec(
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                         "i < 5000) INSERT INTO interval_statistics SELECT 1709294500000000 + i, "
                         "i, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0 FROM n; "
                         "UPDATE ip_mac SET macAddress = printf('%.2000c', 'm') WHERE ipAddress "
                         "= '192.168.1.11'");
                     return db;
                 },
                 {"crafted.sqlite3 holds 5,104 intervals; only the first 1,000 are on this page.",
                  "1 text of the database (addresses, MACs or values) longer than 256 bytes is "
                  "cut short on this page, marked …",
                  "Intervals\t5,104"}}),
    [](const auto& info) { return info.param.name; });

// --- Time bins and the capture's record ---------------------------------------------------

// The tables a newer pcapstats writes beside the eleven, made here in SQL: `bins` bins of
// `width` µs from `first`, bin i holding packets(i) packets (and as many bytes times 100,
// SYNs a tenth of them), and a capture_info record naming `file`.
void add_time_tables(const std::string& db, std::int64_t first, std::int64_t width, int bins,
                     const std::function<int(int)>& packets, const std::string& file) {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    // The run that wrote `db` made its own; these replace them.
    d.exec(
        "DROP TABLE IF EXISTS time_bins; DROP TABLE IF EXISTS capture_info;"
        "CREATE TABLE time_bins (binStart INTEGER PRIMARY KEY,binEnd INTEGER,packets "
        "INTEGER,bytes INTEGER,ipv4Packets INTEGER,ipv6Packets INTEGER,tcpPackets "
        "INTEGER,udpPackets INTEGER,icmpPackets INTEGER,synPackets INTEGER,sources "
        "INTEGER,destinations INTEGER,newSources INTEGER,newDestinations INTEGER,srcEntropy "
        "REAL,dstEntropy REAL,flowsStarted INTEGER,outOfOrder INTEGER,cutRecords "
        "INTEGER,undecodedRecords INTEGER,checksumCorrect INTEGER,checksumIncorrect "
        "INTEGER);"
        "CREATE TABLE capture_info (fileName TEXT,fileBytes INTEGER,sha256 TEXT,format "
        "TEXT,linkTypes TEXT,snapLengths TEXT,records INTEGER,cutRecords "
        "INTEGER,outOfOrderRecords INTEGER,undecodedRecords INTEGER,noIpRecords "
        "INTEGER,vlanTaggedRecords INTEGER,firstTimestamp INTEGER,lastTimestamp "
        "INTEGER,firstTime TEXT,lastTime TEXT,binWidth INTEGER,flowIdle INTEGER,flowActive "
        "INTEGER,options TEXT,timeZone TEXT,version TEXT,runStarted TEXT,runSeconds "
        "REAL,warnings TEXT);");
    // The numbered parameters let three values fill the row: ?1 is the start, ?2 the width and ?3
    // the packets. The tenth for the SYNs is an integer division, so 505 packets give 50 and 5
    // packets give 0.
    SQLite::Statement bin(d,
                          "INSERT INTO time_bins VALUES (?1, ?1 + ?2, ?3, ?3 * 100, ?3, 0, ?3, "
                          "0, 0, ?3 / 10, 2, 3, 0, 0, 1.0, 1.5, 1, 0, 0, 0, NULL, NULL)");
    // All bins and the capture's record go in with one commit, which matters with 300,000 bins. If
    // an insert throws, the destructor rolls the rows back and leaves both tables empty.
    SQLite::Transaction t(d);
    for (int i = 0; i < bins; ++i) {
        bin.reset();
        bin.bind(1, first + i * width);
        bin.bind(2, width);
        bin.bind(3, packets(i));
        bin.exec();
    }
    // Naming the columns leaves those not listed at NULL, so the page also has to cope with a
    // record that is only partly filled.
    SQLite::Statement info(d,
                           "INSERT INTO capture_info (fileName, sha256, format, linkTypes, "
                           "options, timeZone, version, warnings, binWidth) VALUES (?, "
                           "'9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08', "
                           "'pcap', 'EN10MB', '--tests', 'UTC', '1.1.0', ?, ?)");
    info.bind(1, file);
    // Two warnings in one text, separated by a newline; the page must show them on two lines.
    info.bind(2, "pcapng: an interface without a timestamp resolution\nrecord 7 cut short");
    info.bind(3, width);
    info.exec();
    t.commit();
}

// However many bins a database holds, the page carries at most a thousand points a
// series: 300,000 bins of 1 ms are drawn as 1,000 groups of 300 ms, their counts added up,
// the number of distinct addresses the largest bin's, the entropies left out.
TEST(ReportTimeBinsGrouped, ThreeHundredThousandBinsGiveAThousandPoints) {
    TempDir dir;
    const std::string db = database_of(dir, SAMPLE_CAPTURE, "many.sqlite3");
    // The packets alternate between 1 and 2. A group of 300 bins holds 150 of each, 150 + 300 =
    // 450 in all, which is the value expected for each group.
    add_time_tables(
        db, 1709294400000000, 1000, 300000, [](int i) { return 1 + i % 2; }, "many.pcap");
    const std::string out = dir.file("many.html");
    report::write_report(out, {db});
    const std::string page = read_file(out);
    EXPECT_LT(page.size(), 1u << 20);
    // 300,000 bins in 1,000 groups makes 300 bins of 1,000 microseconds each, so a group is
    // 300,000 microseconds wide.
    EXPECT_NE(page.find("\"group\":300000,\"clock\":true"), std::string::npos);
    EXPECT_NE(page.find("\"g\":[0,1,2,"), std::string::npos);
    EXPECT_NE(page.find(",998,999],\"packets\":[450,450,"), std::string::npos);
    // Each bin has 2 sources. The group shows 2 and not 600, since the same address may be in many
    // bins and a sum would count it again each time.
    EXPECT_NE(page.find("\"sources\":[2,2,"), std::string::npos);
    // The entropy of a group cannot be worked out from the entropies of its bins, so the series
    // holds nulls rather than an invented value.
    EXPECT_NE(page.find("\"srcEntropy\":[null,null,"), std::string::npos);
}

struct TimeCase {
    std::string name;
    std::int64_t other_first;  // the compared database's first bin, 0 for none compared
    std::vector<std::string> texts;
};
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportTimeBins : public testing::TestWithParam<TimeCase> {};

// The sample's database with 100 bins of 50 ms from 12:00:00 UTC, 1 March 2024, bin i
// holding i % 7 packets; compared, a second one whose bin 40 holds 500 more.
TEST_P(ReportTimeBins, DrawsTheBinsOnATimeAxisAndShowsTheRecord) {
    const TimeCase& c = GetParam();
    TempDir dir;
    const std::string base = database_of(dir, SAMPLE_CAPTURE, "a.sqlite3");
    constexpr std::int64_t kFirst = 1709294400000000;
    // Bins with i % 7 == 0 hold no packets at all; they are still bins, and each of them is
    // expected as a point of the chart.
    add_time_tables(
        base, kFirst, 50000, 100, [](int i) { return i % 7; }, "a.pcap");
    std::vector<std::string> dbs = {base};
    if (c.other_first != 0) {
        const std::string other = database_of(dir, SAMPLE_CAPTURE, "b.sqlite3");
        // The two databases differ in bin 40 alone. There the base has 40 % 7 = 5 packets and this
        // one has 505.
        add_time_tables(
            other, c.other_first, 50000, 100, [](int i) { return i % 7 + (i == 40 ? 500 : 0); },
            "b.pcap");
        dbs.push_back(other);
    }
    const std::string page = dir.file("page.html");
    report::write_report(page, dbs);
    const PageLoad load = load_in_browser(page);
    expect_clean_load(load);
    EXPECT_EQ(load.charts.at("bin-packets").first, static_cast<int>(dbs.size()));
    // A hundred bins are far below the thousand at which grouping starts, so each bin of each
    // database is one point.
    EXPECT_EQ(load.charts.at("bin-packets").second, 100 * static_cast<int>(dbs.size()));
    EXPECT_EQ(load.charts.count("packets"), 1u);  // the interval series stay
    for (const auto& text : c.texts) {
        EXPECT_TRUE(has(load, text)) << text << "\n" << load.text.substr(0, 3000);
    }
}

// The row expected for bin 40 follows from add_time_tables: 5 against 505 packets is +500, at 100
// bytes a packet that is +50,000 bytes, and the SYNs go from 5 / 10 = 0 to 505 / 10 = 50. In the
// last case the second capture starts 86,400,000,000 microseconds later, which is 24 hours. The
// two do not overlap, so the bin is named by its distance from the start, 40 * 50 ms = 2 s.
INSTANTIATE_TEST_SUITE_P(
    Pages, ReportTimeBins,
    testing::Values(
        TimeCase{
            "single",
            0,
            {"From the time_bins table: Bins of 50 ms. On the axis: UTC clock time.",
             "fileName\ta.pcap", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
             "options\t--tests", "version\t1.1.0", "timeZone\tUTC",
             "pcapng: an interface without a timestamp resolution\nrecord 7 cut short"}},
        // Bin 40 starts 2 s after the first, at 12:00:02 UTC.
        TimeCase{"compared_at_the_same_time",
                 1709294400000000,
                 {"On the axis: UTC clock time.", "Differences from a.sqlite3, bin by bin",
                  "1\t2024-03-01 12:00:02–12:00:02.05 UTC\t5\t505\t+500\t+50,000\t+50\t0",
                  "fileName\ta.pcap\tb.pcap"}},
        // A day later: lined up by the time since each capture's first bin.
        TimeCase{"compared_a_day_later",
                 1709294400000000 + 86400000000,
                 {"On the axis: time since each capture's first bin (the captures do not overlap "
                  "in time).",
                  "1\t+2 s to +2.05 s\t5\t505\t+500"}}),
    [](const auto& info) { return info.param.name; });

// The tables as a run writes them: the page draws every bin and shows the run's record.
// Builds that write no time_bins table have nothing to show here.
TEST(ReportTimeBinsOfARun, DrawsEveryBinAndTheRecord) {
    TempDir dir;
    const std::string db = database_of(dir, SAMPLE_CAPTURE, "sample.sqlite3");
    // Both tables have to be there, hence the count of 2, which query_text returns as text.
    if (query_text(db,
                   "SELECT count(*) FROM sqlite_master WHERE name IN ('time_bins', "
                   "'capture_info')") != "2") {
        GTEST_SKIP() << "this build writes no time_bins and capture_info tables";
    }
    const std::string page = dir.file("sample.html");
    report::write_report(page, {db});
    const PageLoad load = load_in_browser(page);
    expect_clean_load(load);
    const int bins = std::stoi(query_text(db, "SELECT count(*) FROM time_bins"));
    // Up to 1,000 bins are drawn one by one. Beyond that they would be grouped, and the number of
    // points below would no longer equal the number of bins.
    ASSERT_LE(bins, 1000);
    EXPECT_EQ(load.charts.at("bin-packets").second, bins);
    EXPECT_TRUE(has(load, "From the time_bins table: Bins of "));
    for (const char* field : {"sha256", "format", "version"}) {
        const std::string value =
            query_text(db, std::string("SELECT ") + field + " FROM capture_info");
        // The tab in front and the newline behind tie the match to a whole cell at the end of its
        // row, so a value that was cut short would not pass.
        EXPECT_TRUE(has(load, "\t" + value + "\n")) << field << ": " << value;
    }
}

}  // namespace
