// The index page of a batch's reports: the figures it lists, and what Chromium makes of it
// (headless, driven by tests/browser.py).
#include "report/batch_index.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::TempDir;
using fixtures::us;

namespace {

// A database with the two tables the index reads, and `flows` rows when given.
std::string small_database(const TempDir& dir, const std::string& name, int packets,
                           const char* duration, int hosts, int flows = -1) {
    const std::string path = dir.file(name);
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE file_statistics (packetCount INTEGER, captureDuration TEXT)");
    SQLite::Statement file(db, "INSERT INTO file_statistics VALUES (?, ?)");
    file.bind(1, packets);
    file.bind(2, duration);
    file.exec();
    db.exec("CREATE TABLE ip_statistics (ipAddress TEXT)");
    for (int k = 0; k < hosts; ++k) {
        db.exec("INSERT INTO ip_statistics VALUES ('10.0.0." + std::to_string(k) + "')");
    }
    if (flows >= 0) {
        db.exec("CREATE TABLE flows (id INTEGER)");
        for (int k = 0; k < flows; ++k) {
            db.exec("INSERT INTO flows VALUES (" + std::to_string(k) + ")");
        }
    }
    return path;
}

batch_outcome written(std::vector<std::string> warnings = {}) {
    batch_outcome o;
    o.state = batch_outcome::written;
    o.warnings = std::move(warnings);
    return o;
}

}  // namespace

TEST(BatchIndex, ListsTheFiguresOfEachDatabaseAndTheErrorOfEachFailure) {
    TempDir dir;
    const std::string a = small_database(dir, "a.sqlite3", 566, "4.8501801490783691", 17);
    const std::string b = small_database(dir, "b.sqlite3", 12, "0.25", 3, 2);
    batch_outcome failed;
    failed.state = batch_outcome::failed;
    failed.error = "pcapstats: c.pcap: not a readable pcap";
    batch_outcome skipped;
    skipped.state = batch_outcome::skipped;
    // A skipped capture's warnings are those its database's record keeps.
    const std::string e = small_database(dir, "e.sqlite3", 5, "1", 1);
    SQLite::Database(e, SQLite::OPEN_READWRITE)
        .exec(
            "CREATE TABLE capture_info (warnings TEXT);"
            "INSERT INTO capture_info VALUES ('warning: e.pcap: ends early' || char(10) || "
            "'warning: e.pcap: 2 frame(s) carry IP behind VLAN tags')");
    const std::string json = batch_index_json({
        {"caps/a.pcap", a, "html/a.html", written({"pcapstats: warning: cut short"})},
        {"b.pcapng", b, "html/b.html", written()},
        {"c.pcap", dir.file("c.sqlite3"), "html/c.html", failed},
        {"b2.pcapng", b, "html/b2.html", skipped},
        {"d.pcap", dir.file("missing.sqlite3"), "html/d.html", written()},
        {"e.pcap", e, "html/e.html", skipped},
    });
    EXPECT_EQ(json,
              "{\"captures\":["
              "{\"capture\":\"caps/a.pcap\",\"state\":\"written\",\"report\":\"a.html\","
              "\"packets\":566,\"duration\":4.8501801490783691,\"hosts\":17,"
              "\"warnings\":[\"pcapstats: warning: cut short\"]},"
              "{\"capture\":\"b.pcapng\",\"state\":\"written\",\"report\":\"b.html\","
              "\"packets\":12,\"duration\":0.25,\"hosts\":3,\"flows\":2,\"warnings\":[]},"
              "{\"capture\":\"c.pcap\",\"state\":\"failed\","
              "\"error\":\"c.pcap: not a readable pcap\",\"warnings\":[]},"
              // A skipped capture's database and report are there from the run that made them.
              "{\"capture\":\"b2.pcapng\",\"state\":\"skipped\",\"report\":\"b2.html\","
              "\"packets\":12,\"duration\":0.25,\"hosts\":3,\"flows\":2,\"warnings\":[]},"
              "{\"capture\":\"d.pcap\",\"state\":\"written\",\"report\":\"d.html\","
              "\"error\":\"" +
                  dir.file("missing.sqlite3") +
                  ": cannot read the database: unable to open database file\","
                  "\"warnings\":[]},"
                  "{\"capture\":\"e.pcap\",\"state\":\"skipped\",\"report\":\"e.html\","
                  "\"packets\":5,\"duration\":1,\"hosts\":1,\"warnings\":["
                  "\"pcapstats: warning: e.pcap: ends early\","
                  "\"pcapstats: warning: e.pcap: 2 frame(s) carry IP behind VLAN tags\"]}"
                  "],\"caps\":{\"maxText\":256,\"maxWarningLines\":20,\"maxRows\":10000}}");
}

