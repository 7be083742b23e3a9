// The CSV files: RFC 4180 quoting, the columns of the schema with the ISO 8601 times, the
// values of the database, from a run, from a database and in a batch.
#include "report/csv_export.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "export/schema.h"
#include "fixtures.h"
#include "store/capture_info.h"

namespace {

using fixtures::CommandResult;
using fixtures::RawRecord;
using fixtures::TempDir;

// Timestamps are in microseconds: S is one second and T0 falls on a whole second, so an offset
// such as T0 + 100 lies in the fraction.
constexpr std::int64_t S = 1'000'000;
constexpr std::int64_t T0 = 1'700'000'000 * S;

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats(args, cwd, 60);
}

// A quote inside a field is doubled and the whole field quoted. Empty text becomes a pair of
// quotes, which keeps it apart from NULL, written as nothing at all. Colons need no quoting.
TEST(CsvField, QuotesWhatRfc4180Requires) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"", "\"\""},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(csv_export::field(text), field) << text;
}

// A CSV file read back: its records, each field with whether it was quoted.
struct csv_field {
    std::string text;
    bool quoted = false;
};
using csv_record = std::vector<csv_field>;

// Walks the text one character at a time, either inside quotes or outside. Inside, commas and line
// ends are plain text; outside, a comma ends a field and CR LF ends a record. crlf_only is an
// output that turns false at a line feed outside quotes with no CR before it. Data that is empty
// or breaks off fails the test, but the records read are still returned.
std::vector<csv_record> parse(const std::string& data, bool& crlf_only) {
    std::vector<csv_record> records;
    csv_record record;
    csv_field field;
    crlf_only = true;
    bool in_quotes = false, any = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (in_quotes) {
            // Two quotes in a row stand for one, so the second is skipped. This test must come
            // before the one for a closing quote: "a""b" would otherwise not give back its inner
            // quote.
            if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
                field.text += '"';
                ++i;
            } else if (c == '"') {
                in_quotes = false;
            } else {
                field.text += c;
            }
        } else if (c == '"') {
            // quoted is set even when the closing quote follows at once, so that "" and a bare
            // empty field differ though both have empty text.
            in_quotes = field.quoted = any = true;
        } else if (c == ',') {
            record.push_back(field);
            field = csv_field{};
        } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            // The last field has no comma after it, so the line end stores it before storing the
            // record.
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field = csv_field{};
            ++i;
        } else {
            if (c == '\n') crlf_only = false;
            field.text += c;
        }
    }
    EXPECT_TRUE(any || !records.empty());
    // CR LF empties both record and field, so anything left over means that the data stops in the
    // middle of a line.
    EXPECT_TRUE(record.empty() && field.text.empty()) << "no line end after the last record";
    return records;
}

RawRecord record(Tins::PDU& pdu, std::int64_t ts) {
    return RawRecord{fixtures::bytes_of(pdu), std::chrono::microseconds(ts), 0};
}

// TCP over IPv4 and IPv6, UDP, an echo and its reply.
std::vector<RawRecord> records() {
    // Six packets in four flows: the first two and the last two each pair a request with its
    // answer. Tests below depend on these addresses, ports and their order.
    std::vector<RawRecord> r;
    Tins::EthernetII syn = fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::SYN);
    Tins::EthernetII synack =
        fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", 40000, Tins::TCP::SYN | Tins::TCP::ACK);
    Tins::EthernetII v6 =
        fixtures::eth6_tcp("2001:db8::1", 50000, "2001:db8::2", 443, Tins::TCP::SYN);
    Tins::EthernetII dns = fixtures::eth_udp("10.0.0.1", 5353, "10.0.0.9", 53, "query");
    Tins::EthernetII ping = Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") /
                            Tins::ICMP(Tins::ICMP::ECHO_REQUEST) / Tins::RawPDU("ping");
    Tins::EthernetII pong = Tins::EthernetII() / Tins::IP("10.0.0.1", "10.0.0.2") /
                            Tins::ICMP(Tins::ICMP::ECHO_REPLY) / Tins::RawPDU("ping");
    r.push_back(record(syn, T0));
    r.push_back(record(synack, T0 + 100));
    r.push_back(record(v6, T0 + S));
    r.push_back(record(dns, T0 + 2 * S));
    r.push_back(record(ping, T0 + 3 * S));
    r.push_back(record(pong, T0 + 3 * S + 50));
    return r;
}

