// The HTML report: what the page holds, what it refuses, and what a real browser makes
// of it (Chromium, headless, driven by tests/browser.py).
#include "report.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::files_in;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::us;

namespace {

CommandResult pcapstats(const std::string& args, const std::string& cwd = ".") {
    return fixtures::run_pcapstats(args, cwd, 120);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The database of a capture, written by the binary.
std::string database_of(const TempDir& dir, const std::string& capture, const std::string& name,
                        bool tests = true) {
    const std::string db = dir.file(name);
    CommandResult r = pcapstats("--no-progress " + std::string(tests ? "--tests " : "") + "-o " +
                                db + " " + capture);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return db;
}

std::string query_text(const std::string& db, const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getString();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// --- JSON texts -----------------------------------------------------------------------------

struct JsonCase {
    std::string name;
    std::string input;
    std::string expected;
};
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonString : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, IsValidJsonThatCannotLeaveAScriptElement) {
    EXPECT_EQ(report::json_string(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonString,
    testing::Values(
        JsonCase{"plain", "10.0.0.1", "\"10.0.0.1\""},
        JsonCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        JsonCase{"end_of_script", "</script><script>x()</script>",
                 "\"\\u003c/script\\u003e\\u003cscript\\u003ex()\\u003c/script\\u003e\""},
        JsonCase{"comment_opener_and_ampersand", "<!-- &amp;", "\"\\u003c!-- \\u0026amp;\""},
        JsonCase{"control_characters", std::string("a\nb\x01\x7f", 5),
                 "\"a\\u000ab\\u0001\\u007f\""},
        JsonCase{"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        JsonCase{"line_separators",
                 "a\xE2\x80\xA8"
                 "b\xE2\x80\xA9",
                 "\"a\\u2028b\\u2029\""},
        JsonCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                 "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        JsonCase{"stray_byte",
                 "a\xFF"
                 "b",
                 "\"a\\ufffdb\""},
        JsonCase{"cut_sequence_at_end", "a\xE2\x82", "\"a\\ufffd\\ufffd\""},
        JsonCase{"cut_sequence_in_the_middle",
                 "\xE2\x82"
                 "a",
                 "\"\\ufffd\\ufffda\""},
        JsonCase{"overlong_slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        JsonCase{"overlong_three_bytes", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"beyond_unicode", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return info.param.name; });

// --- Refused inputs ---------------------------------------------------------------------------

// A directory holding a database of the sample capture, the base of the cases below.
class ReportInputs : public testing::Test {
  public:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sample_ = database_of(*dir_, SAMPLE_CAPTURE, "sample.sqlite3");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // A copy of the sample database in `dir`, changed by `sql`.
    static std::string changed_sample(const TempDir& dir, const std::string& name,
                                      const std::string& sql) {
        const std::string path = dir.file(name);
        std::filesystem::copy_file(sample_, path);
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec(sql);
        return path;
    }
    static TempDir* dir_;
    static std::string sample_;
};
TempDir* ReportInputs::dir_ = nullptr;
std::string ReportInputs::sample_;

struct BadInput {
    std::string name;
    // Makes the offending file in the directory and returns its path.
    std::function<std::string(const TempDir&)> make;
    bool compared;  // given as the second database rather than the first
    std::string reason;
};
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class ReportRefuses : public ReportInputs, public testing::WithParamInterface<BadInput> {};

TEST_P(ReportRefuses, NamesTheFileAndLeavesNoReport) {
    const BadInput& c = GetParam();
    TempDir dir;
    const std::string bad = c.make(dir);
    const std::string good = dir.file("good.sqlite3");
    std::filesystem::copy_file(sample_, good);
    const std::string out = dir.file("report.html");
    write_file(out, "the previous report");
    const std::vector<std::string> before = files_in(dir.path());
    try {
        report::write_report(
            out, c.compared ? std::vector<std::string>{good, bad} : std::vector<std::string>{bad});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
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
                     write_file(d.file("notes.sqlite3"), "SQLite format 2 and some text\n");
                     return d.file("notes.sqlite3");
                 },
                 false, "not an SQLite database"},
        BadInput{"capture_compared",
                 [](const TempDir& d) {
                     std::filesystem::copy_file(SAMPLE_CAPTURE, d.file("sample.pcap"));
                     return d.file("sample.pcap");
                 },
                 true, "not an SQLite database"},
        BadInput{"foreign_database",
                 [](const TempDir& d) {
                     SQLite::Database db(d.file("shop.db"),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                     db.exec("CREATE TABLE orders (id INTEGER, item TEXT)");
                     return d.file("shop.db");
                 },
                 false, "not a pcapstats database: missing table file_statistics"},
        BadInput{"table_dropped",
                 [](const TempDir& d) {
                     return ReportInputs::changed_sample(d, "no-ttl.sqlite3", "DROP TABLE ip_ttl");
                 },
                 true, "missing table ip_ttl"},
        BadInput{"column_missing",
                 [](const TempDir& d) {
                     return ReportInputs::changed_sample(
                         d, "old.sqlite3",
                         "ALTER TABLE conv_statistics RENAME COLUMN minDelay TO smallest; "
                         "ALTER TABLE interval_statistics DROP COLUMN newMSSCount");
                 },
                 false,
                 "missing column conv_statistics.minDelay, column "
                 "interval_statistics.newMSSCount"},
        BadInput{"damaged_database",
                 [](const TempDir& d) {
                     std::string bytes = read_file(ReportInputs::sample_);
                     bytes.resize(4096);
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
        report::write_report(out, {sample_}, dir.file("chart.min.js"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(dir.file("chart.min.js") + ": cannot read", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("libjs-chart.js"), std::string::npos);
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(ReportInputs, NeverReplacesItsOwnInput) {
    TempDir dir;
    const std::string db = dir.file("sample.sqlite3");
    std::filesystem::copy_file(sample_, db);
    const std::string bytes = read_file(db);
    for (const std::string& out : {db, dir.path() + "/./sample.sqlite3"}) {
        EXPECT_THROW(report::write_report(out, {db}), std::runtime_error) << out;
        EXPECT_EQ(read_file(db), bytes);
    }
    EXPECT_THROW(report::check_report(dir.file("x.html"), {db}, {}, dir.file("absent.js")),
                 std::runtime_error);
    // The database of this run, not written yet, is an input too.
    EXPECT_THROW(report::check_report(dir.file("new.sqlite3"), {}, {dir.path() + "/new.sqlite3"}),
                 std::runtime_error);
    EXPECT_THROW(report::check_report(dir.path(), {db}), std::runtime_error);
}

// --- What the page holds ----------------------------------------------------------------------

// The page only ever carries the busiest hosts: of 300 hosts, host i sending and receiving
// i packets, exactly the 20 busiest are named, and reading leaves the database unchanged.
TEST_F(ReportInputs, HoldsTheTopHostsOnlyAndReadsWithoutWriting) {
    TempDir dir;
    const std::string db = changed_sample(dir, "many.sqlite3", "DELETE FROM ip_statistics");
    {
        SQLite::Database d(db, SQLite::OPEN_READWRITE);
        SQLite::Statement insert(d,
                                 "INSERT INTO ip_statistics VALUES (?, ?, ?, ?, ?, 0, 0, "
                                 "'A-private', 0, 0)");
        SQLite::Transaction t(d);
        for (int i = 1; i <= 300; ++i) {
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
    EXPECT_EQ(std::filesystem::last_write_time(db), modified);
    const std::string page = read_file(out);
    for (int i = 1; i <= 300; ++i) {
        const std::string ip =
            "\"10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"";
        EXPECT_EQ(page.find(ip) != std::string::npos, i > 280) << ip;
    }
}

// Whatever the capture's texts hold, the page has exactly its three script elements, and
// the library is inlined.
TEST_F(ReportInputs, OutsideTextsCannotEndTheScriptElements) {
    TempDir dir;
    const std::string db = changed_sample(
        dir, "hostile.sqlite3",
        "UPDATE ip_statistics SET ipAddress = '</script><script>document.title=1</script>' "
        "WHERE ipAddress = '192.168.1.12'; "
        "UPDATE ip_mac SET macAddress = '<!--<script>' WHERE ipAddress = '192.168.1.11'");
    const std::string out = dir.file("report.html");
    report::write_report(out, {db, sample_});
    const std::string page = read_file(out);
    EXPECT_EQ(occurrences(page, "</script"), 3u);
    EXPECT_EQ(occurrences(page, "<script"), 3u);
    EXPECT_EQ(occurrences(page, "<!--"), 0u);
    EXPECT_NE(page.find(read_file(report::kChartLibrary)), std::string::npos);
}

// --- The command line -------------------------------------------------------------------------

TEST(ReportCommandLine, CaptureGivesTheUsualRunThenTheReport) {
    TempDir dir;
    CommandResult plain = pcapstats("--no-progress -o plain " SAMPLE_CAPTURE, dir.path());
    CommandResult r = pcapstats("--no-progress --html out.html -o db " SAMPLE_CAPTURE, dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("pcapstats: db.sqlite3 written: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The same lines as without the report, but for the measured times.
    auto shape = [](std::string out) {
        for (const char* timed : {"empty loop: ", "Elapsed time is "}) {
            const auto at = out.find(timed);
            if (at != std::string::npos) {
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
    const std::string bytes = read_file(dir.file("looks-like.pcap"));
    CommandResult r = pcapstats("--html report.html looks-like.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("looks-like.pcap")), bytes);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"looks-like.pcap", "report.html"}));
}

TEST(ReportCommandLine, SeveralCapturesGetAReportEachNextToTheOthers) {
    TempDir dir;
    const std::string other = database_of(dir, SAMPLE_CAPTURE, "other.sqlite3");
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("a.pcap"));
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("b.pcap"));
    CommandResult r =
        pcapstats("--html pages -o dbs --compare " + other + " a.pcap b.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(files_in(dir.file("pages")),
              (std::vector<std::string>{"a.html", "b.html", "index.html"}));
    for (const std::string name : {"a", "b"}) {
        const std::string page = read_file(dir.file("pages/" + name + ".html"));
        EXPECT_NE(page.find("{\"dbs\":[{\"name\":\"" + name + ".sqlite3\""), std::string::npos)
            << name;
        EXPECT_NE(page.find("\"name\":\"other.sqlite3\""), std::string::npos) << name;
    }
}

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
        SQLite::Database db(dir.file("foreign.sqlite3"),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (x)");
    }
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("other.pcap"));
    std::string args = c.args;
    for (auto [from, to] : {std::pair<std::string, std::string>{"$D", dir.path()},
                            std::pair<std::string, std::string>{"$S", sample}}) {
        for (auto at = args.find(from); at != std::string::npos; at = args.find(from)) {
            args.replace(at, from.size(), to);
        }
    }
    CommandResult r = pcapstats(args, dir.path());
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.err.rfind("pcapstats: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error_text), std::string::npos) << r.err;
    if (c.exit_status == 1) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.html")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.sqlite3")));  // refused before the pass
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.sqlite3")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pages")));
}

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
    int exit_status = -1;
    std::string err;
    std::vector<std::string> console;                   // errors, warnings and exceptions
    std::vector<std::string> requests;                  // anything not file:
    std::map<std::string, std::pair<int, int>> charts;  // id -> datasets, drawn points
    std::map<std::string, std::string> titles;
    int ready = -1;
    std::string text;
};

PageLoad load_in_browser(const std::string& page, const std::string& screenshot = "") {
    CommandResult r =
        fixtures::run_command("timeout 120 /usr/bin/python3 " BROWSER_SCRIPT " '" + page + "'" +
                              (screenshot.empty() ? "" : " --screenshot '" + screenshot + "'"));
    PageLoad load;
    load.exit_status = r.exit_status;
    load.err = r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "text") {
            std::stringstream rest;
            rest << lines.rdbuf();
            load.text = rest.str();
            break;
        }
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "console") {
            load.console.push_back(line);
        } else if (kind == "request") {
            load.requests.push_back(line);
        } else if (kind == "chart") {
            std::string id;
            int datasets = 0, points = 0;
            words >> id >> datasets >> points;
            load.charts[id] = {datasets, points};
            std::getline(words >> std::ws, load.titles[id]);
        } else if (kind == "ready") {
            words >> load.ready;
        }
    }
    return load;
}

// Loaded in Chromium, nothing goes wrong and nothing is fetched, every chart is drawn.
void expect_clean_load(const PageLoad& load) {
    ASSERT_EQ(load.exit_status, 0) << load.err;
    EXPECT_TRUE(load.console.empty()) << testing::PrintToString(load.console);
    EXPECT_TRUE(load.requests.empty()) << testing::PrintToString(load.requests);
    EXPECT_EQ(load.ready, static_cast<int>(load.charts.size()));
    for (const auto& [id, counts] : load.charts) {
        EXPECT_GT(counts.first, 0) << id;
        EXPECT_GT(counts.second, 0) << id;
        EXPECT_FALSE(load.titles.at(id).empty()) << id;
    }
}

bool has(const PageLoad& load, const std::string& text) {
    return load.text.find(text) != std::string::npos;
}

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
    for (const auto& chart : load.charts) {
        ids.push_back(chart.first);
    }
    std::vector<std::string> expected = kSingleCharts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    // One line per interval and database in the packets chart.
    EXPECT_EQ(load.charts.at("packets").second,
              std::stoi(query_text(db, "SELECT count(*) FROM interval_statistics")));
    EXPECT_TRUE(has(load, "Packets\t" + query_text(db, "SELECT packetCount FROM file_statistics")));
    const std::string top =
        query_text(db, "SELECT ipAddress FROM ip_statistics ORDER BY pktsSent DESC LIMIT 1");
    const std::string mac =
        query_text(db, "SELECT macAddress FROM ip_mac WHERE ipAddress = '" + top + "'");
    EXPECT_TRUE(has(load, "1\t" + top + "\t")) << top;
    EXPECT_TRUE(has(load, mac)) << mac;
    EXPECT_FALSE(has(load, "not computed: run with --tests"));
    EXPECT_EQ(read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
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
    d.exec("ATTACH DATABASE '" + base + "' AS base");
    SQLite::Statement only(d,
                           "SELECT ipAddress FROM main.ip_statistics WHERE ipAddress NOT IN "
                           "(SELECT ipAddress FROM base.ip_statistics)");
    std::vector<std::string> new_addresses;
    while (only.executeStep()) {
        new_addresses.push_back(only.getColumn(0).getString());
    }
    EXPECT_EQ(new_addresses.size(), 2u);
    for (const auto& ip : new_addresses) {
        EXPECT_TRUE(has(load, ip + "\t")) << ip;
    }
    EXPECT_TRUE(has(load, "addresses\t" + std::to_string(new_addresses.size())));
    // The packets chart's difference of the interval that differs most is flagged.
    EXPECT_TRUE(has(load, "packets\tmerged.sqlite3\t"));
}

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
                     h.exec(
                         "UPDATE ip_statistics SET ipAddress = "
                         "'</script><script>console.error(1)</script>' WHERE ipAddress = "
                         "'192.168.1.12'; UPDATE ip_mac SET macAddress = '<b>\"&amp;' WHERE "
                         "ipAddress = '192.168.1.11'");
                     return db;
                 },
                 {"</script><script>console.error(1)</script>", "<b>\"&amp;"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