// Names come from the command line and from the children's lines: nothing in them may end
// the script element or make markup.
TEST(BatchIndex, NamesCannotEscapeTheScriptElement) {
    TempDir dir;
    const std::string db = small_database(dir, "a.sqlite3", 1, "0", 1);
    const std::string hostile = "</script><b onclick=\"x\">&amp;\xff.pcap";
    const std::string json = batch_index_json({{hostile, db, hostile + ".html", written()}});
    for (const char c : {'<', '>', '&'}) {
        EXPECT_EQ(json.find(c), std::string::npos) << c << " in " << json;
    }
}

// A database whose record keeps 100,000 warning lines of 500 bytes (50 MB), and a capture
// whose run printed as many: the index keeps the first lines of each, cut to the report's
// length, with their count, and says so; it stays small.
TEST(BatchIndex, CapsWarningsAsTheReportCapsItsTexts) {
    TempDir dir;
    const std::string db = small_database(dir, "loud.sqlite3", 5, "1", 1);
    SQLite::Database(db, SQLite::OPEN_READWRITE)
        .exec(
            "CREATE TABLE capture_info (warnings TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO capture_info SELECT group_concat('warning: ' || i || ' ' || "
            "printf('%.490c', 'w'), char(10)) FROM n");
    batch_outcome skipped;
    skipped.state = batch_outcome::skipped;
    std::vector<std::string> printed;
    for (int k = 0; k < 100000; ++k) {
        printed.push_back("pcapstats: warning: line " + std::to_string(k) + " " +
                          std::string(480, 'p'));
    }
    const std::string page = dir.file("index.html");
    write_batch_index(page, {{"loud.pcap", db, "loud.html", skipped},
                             {"printed.pcap", db, "printed.html", written(printed)}});
    const std::string html = fixtures::read_file(page);
    EXPECT_LT(html.size(), 200000u);
    const std::string json =
        batch_index_json({{"loud.pcap", db, "loud.html", skipped},
                          {"printed.pcap", db, "printed.html", written(printed)}});
    EXPECT_EQ(json.find(std::string(300, 'w')), std::string::npos);
    EXPECT_NE(json.find("\"pcapstats: warning: 1 " + std::string(234, 'w') + "\u2026\""),
              std::string::npos);
    EXPECT_NE(json.find("\"warningCount\":100000"), std::string::npos);
    EXPECT_EQ(json.find("warning: 21 "), std::string::npos);  // past the first 20 lines
    EXPECT_EQ(json.find("warning: line 20 "), std::string::npos);
    EXPECT_NE(json.find("\"caps\":{\"maxText\":256,\"maxWarningLines\":20"), std::string::npos);
    // On the page: the count of all of them and the caps, said.
    const CommandResult r = fixtures::run_command(
        "timeout 120 /usr/bin/python3 " BROWSER_SCRIPT " '" + page + "' --widths 1280,1920");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("At most 20 warning lines of a capture are kept here, each of at most 256 "
                         "bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t100,000\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("layout 1280 0 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("console "), std::string::npos) << r.out;
}

// --- In a browser -----------------------------------------------------------------------------

namespace {

struct IndexLoad {
    int exit_status = -1;
    std::string err;
    std::vector<std::string> problems;  // console messages and requests beyond file:
    bool ready = false;
    std::vector<std::string> rows;  // the table's body, one line a row
};

// Loads the page, clicks the headings of `clicks` in order (their data-key), and reads
// the rows as the page shows them.
IndexLoad load_index(const std::string& page, const std::vector<std::string>& clicks,
                     const std::string& screenshot = "") {
    std::string command = "timeout 120 /usr/bin/python3 " BROWSER_SCRIPT " '" + page + "'";
    for (const std::string& key : clicks) {
        command += " --click 'th[data-key=" + key + "] button'";
    }
    if (!screenshot.empty()) {
        command += " --width 1000 --height 420 --screenshot '" + screenshot + "'";
    }
    const CommandResult r = fixtures::run_command(command);
    IndexLoad load;
    load.exit_status = r.exit_status;
    load.err = r.err;
    std::istringstream lines(r.out);
    bool in_text = false, in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (!in_text) {
            if (line == "text") {
                in_text = true;
            } else if (line.rfind("ready ", 0) == 0) {
                load.ready = true;
            } else if (line.rfind("viewport ", 0) != 0 && line.rfind("layout ", 0) != 0) {
                load.problems.push_back(line);
            }
        } else if (line.rfind("Capture\tResult\t", 0) == 0) {
            in_table = true;
        } else if (in_table && !line.empty()) {
            load.rows.push_back(line);
        }
    }
    return load;
}