// The table's rows as the database holds them, in key order, NULL as nullopt.
std::vector<std::vector<std::optional<std::string>>> rows_of(const std::string& db,
                                                             const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, sql);
    std::vector<std::vector<std::optional<std::string>>> rows;
    while (q.executeStep()) {
        std::vector<std::optional<std::string>> row;
        for (int k = 0; k < q.getColumnCount(); ++k) {
            const SQLite::Column c = q.getColumn(k);
            if (c.isNull()) {
                row.emplace_back();
            } else if (c.isFloat()) {
                // As the file writes it: the shortest text of the same double.
                char text[32];
                // The shortest text of a double takes at most 24 characters, as in
                // -2.2250738585072014e-308, so 32 suffice. to_chars writes no terminating zero,
                // hence the string is built from both ends.
                const auto end = std::to_chars(text, text + sizeof text, c.getDouble()).ptr;
                row.emplace_back(std::string(text, end));
            } else {
                row.emplace_back(c.getString());
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// The columns of a table from the `from`th on, as a file has them after the table's own.
struct more_columns {
    const schema::table* table;
    // Skips columns the file already has: flow_features is used from 1, since flowId comes with
    // flows.
    std::size_t from;
};

// The file of `table` holds exactly the table's rows, each time followed by its text, with
// the columns of `more` after its own.
void expect_file_is_table(const std::string& file, const std::string& db,
                          const schema::table& table, const std::string& sql,
                          const std::vector<more_columns>& more = {}) {
    // The schema gives the header to expect and the database the values. Both are matched by
    // position, so the caller's sql must return its columns in the order of table and then more,
    // and its rows in the order of the file.
    bool crlf = false;
    const std::vector<csv_record> records = parse(fixtures::read_file(file), crlf);
    EXPECT_TRUE(crlf) << file << ": a line ends without CR";
    ASSERT_FALSE(records.empty()) << file;
    std::vector<std::string> names;
    std::vector<bool> times;
    std::vector<more_columns> all{{&table, 0}};
    all.insert(all.end(), more.begin(), more.end());
    for (const auto& [t, from] : all) {
        for (std::size_t k = from; k < t->columns().size(); ++k) {
            names.push_back(t->columns()[k].name);
            times.push_back(t->columns()[k].time);
            // A time column adds two names but one entry to times, so names is indexed by the
            // file's field and times by the query's column.
            if (t->columns()[k].time) names.push_back(names.back() + "Utc");
        }
    }
    std::vector<std::string> header;
    for (const csv_field& f : records[0]) header.push_back(f.text);
    EXPECT_EQ(header, names) << file;
    const auto rows = rows_of(db, sql);
    // One record more than there are rows, for the header. The check is fatal because the loop
    // reads records[r + 1].
    ASSERT_EQ(records.size(), rows.size() + 1) << file;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const csv_record& got = records[r + 1];
        std::size_t f = 0;
        // k counts the query's columns and f the file's fields, and f moves ahead by one at each
        // time column. If column 1 is the first time, columns 0, 1 and 2 are at fields 0, 1 and 3,
        // and field 2 holds the text.
        for (std::size_t k = 0; k < rows[r].size(); ++k, ++f) {
            ASSERT_LT(f, got.size()) << file << " row " << r;
            const std::optional<std::string>& want = rows[r][k];
            if (!want) {
                // NULL must be empty and unquoted; empty text would come as two quotes, a
                // difference that the quoted flag alone reveals.
                EXPECT_TRUE(got[f].text.empty() && !got[f].quoted) << file << " " << names[f];
            } else {
                EXPECT_EQ(got[f].text, *want) << file << " row " << r << " " << names[f];
            }
            if (times[k]) {
                ++f;
                EXPECT_EQ(got[f].text, want ? iso8601_utc(std::stoll(*want)) : "") << names[f];
            }
        }
        EXPECT_EQ(f, got.size()) << file << " row " << r;
    }
}

TEST(CsvFiles, HoldTheTablesOfTheRunAndOfTheDatabase) {
    TempDir dir;
    // A capture name with a comma and a quote, which capture_info.csv quotes.
    const std::string name = "cap,ture \"1\".pcap";
    fixtures::write_pcap(dir.file(name), records());
    const CommandResult r =
        pcapstats("-q --features --csv out -o db.sqlite3 '" + name + "'", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string db = dir.file("db.sqlite3");
    EXPECT_EQ(
        fixtures::files_in(dir.file("out")),
        (std::vector<std::string>{"capture_info.csv", "flows.csv", "hosts.csv", "time_bins.csv"}));
    // USING yields flowId once, so the features begin at their second column. The left join keeps
    // a flow that has no features, with NULLs in their place.
    expect_file_is_table(dir.file("out/flows.csv"), db, schema::flows(),
                         "SELECT * FROM flows LEFT JOIN flow_features USING (flowId) ORDER BY "
                         "flowId",
                         {{&schema::flow_features(), 1}});
    expect_file_is_table(dir.file("out/hosts.csv"), db, schema::hosts(),
                         "SELECT * FROM hosts ORDER BY ipAddress");
    expect_file_is_table(dir.file("out/time_bins.csv"), db, schema::time_bins(),
                         "SELECT * FROM time_bins ORDER BY binStart");
    expect_file_is_table(dir.file("out/capture_info.csv"), db, schema::capture_info(),
                         "SELECT * FROM capture_info");
    // The name is one quoted field; an address with colons is a field as it is.
    const std::string info = fixtures::read_file(dir.file("out/capture_info.csv"));
    EXPECT_NE(info.find("\r\n\"cap,ture \"\"1\"\".pcap\","), std::string::npos) << info;
    EXPECT_NE(fixtures::read_file(dir.file("out/flows.csv")).find(",2001:db8::1,50000,"),
              std::string::npos);

    // From the database alone, which is only read: the same files.
    const auto before = std::filesystem::last_write_time(db);
    // Here the database is the input. The export must print nothing even without -q, and leave the
    // write time as it was.
    const CommandResult again = pcapstats("--csv again db.sqlite3", dir.path());
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(std::filesystem::last_write_time(db), before);
    for (const std::string& f : csv_export::file_names()) {
        EXPECT_EQ(fixtures::read_file(dir.file("again/" + f)),
                  fixtures::read_file(dir.file("out/" + f)))
            << f;
    }

    // Without --features, the features of the earlier run go: they would be another run's.
    ASSERT_EQ(pcapstats("-q --csv out -o db.sqlite3 '" + name + "'", dir.path()).exit_status, 0);
    EXPECT_EQ(rows_of(db, "SELECT count(*) FROM sqlite_master WHERE name = 'flow_features'")[0][0],
              "0");
    expect_file_is_table(dir.file("out/flows.csv"), db, schema::flows(),
                         "SELECT * FROM flows ORDER BY flowId");
    // Nothing is left under a temporary name.
    EXPECT_EQ(fixtures::files_in(dir.file("out")).size(), 4u);
}

// Each row of flows holds its own flow's state and history: the export's rows go in by
// batches, so a text must not be shared between rows.
TEST(CsvFiles, EachFlowHasItsOwnStateAndHistory) {
    // In flowId order come the TCP pair, the lone IPv6 SYN, the UDP query and the echo pair. In
    // history a capital is a packet of the first sender and a small letter one of the answers, so
    // Sh is a SYN then its SYN-ACK. The four histories all differ, which makes a shared text
    // visible.
    TempDir dir;
    fixtures::write_pcap(dir.file("cap.pcap"), records());
    ASSERT_EQ(pcapstats("-q --csv out -o db.sqlite3 cap.pcap", dir.path()).exit_status, 0);
    EXPECT_EQ(rows_of(dir.file("db.sqlite3"),
                      "SELECT protocol, state, history FROM flows ORDER BY flowId"),
              (std::vector<std::vector<std::optional<std::string>>>{
                  {"6", "S1", "Sh"}, {"6", "S0", "S"}, {"17", "S0", "D"}, {"1", "SF", "Dd"}}));
}

// A labelled run's flows.csv ends with the label columns, after the features, and its
// capture_info.csv with the labels file.
TEST(CsvFiles, OfALabelledRunEndWithTheLabels) {
    TempDir dir;
    fixtures::write_pcap(dir.file("cap.pcap"), records());
    // 10.0.0.1's packets are the scan's: its SYN, not the answer, so that flow is mixed.
    std::ofstream(dir.file("rules.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                            "scan,10.0.0.1,,,,,,\n"
                                            "rest,,,,,,,\n";
    const CommandResult r =
        pcapstats("-q --features --labels rules.csv --csv out -o db.sqlite3 cap.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string db = dir.file("db.sqlite3");
    // In the database the label columns stand in flows itself, so SELECT * would put them before
    // the features, while the file has them last. The column lists are spelled out to get the
    // file's order.
    std::string flow_columns, features_columns;
    for (const schema::column& c : schema::flows().columns()) {
        flow_columns += std::string(flow_columns.empty() ? "" : ", ") + "t." + c.name;
    }
    for (const schema::column& c : schema::flow_features().columns()) {
        if (std::string(c.name) != "flowId") features_columns += std::string(", f.") + c.name;
    }
    // labelled_flows begins with the columns of flows, so its columns from this count on are the
    // labels.
    const std::size_t plain_flows = schema::flows().columns().size();
    expect_file_is_table(dir.file("out/flows.csv"), db, schema::flows(),
                         "SELECT " + flow_columns + features_columns +
                             ", t.label, t.labelMixed FROM flows t LEFT JOIN flow_features f "
                             "USING (flowId) ORDER BY flowId",
                         {{&schema::flow_features(), 1}, {&schema::labelled_flows(), plain_flows}});
    expect_file_is_table(
        dir.file("out/capture_info.csv"), db, schema::capture_info(), "SELECT * FROM capture_info",
        {{&schema::labelled_capture_info(), schema::capture_info().columns().size()}});
    // The SYN falls under scan and the SYN-ACK under rest, so one flow holds packets of both
    // labels and labelMixed is 1.
    EXPECT_EQ(rows_of(db,
                      "SELECT srcAddress, dstAddress, label, labelMixed FROM flows WHERE "
                      "protocol = 6 AND srcPort = 40000"),
              (std::vector<std::vector<std::optional<std::string>>>{
                  {"10.0.0.1", "10.0.0.2", "scan", "1"}}));
}

TEST(CsvFiles, OneDirectoryPerCaptureInABatch) {
    TempDir dir;
    fixtures::write_pcap(dir.file("a.pcap"), records());
    fixtures::write_udp_series(dir.file("b.pcap"), 3, std::chrono::microseconds(T0),
                               std::chrono::microseconds(S));
    const CommandResult r = pcapstats("-q --features --csv csv -o dbs a.pcap b.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // In a batch -o and --csv both name parent directories: a.pcap gives dbs/a.sqlite3 and csv/a/.
    EXPECT_EQ(fixtures::files_in(dir.file("csv")), (std::vector<std::string>{"a", "b"}));
    for (const std::string c : {"a", "b"}) {
        expect_file_is_table(dir.file("csv/" + c + "/flows.csv"), dir.file("dbs/" + c + ".sqlite3"),
                             schema::flows(),
                             "SELECT * FROM flows LEFT JOIN flow_features USING (flowId) ORDER BY "
                             "flowId",
                             {{&schema::flow_features(), 1}});
    }
}

TEST(CsvFiles, ADirectoryThatCannotBeIsOneLineBeforeThePass) {
    TempDir dir;
    fixtures::write_pcap(dir.file("a.pcap"), records());
    fixtures::write_pcap(dir.file("file"), records());
    // The name given to --csv exists as a capture, not a directory. Since -o db would make
    // db.sqlite3, its absence below shows that the run stopped before writing a database.
    const CommandResult r = pcapstats("-q --csv file -o db a.pcap", dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(fixtures::lines_of(r.err),
              (std::vector<std::string>{
                  "pcapstats: file: --csv names a directory, and this is not one"}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    // A database without the wire-true tables has no CSV files to give.
    ASSERT_EQ(pcapstats("-q --no-wire-tables -o eleven a.pcap", dir.path()).exit_status, 0);
    // --no-wire-tables left out the four tables the files are made from, so the export must fail,
    // name them all and leave no file in out.
    const CommandResult e = pcapstats("--csv out eleven.sqlite3", dir.path());
    EXPECT_EQ(e.exit_status, 1);
    EXPECT_NE(e.err.find("eleven.sqlite3: no CSV files: the database lacks what pcapstats writes "
                         "(table flows, table hosts, table time_bins, table capture_info)"),
              std::string::npos)
        << e.err;
    EXPECT_TRUE(fixtures::files_in(dir.file("out")).empty());
}

}  // namespace