// The capture of each row, for the rows that begin with one of `captures`.
std::vector<std::string> order_of(const IndexLoad& load, const std::vector<std::string>& captures) {
    std::vector<std::string> order;
    for (const std::string& row : load.rows) {
        for (const std::string& c : captures) {
            if (row.rfind(c + "\t", 0) == 0) {
                order.push_back(c);
            }
        }
    }
    return order;
}

}  // namespace

// A batch over a test directory: x.pcap and x.pcapng, a capture that fails and one with a
// name full of markup; every capture is listed with its report, and a click on a heading
// sorts by that column, a second click the other way.
TEST(BatchIndexInBrowser, ListsEveryCaptureAndSortsByTheColumnClicked) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("caps"));
    std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("caps/x.pcap"));  // 566 packets
    fixtures::write_udp_series(dir.file("caps/x.pcapng"), 300, us(1700000000),
                               std::chrono::microseconds(700));
    fixtures::write_udp_series(dir.file("caps/<i>&odd.pcap"), 40, us(1700000000),
                               std::chrono::microseconds(20000));
    std::ofstream(dir.file("caps/text.pcap")) << "hello, this is text\n";
    const std::vector<std::string> captures = {"caps/<i>&odd.pcap", "caps/text.pcap", "caps/x.pcap",
                                               "caps/x.pcapng"};
    CommandResult r = fixtures::run_pcapstats(
        "--no-progress -o dbs --html pages 'caps/<i>&odd.pcap' caps/text.pcap caps/x.pcap "
        "caps/x.pcapng",
        dir.path(), 120);
    ASSERT_EQ(r.exit_status, 1) << r.err;  // text.pcap fails
    ASSERT_TRUE(std::filesystem::exists(dir.file("pages/index.html"))) << r.err;
    for (const char* report : {"x.pcap.html", "x.pcapng.html", "<i>&odd.html"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.file("pages/") + report)) << report;
    }

    const IndexLoad first = load_index(dir.file("pages/index.html"), {}, dir.file("index.png"));
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_TRUE(first.problems.empty()) << testing::PrintToString(first.problems);
    EXPECT_TRUE(first.ready);
    // As given on the command line, each row with its figures (one flow each for the UDP
    // series) and the link to its report.
    EXPECT_EQ(order_of(first, captures), captures);
    // The failed capture's row holds its error on a line of its own.
    ASSERT_EQ(first.rows.size(), 6u) << testing::PrintToString(first.rows);
    EXPECT_EQ(first.rows[2],
              "caps/text.pcap: not a readable pcap or pcapng capture (unknown "
              "file format)");
    EXPECT_EQ(first.rows[0],
              "caps/<i>&odd.pcap\twritten\t40\t0.780 s\t2\t1\t0\t"
              "<i>&odd.html");
    EXPECT_EQ(first.rows[1], "caps/text.pcap\tfailed");
    EXPECT_EQ(first.rows[5],
              "caps/x.pcapng\twritten\t300\t0.209 s\t2\t1\t0\t"
              "x.pcapng.html");

    struct Sort {
        std::vector<std::string> clicks;
        std::vector<std::string> order;
    };
    for (const Sort& sort : std::vector<Sort>{
             // Counts sort from the largest first; a capture without figures goes last.
             {{"packets"}, {"caps/x.pcap", "caps/x.pcapng", "caps/<i>&odd.pcap", "caps/text.pcap"}},
             {{"packets", "packets"},
              {"caps/<i>&odd.pcap", "caps/x.pcapng", "caps/x.pcap", "caps/text.pcap"}},
             {{"duration"},
              {"caps/x.pcap", "caps/<i>&odd.pcap", "caps/x.pcapng", "caps/text.pcap"}},
             {{"packets", "capture"},
              {"caps/<i>&odd.pcap", "caps/text.pcap", "caps/x.pcap", "caps/x.pcapng"}},
             {{"state"}, {"caps/text.pcap", "caps/<i>&odd.pcap", "caps/x.pcap", "caps/x.pcapng"}},
         }) {
        const IndexLoad load = load_index(dir.file("pages/index.html"), sort.clicks);
        ASSERT_EQ(load.exit_status, 0) << load.err;
        EXPECT_TRUE(load.problems.empty()) << testing::PrintToString(load.problems);
        EXPECT_EQ(order_of(load, captures), sort.order) << testing::PrintToString(sort.clicks);
    }
}
