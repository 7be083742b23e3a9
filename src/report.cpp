/*
 * Turns one or more SQLite databases of capture statistics into a single HTML page that carries
 * its own style, the Chart.js library, the data as JSON and the script that draws it. write_report
 * checks the inputs, collects the JSON, then writes a temporary file that takes the report's name
 * at the end. The first database is the reference, schema "main"; the others are attached as
 * "db1", "db2" and so on. A database's position in the list is the index that the SQL, the JSON
 * and the script share. The parts of the JSON are read in parallel threads, each with its own
 * connection.
 */
#include "report.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "output_file.h"

namespace report {

namespace {

// The script's headings and captions say 20 in their own text, so a new value here needs the same
// change in kPageScript. The counts of mix values and of what the first database lacks still cover
// the entries cut off by this limit.
constexpr int kTopN = 20;

// The tables and columns the report reads: those pcapstats writes.
struct table_columns {
    const char* table;
    // Spelled exactly as in the database: missing_schema compares these names byte by byte, case
    // included.
    std::vector<const char*> columns;
};
// Built on the first call and shared afterwards. A column newly used in a query of page_data
// belongs here too: otherwise a database without it passes check_database and fails later with an
// SQLite error instead of a list of what it lacks.
const std::vector<table_columns>& required_schema() {
    static const std::vector<table_columns> schema = {
        {"file_statistics",
         {"packetCount", "captureDuration", "timestampFirstPacket", "timestampLastPacket",
          "avgPacketRate", "avgPacketSize", "avgPacketsSentPerHost", "avgBandwidthIn",
          "avgBandwidthOut"}},
        {"ip_statistics",
         {"ipAddress", "pktsReceived", "pktsSent", "kbytesReceived", "kbytesSent", "ipClass"}},
        {"ip_mac", {"ipAddress", "macAddress"}},
        {"ip_protocols", {"ipAddress", "protocolName", "protocolCount"}},
        {"ip_ports", {"ipAddress", "portDirection", "portNumber", "portCount"}},
        {"ip_ttl", {"ipAddress", "ttlValue", "ttlCount"}},
        {"ip_tos", {"ipAddress", "tosValue", "tosCount"}},
        {"tcp_mss_dist", {"ipAddress", "mssValue", "mssCount"}},
        {"tcp_syn_win", {"ipAddress", "winSize", "winCount"}},
        {"conv_statistics",
         {"ipAddressA", "portA", "ipAddressB", "portB", "pktsCount", "avgDelay", "varianceDelay",
          "minDelay", "maxDelay"}},
        {"interval_statistics",
         {"lastPktTimestamp", "pktsCount", "kBytes", "ipSrcEntropy", "ipDstEntropy",
          "ipSrcCumEntropy", "ipDstCumEntropy", "payloadCount", "incorrectTCPChecksumCount",
          "correctTCPChecksumCount", "newIPCount", "newTTLCount", "newWinSizeCount", "newToSCount",
          "newMSSCount"}},
    };
    return schema;
}

// The value distributions of the mixes and of what appears only in the others. Table and
// column names are the program's own, never outside text.
struct distribution {
    // The script picks axis titles and the hexadecimal ToS labels by this key, and mix() and
    // only_in() compare it with "protocols", "ports-in" and "ports-out", so a renamed key needs
    // changes in those places as well.
    const char* key;
    // Copied into the JSON between quotes without json_string, as are key and counted, so these
    // texts must hold no character that would need escaping there.
    const char* title;
    const char* table;
    // The column whose distinct contents are the values of the mix. The table holds them per
    // address, so the same value recurs over many rows and has to be summed.
    const char* value;
    const char* count;
    const char* filter;   // an SQL condition on the table, or ""
    // The script shows this in the caption and, with a closing part in brackets cut off, as the
    // axis title: "IP packets (each counts ...)" becomes "% of IP packets".
    const char* counted;  // what the total counts
};
// The order here is the order of the mixes on the page, since page_json starts one part per entry
// and joins them by index. The size 7 is part of the type and has to change with the number of
// entries.
const std::array<distribution, 7>& distributions() {
    static const std::array<distribution, 7> all = {{
        {"ttl", "TTL and hop limit", "ip_ttl", "ttlValue", "ttlCount", "", "IPv4 and IPv6 packets"},
        {"tos", "Type of Service", "ip_tos", "tosValue", "tosCount", "", "IPv4 packets"},
        {"mss", "TCP MSS option", "tcp_mss_dist", "mssValue", "mssCount", "",
         "TCP segments with an MSS option"},
        {"win", "TCP SYN window", "tcp_syn_win", "winSize", "winCount", "", "TCP SYN segments"},
        {"protocols", "Protocols", "ip_protocols", "protocolName", "protocolCount", "",
         "IP packets (each counts at the network layer and again at its transport)"},
        {"ports-in", "Destination ports", "ip_ports", "portNumber", "portCount",
         "portDirection = 'in'", "TCP segments and UDP datagrams"},
        {"ports-out", "Source ports", "ip_ports", "portNumber", "portCount",
         "portDirection = 'out'", "TCP segments and UDP datagrams"},
    }};
    return all;
}

// Each name serves twice: as a column in the SQL of intervals() and as the key of that column's
// array in the JSON, where the script looks it up by name. The order only has to agree within
// intervals(), which finds entry c at result column c + 1, after the time.
const std::array<const char*, 14> kIntervalColumns = {"pktsCount",
                                                      "kBytes",
                                                      "ipSrcEntropy",
                                                      "ipDstEntropy",
                                                      "ipSrcCumEntropy",
                                                      "ipDstCumEntropy",
                                                      "payloadCount",
                                                      "incorrectTCPChecksumCount",
                                                      "correctTCPChecksumCount",
                                                      "newIPCount",
                                                      "newTTLCount",
                                                      "newWinSizeCount",
                                                      "newToSCount",
                                                      "newMSSCount"};

// Index 0 is the file a connection opens directly, which SQLite calls main; index 2 gives "db2",
// the name page_json attaches the third database under. The result goes into SQL unquoted, which
// works because it consists of letters and digits.
std::string schema_name(std::size_t index) {
    return index == 0 ? "main" : "db" + std::to_string(index);
}

// --- JSON -----------------------------------------------------------------------------

void append_number(std::string& out, double value) {
    // JSON has no notation for infinity or NaN, so both become null, which the script shows as n/a
    // in its tables.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Without a format, to_chars writes the shortest text that reads back as the same double, with
    // a point whatever the locale: 0.5 gives 0.5 and 100000 gives 1e+05, both valid JSON. The
    // longest such text is well below 32 characters.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void append_integer(std::string& out, long long value) {
    out += std::to_string(value);
}

// A database value as JSON: NULL as null, numbers as numbers, texts and blobs as strings.
void append_column(std::string& out, const SQLite::Column& column) {
    // The type asked for is that of the stored value, not of the column's declaration, since one
    // SQLite column can hold several types. A number stored as text therefore reaches the script
    // as a string, which is why the queries for the duration and the interval times use CAST.
    if (column.isNull()) {
        out += "null";
    } else if (column.isInteger()) {
        append_integer(out, column.getInt64());
    } else if (column.isFloat()) {
        append_number(out, column.getDouble());
    } else {
        // The length comes from getBytes and not from a terminator, so a text with a zero byte
        // inside is kept whole. For a value of length zero the pointer may be null, which a
        // string_view of length 0 allows.
        out += json_string(std::string_view(static_cast<const char*>(column.getBlob()),
                                            static_cast<std::size_t>(column.getBytes())));
    }
}

// --- Reading ----------------------------------------------------------------------------

// Names every table and column of the schema that `db`'s main schema lacks.
std::vector<std::string> missing_schema(SQLite::Database& db) {
    std::vector<std::string> missing;
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    for (const auto& t : required_schema()) {
        columns.reset();
        columns.bind(1, t.table);
        std::vector<std::string> present;
        while (columns.executeStep()) {
            present.push_back(columns.getColumn(0).getString());
        }
        if (present.empty()) {
            missing.push_back(std::string("table ") + t.table);
            continue;
        }
        for (const char* c : t.columns) {
            if (std::find(present.begin(), present.end(), c) == present.end()) {
                missing.push_back(std::string("column ") + t.table + "." + c);
            }
        }
    }
    return missing;
}

// Opens and checks one database on a connection of its own, so that the error names it.
void check_database(const std::string& path) {
    // The checks go from coarse to fine so that the message fits the cause: no file, a file of
    // another kind, then a database without the needed tables. Without this first one, a mistyped
    // path would be reported as not being a database.
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error(path + ": no such file");
    }
    if (!is_sqlite_database(path)) {
        throw std::runtime_error(path + ": not an SQLite database");
    }
    std::vector<std::string> missing;
    try {
        // Read-only mode also keeps SQLite from creating an absent file. The connection closes at
        // the end of this block, before the message about missing parts is put together.
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        missing = missing_schema(db);
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(path + ": cannot read the database: " + e.what());
    }
    // The gaps are gathered into one message, for example "x.db: not a pcapstats database: missing
    // column ip_ttl.ttlCount, table ip_tos".
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) {
            list += (list.empty() ? "" : ", ") + m;
        }
        throw std::runtime_error(path + ": not a pcapstats database: missing " + list);
    }
}

// An absolute path: SQLite would read a relative name beginning with "file:" as a URI.
std::string absolute_path(const std::string& path) {
    // The result starts at the root, so it can no longer begin with "file:". In the directory
    // /data, "./a/../b.db" becomes "/data/b.db".
    return std::filesystem::absolute(path).lexically_normal().string();
}

// Writes one part of the page's JSON by appending to out_. A part has an object of its own, calls
// one of the public writers and then take(). The writers put in their own brackets and commas, and
// rely on the further databases being attached to the connection under the names of schema_name.
class page_data {
  public:
    // Keeps references to both arguments, which have to outlive the object. The names also tell
    // the writers how many databases there are: names_[k] belongs to the schema schema_name(k).
    page_data(SQLite::Database& db, const std::vector<std::string>& names)
        : db_(db), names_(names) {}

    // Moves the text out, so it is called once, after the writer has finished.
    std::string take() { return std::move(out_); }

    // Writes {"name":...,"summary":{...},"intervals":{...}} for one database. The summary puts the
    // row of file_statistics together with figures counted afresh from the host and conversation
    // tables.
    void database(std::size_t k) {
        const std::string s = schema_name(k);
        out_ += "{\"name\":" + json_string(names_[k]) + ",\"summary\":{";
        // The duration is cast so that it arrives as a number even when it is stored as text; a
        // NULL stays NULL through the cast. The columns are in the order of kFileKeys, which names
        // them by position.
        SQLite::Statement file(db_,
                               "SELECT packetCount, CAST(captureDuration AS REAL), "
                               "timestampFirstPacket, timestampLastPacket, avgPacketRate, "
                               "avgPacketSize, avgPacketsSentPerHost, avgBandwidthIn, "
                               "avgBandwidthOut FROM " +
                                   s + ".file_statistics LIMIT 1");
        static const char* const kFileKeys[] = {"packets", "duration", "first", "last", "rate",
                                                "size",    "perHost",  "bwIn",  "bwOut"};
        // A database without a row here still gets the nine keys, each with null. The script then
        // finds that the packet count is not above zero and shows the notice of an empty capture.
        const bool has_row = file.executeStep();
        for (int c = 0; c < static_cast<int>(std::size(kFileKeys)); ++c) {
            out_ += c ? ",\"" : "\"";
            out_ += kFileKeys[c];
            out_ += "\":";
            if (has_row) {
                append_column(out_, file.getColumn(c));
            } else {
                out_ += "null";
            }
        }
        // total() gives 0.0 for a table without rows, where sum() would give NULL. An aggregate
        // without GROUP BY yields exactly one row, so the result of executeStep() needs no test.
        SQLite::Statement hosts(db_, "SELECT count(*), total(pktsSent), total(kbytesSent) FROM " +
                                         s + ".ip_statistics");
        hosts.executeStep();
        field("hosts", hosts.getColumn(0));
        field("ipPackets", hosts.getColumn(1));
        field("ipKBytes", hosts.getColumn(2));
        SQLite::Statement convs(db_, "SELECT count(*) FROM " + s + ".conv_statistics");
        convs.executeStep();
        field("conversations", convs.getColumn(0));
        out_ += "},\"intervals\":";
        intervals(s);
        out_ += "}";
    }

    // The series column by column: {"t":[...], "pktsCount":[...], ...}.
    void intervals(const std::string& s) {
        // The cast makes the sort numeric as well as the value, because ORDER BY t refers to this
        // alias. Sorted as texts, "1000" would come before "999".
        std::string sql = "SELECT CAST(lastPktTimestamp AS INTEGER) AS t";
        for (const char* c : kIntervalColumns) {
            sql += std::string(", ") + c;
        }
        sql += " FROM " + s + ".interval_statistics ORDER BY t";
        SQLite::Statement q(db_, sql);
        // One growing text per column lets a single pass over the rows fill arrays that are
        // written one after another. Rows of time and packet count (100, 3) and (200, 5) leave
        // "100,200" in columns[0] and "3,5" in columns[1], giving
        // {"t":[100,200],"pktsCount":[3,5],...}. Without rows the arrays are empty but present, so
        // the script can still ask for their length.
        std::vector<std::string> columns(kIntervalColumns.size() + 1);
        bool first = true;
        while (q.executeStep()) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                columns[c] += first ? "" : ",";
                append_column(columns[c], q.getColumn(static_cast<int>(c)));
            }
            first = false;
        }
        out_ += "{\"t\":[" + columns[0] + "]";
        for (std::size_t c = 0; c < kIntervalColumns.size(); ++c) {
            out_ += std::string(",\"") + kIntervalColumns[c] + "\":[" + columns[c + 1] + "]";
        }
        out_ += "}";
    }

    // The first database's top hosts for each figure, with the others' figures of the
    // same addresses.
    static constexpr int kTalkerFigures = 4;
    void talkers(int f) {
        // Column, title and unit, chosen by f from 0 to kTalkerFigures - 1. The column name is
        // pasted into the SQL and doubles as the key in the JSON, so it has to be a column of
        // ip_statistics.
        static const char* const kFigures[kTalkerFigures][3] = {
            {"pktsSent", "Top senders by packets", "packets"},
            {"pktsReceived", "Top receivers by packets", "packets"},
            {"kbytesSent", "Top senders by kilobytes", "KiB"},
            {"kbytesReceived", "Top receivers by kilobytes", "KiB"},
        };
        const auto& figure = kFigures[f];
        const std::string col = figure[0];
        // The condition "> 0" in the query below leaves out hosts with nothing to show, so fewer
        // than kTopN rows may follow, or none. Equal figures are ordered by address, which makes
        // the choice repeatable. The outer ORDER BY repeats the inner one because SQL does not
        // promise that a subquery's order survives.
        out_ += std::string("{\"key\":\"") + col + "\",\"title\":\"" + figure[1] +
                "\",\"unit\":\"" + figure[2] + "\",\"rows\":[";
        // The MAC is looked up for the chosen rows only: joined first, it would be
        // looked up for every host.
        SQLite::Statement top(
            db_,
            "SELECT t.ipAddress, t.ipClass, (SELECT macAddress FROM main.ip_mac m WHERE "
            "m.ipAddress = t.ipAddress), t.v FROM (SELECT ipAddress, ipClass, " +
                col + " AS v FROM main.ip_statistics WHERE " + col + " > 0 ORDER BY " + col +
                " DESC, ipAddress LIMIT " + std::to_string(kTopN) +
                ") t ORDER BY t.v DESC, t.ipAddress");
        // One statement per further database, prepared once and run again for each chosen host.
        // Entry k - 1 belongs to database k.
        std::vector<std::unique_ptr<SQLite::Statement>> others;
        for (std::size_t k = 1; k < names_.size(); ++k) {
            others.push_back(std::make_unique<SQLite::Statement>(
                db_, "SELECT " + col + " FROM " + schema_name(k) +
                         ".ip_statistics WHERE ipAddress = ?"));
        }
        bool first_row = true;
        while (top.executeStep()) {
            out_ += first_row ? "{" : ",{";
            first_row = false;
            out_ += "\"ip\":";
            append_column(out_, top.getColumn(0));
            field("cls", top.getColumn(1));
            field("mac", top.getColumn(2));
            // The list has one entry per database in index order. [12,null,0] means 12 in the
            // first database, no such address in the second, and a known address with a figure of
            // zero in the third.
            out_ += ",\"v\":[";
            append_column(out_, top.getColumn(3));
            for (auto& other : others) {
                out_ += ",";
                // SQLite refuses a new binding on a statement that is in the middle of a run, and
                // after a hit this one stands on its row without having reached the end.
                other->reset();
                other->bind(1, top.getColumn(0).getString());
                if (other->executeStep()) {
                    append_column(out_, other->getColumn(0));
                } else {
                    out_ += "null";
                }
            }
            out_ += "]}";
        }
        out_ += "]}";
    }

    // Each mix: the values ranked by their summed share over the databases, the top ones
    // listed, the rest as "other", and each database's total.
    void mix(std::size_t index) {
        const distribution& d = distributions()[index];
        // In this mix a packet is counted at two layers, so the total and the "other" figure are
        // worked out differently below.
        const bool protocols = std::string_view(d.key) == "protocols";
        // ranked keeps pointers to the keys of this map. They stay valid because a map does not
        // move its entries and none is removed.
        std::map<std::string, std::vector<double>> counts;  // value text -> per database
        std::vector<double> totals(names_.size(), 0.0);
        for (std::size_t k = 0; k < names_.size(); ++k) {
            // Summed here rather than by GROUP BY: SQLite would sort the million rows
            // of a large database first, which takes several times as long.
            std::string sql = std::string("SELECT ") + d.value + ", " + d.count + " FROM " +
                              schema_name(k) + "." + d.table;
            if (*d.filter) {
                sql += std::string(" WHERE ") + d.filter;
            }
            // Whole numbers are summed in a hash table first, so that a text is built once per
            // distinct value and not once per row. Both maps start empty for each database.
            std::unordered_map<long long, double> by_number;
            std::map<std::string, double> by_text;
            SQLite::Statement q(db_, sql);
            while (q.executeStep()) {
                const SQLite::Column value = q.getColumn(0);
                const double count = q.getColumn(1).getDouble();
                if (value.isInteger()) {
                    by_number[value.getInt64()] += count;
                } else {
                    by_text[value.getString()] += count;
                }
            }
            // Brings both kinds together under the text the page shows: a port stored as the
            // integer 80 and one stored as the text "80" add up in the entry "80".
            for (const auto& [number, count] : by_number) {
                by_text[std::to_string(number)] += count;
            }
            for (const auto& [value, count] : by_text) {
                // A value met for the first time has an empty vector here, which resize fills with
                // a zero per database; for a known value it changes nothing. A value that a
                // database lacks therefore ends with 0, not with null as an absent talker does.
                auto& per_db = counts[value];
                per_db.resize(names_.size(), 0.0);
                per_db[k] += count;
                // A packet counts once at the network layer and once at its transport.
                if (!protocols || value == "IPv4" || value == "IPv6") {
                    // With 10 IPv4 packets, 8 of them TCP and 2 UDP, the total is 10 and not 20,
                    // so TCP comes out at 80 percent.
                    totals[k] += count;
                }
            }
        }
        std::vector<std::pair<double, const std::string*>> ranked;
        for (const auto& [value, per_db] : counts) {
            // Shares are summed rather than counts, so that a small capture weighs as much as a
            // large one. A value with 900 of 1000 packets in the first database and 1 of 10 in the
            // second reaches 0.9 + 0.1 = 1, and so does one with 100 of 1000 and 9 of 10. A
            // database whose total is zero adds nothing, which also avoids dividing by zero.
            double share = 0;
            for (std::size_t k = 0; k < names_.size(); ++k) {
                share += totals[k] > 0 ? per_db[k] / totals[k] : 0;
            }
            ranked.emplace_back(share, &value);
        }
        // Equal shares are ordered by label, so the same data gives the same list. Labels are
        // compared as texts even when they are numbers: with equal shares, "128" comes before
        // "64".
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        });
        if (ranked.size() > static_cast<std::size_t>(kTopN)) {
            ranked.resize(kTopN);
        }
        // Starts at the totals and loses each listed value in the loop below: of a total of 100
        // with listed values of 60 and 30, 10 are left.
        std::vector<double> other = totals;
        // "values" is the number of distinct values before the cut to kTopN. The script compares
        // it with the number of rows to say whether only the top ones are shown.
        out_ += std::string("{\"key\":\"") + d.key + "\",\"title\":\"" + d.title +
                "\",\"counted\":\"" + d.counted + "\",\"values\":" + std::to_string(counts.size()) +
                ",\"rows\":[";
        for (std::size_t r = 0; r < ranked.size(); ++r) {
            out_ += r ? ",{" : "{";
            out_ += "\"label\":" + json_string(*ranked[r].second) + ",\"v\":[";
            // The key came from this map, so operator[] finds it and inserts nothing.
            const auto& per_db = counts[*ranked[r].second];
            for (std::size_t k = 0; k < names_.size(); ++k) {
                out_ += k ? "," : "";
                append_number(out_, per_db[k]);
                // Listed protocols overlap: IPv4 and TCP count the same packet, so taking both
                // from the total would not leave the rest.
                if (!protocols) {
                    other[k] -= per_db[k];
                }
            }
            out_ += "]}";
        }
        out_ += "],\"other\":[";
        for (std::size_t k = 0; k < names_.size(); ++k) {
            out_ += k ? "," : "";
            // Protocols report 0, and the script then leaves the "other" bar out. For the
            // remaining mixes the lower bound keeps a rounding difference from showing up as a
            // negative count.
            append_number(out_, protocols ? 0.0 : std::max(0.0, other[k]));
        }
        out_ += "],\"total\":[";
        for (std::size_t k = 0; k < names_.size(); ++k) {
            out_ += k ? "," : "";
            append_number(out_, totals[k]);
        }
        out_ += "]}";
    }

    // Writes an array, where the other writers give an object. The rows are the first database's
    // conversations with the most packets; the address and port columns in the ORDER BY settle
    // ties, so the choice is repeatable.
    void conversations() {
        SQLite::Statement top(db_,
                              "SELECT ipAddressA, portA, ipAddressB, portB, pktsCount, avgDelay, "
                              "varianceDelay, minDelay, maxDelay FROM main.conv_statistics ORDER "
                              "BY pktsCount DESC, ipAddressA, portA, ipAddressB, portB LIMIT " +
                                  std::to_string(kTopN));
        std::vector<std::unique_ptr<SQLite::Statement>> others;
        for (std::size_t k = 1; k < names_.size(); ++k) {
            // A conversation is looked up by its two ends in the order in which the first database
            // stores them. The question marks are numbered 1 to 4 from left to right, and the
            // bindings below follow that order.
            others.push_back(std::make_unique<SQLite::Statement>(
                db_, "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM " +
                         schema_name(k) +
                         ".conv_statistics WHERE ipAddressA = ? AND portA = ? AND "
                         "ipAddressB = ? AND portB = ?"));
        }
        out_ += "[";
        bool first_row = true;
        while (top.executeStep()) {
            out_ += first_row ? "{" : ",{";
            first_row = false;
            static const char* const kKeys[] = {"a", "pa", "b", "pb"};
            // Columns 0 to 3 name the two ends. Columns 4 to 8 are the figures, written further
            // down as the first entry of "d".
            for (int c = 0; c < 4; ++c) {
                out_ += c ? ",\"" : "\"";
                out_ += kKeys[c];
                out_ += "\":";
                append_column(out_, top.getColumn(c));
            }
            // Per database: [packets, mean, variance, min, max] or null.
            out_ += ",\"d\":[[";
            for (int c = 4; c < 9; ++c) {
                out_ += c > 4 ? "," : "";
                append_column(out_, top.getColumn(c));
            }
            out_ += "]";
            for (auto& other : others) {
                other->reset();
                other->bind(1, top.getColumn(0).getString());
                other->bind(2, top.getColumn(1).getInt64());
                other->bind(3, top.getColumn(2).getString());
                other->bind(4, top.getColumn(3).getInt64());
                // An absent conversation is null as a whole, which keeps it apart from a known one
                // whose delays are NULL. "d":[[5,...],null] means 5 packets in the first database
                // and no such conversation in the second.
                if (other->executeStep()) {
                    out_ += ",[";
                    for (int c = 0; c < 5; ++c) {
                        out_ += c ? "," : "";
                        append_column(out_, other->getColumn(c));
                    }
                    out_ += "]";
                } else {
                    out_ += ",null";
                }
            }
            out_ += "]}";
        }
        out_ += "]";
    }

    // What database k holds and the first does not: addresses, and values of the TTL,
    // MSS, window, ToS and port distributions; counted, with the busiest listed.
    void only_in(std::size_t k) {
        // k starts at 1: database 0 would be compared with itself and hold nothing of its own.
        const std::string o = schema_name(k);
        out_ += "{\"db\":" + std::to_string(k) + ",\"addresses\":";
        {
            // The count and the list share this condition, so that the count also covers the
            // addresses that the LIMIT cuts off.
            const std::string absent =
                " FROM " + o +
                ".ip_statistics o WHERE NOT EXISTS (SELECT 1 FROM main.ip_statistics m WHERE "
                "m.ipAddress = o.ipAddress)";
            SQLite::Statement count(db_, "SELECT count(*)" + absent);
            count.executeStep();
            out_ += "{\"count\":";
            append_column(out_, count.getColumn(0));
            // The rows are arrays without keys. The script takes address, class, MAC, packets
            // sent, packets received, kilobytes sent and kilobytes received from positions 0 to 6,
            // so a changed column order needs a change there. The ranking goes by packets sent and
            // received together.
            SQLite::Statement top(db_,
                                  "SELECT o.ipAddress, o.ipClass, (SELECT macAddress FROM " + o +
                                      ".ip_mac x WHERE x.ipAddress = o.ipAddress), o.pktsSent, "
                                      "o.pktsReceived, o.kbytesSent, o.kbytesReceived" +
                                      absent +
                                      " ORDER BY o.pktsSent + o.pktsReceived DESC, o.ipAddress "
                                      "LIMIT " +
                                      std::to_string(kTopN));
            out_ += ",\"rows\":[";
            bool first_row = true;
            while (top.executeStep()) {
                out_ += first_row ? "[" : ",[";
                first_row = false;
                for (int c = 0; c < 7; ++c) {
                    out_ += c ? "," : "";
                    append_column(out_, top.getColumn(c));
                }
                out_ += "]";
            }
            out_ += "]}";
        }
        out_ += ",\"values\":[";
        bool first_kind = true;
        for (const auto& d : distributions()) {
            const std::string_view key = d.key;
            // Protocols are not compared here. The source ports are passed over because the entry
            // "ports-in" is read below without its filter and so covers both directions.
            if (key == "protocols" || key == "ports-out") {
                continue;
            }
            // Ports are compared whatever their direction.
            const bool ports = key == "ports-in";
            // d.filter is left out of this query. A port that the first database has only as a
            // source is therefore not listed when database k has it as a destination, and n sums
            // the packets of both directions.
            SQLite::Statement q(db_, std::string("SELECT ") + d.value + ", total(" + d.count +
                                         ") AS n FROM " + o + "." + d.table + " WHERE " + d.value +
                                         " NOT IN (SELECT " + d.value + " FROM main." + d.table +
                                         ") GROUP BY " + d.value + " ORDER BY n DESC, " + d.value);
            out_ += first_kind ? "{" : ",{";
            first_kind = false;
            out_ += std::string("\"key\":\"") + (ports ? "ports" : d.key) + "\",\"title\":\"" +
                    (ports ? "Port" : d.title) + "\",\"rows\":[";
            // Goes on counting past the rows that are written, so the loop runs to the end of the
            // query: 25 absent values give 20 rows and a count of 25. For the same reason the
            // count can only be written after the rows.
            long long values = 0;
            while (q.executeStep()) {
                if (values < kTopN) {
                    out_ += values ? ",[" : "[";
                    append_column(out_, q.getColumn(0));
                    out_ += ",";
                    append_column(out_, q.getColumn(1));
                    out_ += "]";
                }
                ++values;
            }
            out_ += "],\"count\":" + std::to_string(values) + "}";
        }
        out_ += "]}";
    }

  private:
    // A further member of the object being written: ,"key":value.
    void field(const char* key, const SQLite::Column& value) {
        // The comma comes first, so the object must already have a member when this is called.
        out_ += ",\"";
        out_ += key;
        out_ += "\":";
        append_column(out_, value);
    }

    SQLite::Database& db_;
    const std::vector<std::string>& names_;
    std::string out_;
};

// The page's data, each part read on a connection of its own, the parts in parallel: on a
// database of a million hosts every part scans a table of a million rows or more.
std::string page_json(const std::vector<std::string>& databases,
                      const std::vector<std::string>& names) {
    // Opens the first database as main and attaches the others to it. Each part calls this in its
    // own thread, so no connection or statement is shared between threads.
    auto open = [&databases] {
        auto db =
            std::make_unique<SQLite::Database>(absolute_path(databases[0]), SQLite::OPEN_READONLY);
        // The attached files take the read-only flag of the connection.
        SQLite::Statement attach(*db, "ATTACH DATABASE ? AS ?");
        for (std::size_t k = 1; k < databases.size(); ++k) {
            attach.reset();
            // File and schema name are bound as values, so a path with quotes or blanks needs no
            // escaping. The schema name has to come from schema_name, which the queries also use.
            attach.bind(1, absolute_path(databases[k]));
            attach.bind(2, schema_name(k));
            attach.exec();
        }
        return db;
    };
    // A part that reads one database names it when it fails; the others name them all.
    auto part = [&](std::function<void(page_data&)> fill, std::string files) {
        // launch::async gives the part a thread of its own. open and names are taken by reference;
        // they outlive the futures, whose destructors wait for their threads even when page_json
        // is left by an exception. fill and files are copied, because they are parameters that end
        // with this call.
        return std::async(std::launch::async, [&open, &names, fill, files] {
            try {
                auto db = open();
                page_data data(*db, names);
                fill(data);
                return data.take();
            } catch (const SQLite::Exception& e) {
                // The exception is kept in the future and comes up again in the calling thread at
                // get().
                throw std::runtime_error(files + ": cannot read the database: " + e.what());
            }
        });
    };
    std::string all;
    for (const auto& path : databases) {
        all += (all.empty() ? "" : ", ") + path;
    }
    // For n databases this comes to n + 4 + 7 + 1 + (n - 1) parts: two databases run 15 threads
    // with a connection each.
    std::vector<std::future<std::string>> dbs, talkers, mixes, only;
    for (std::size_t k = 0; k < databases.size(); ++k) {
        dbs.push_back(part([k](page_data& p) { p.database(k); }, databases[k]));
    }
    for (int f = 0; f < page_data::kTalkerFigures; ++f) {
        talkers.push_back(part([f](page_data& p) { p.talkers(f); }, all));
    }
    for (std::size_t m = 0; m < distributions().size(); ++m) {
        mixes.push_back(part([m](page_data& p) { p.mix(m); }, all));
    }
    auto conversations = part([](page_data& p) { p.conversations(); }, all);
    // With a single database this loop does not run and "only" becomes an empty array; the script
    // leaves that section out as well.
    for (std::size_t k = 1; k < databases.size(); ++k) {
        only.push_back(part([k](page_data& p) { p.only_in(k); }, all));
    }
    // The parts are taken in the order they were started, whichever thread ends first, so entry k
    // of "dbs" is database k. Testing out for emptiness is enough to place the commas, because
    // each part writes at least its brackets.
    auto join = [](std::vector<std::future<std::string>>& parts) {
        std::string out;
        for (auto& p : parts) {
            out += (out.empty() ? "" : ",") + p.get();
        }
        return out;
    };
    // Every part is waited for before the first error is passed on.
    for (auto* parts : {&dbs, &talkers, &mixes, &only}) {
        for (auto& p : *parts) {
            p.wait();
        }
    }
    conversations.wait();
    // A part that failed throws at its get(), so the JSON is not returned with a gap in it.
    std::string json = "{\"dbs\":[" + join(dbs) + "],\"talkers\":[" + join(talkers) +
                       "],\"mixes\":[" + join(mixes) + "],\"conversations\":";
    json += conversations.get();
    json += ",\"only\":[" + join(only) + "]}";
    return json;
}

// Each database named by its file name; by the path given when two file names agree.
std::vector<std::string> display_names(const std::vector<std::string>& databases) {
    std::vector<std::string> names;
    for (const auto& path : databases) {
        names.push_back(std::filesystem::path(path).filename().string());
    }
    // The given paths are compared, not the names, because names changes on the way: with a/x.db
    // and b/x.db, names[0] is already "a/x.db" when the second one is looked at and would no
    // longer match. The result is "a/x.db" and "b/x.db", while c/y.db stays "y.db".
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (i != j && std::filesystem::path(databases[j]).filename() ==
                              std::filesystem::path(databases[i]).filename()) {
                names[i] = databases[i];
            }
        }
    }
    return names;
}

// Returns the whole text of the library. The checks call it only for its exceptions and drop the
// text; write_report puts the text into the page. A missing, an unreadable and an empty file end
// in the same message.
std::string read_library(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) {
        text << in.rdbuf();
    }
    if (!in || text.str().empty()) {
        throw std::runtime_error(path +
                                 ": cannot read Chart.js (install the Debian package "
                                 "libjs-chart.js)");
    }
    std::string library = text.str();
    std::string lower = library;
    // The search runs on a lower-case copy because HTML accepts tag names in either case; the
    // returned text keeps its own. tolower is undefined for negative values other than EOF, hence
    // the step through unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Inlined, such a text would end the script element early.
    if (lower.find("</script") != std::string::npos) {
        throw std::runtime_error(path + ": holds \"</script\" and cannot be inlined");
    }
    return library;
}

// The temporary file next to the report; removed unless committed.
class pending_file {
  public:
    // Creates the file at once, so a directory that cannot be written to is noticed before the
    // page is put out. The name lies in the target's directory, which keeps the final rename
    // within one file system, and carries the process number: "out/report.html" in process 1234
    // gives "out/.report.html.1234-0.tmp".
    explicit pending_file(const std::string& target) : target_(target) {
        const std::filesystem::path t(target);
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            fd_ = temp_.create(
                (t.parent_path() / ("." + t.filename().string() + "." + std::to_string(::getpid()) +
                                    "-" + std::to_string(attempt) + ".tmp"))
                    .string());
            // A file that already has the name moves the loop on to the next number. Another error
            // would most likely recur under a new name, so the loop ends with errno still holding
            // the cause for the message.
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            throw std::runtime_error(target + ": cannot write the report: " + std::strerror(errno));
        }
    }
    // A copy would close the same descriptor a second time.
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    ~pending_file() {
        // The descriptor is still open here only when the report was given up before commit().
        // Members are destroyed after this body, so it is closed before temp_ goes.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void write(std::string_view text) {
        // write() may take only part of the text: if 4 of 10 bytes go out, the view moves on by 4
        // and the loop sends the other 6. A call interrupted by a signal before it wrote anything
        // is repeated.
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as a failure too, as repeating it could loop without progress.
            if (n <= 0) {
                fail();
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        const int fd = fd_;
        // Cleared before close(), so that the destructor does not close the descriptor again when
        // fail() throws from here.
        fd_ = -1;
        // Some file systems report a failed write only at close(). In that case commit_as is not
        // called and the report does not take its final name.
        if (::close(fd) != 0 || !temp_.commit_as(target_, true)) {
            fail();
        }
    }

  private:
    [[noreturn]] void fail() {
        throw std::runtime_error(target_ + ": cannot write the report: " + std::strerror(errno));
    }

    std::string target_;
    output_file temp_;  // removed unless renamed to the target
    // -1 while there is no open file: before the constructor succeeds and from commit() on.
    int fd_ = -1;
};

// The long texts are defined at the end, but write_report needs them earlier. Without extern these
// lines would be definitions, and a const pointer cannot be defined without a value.
extern const char* const kPageStyle;
extern const char* const kPageScript;

}  // namespace

// Looks only at the first 16 bytes, which an SQLite 3 file begins with, the closing zero included.
// A file that cannot be opened or is shorter gives false; so does an empty file, although SQLite
// itself would open it as an empty database.
bool is_sqlite_database(const std::string& path) {
    static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                     'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    return in.read(header, sizeof header) && std::memcmp(header, kHeader, sizeof header) == 0;
}

// Returns only when the library and the databases have passed. The first problem is thrown and
// those after it are not looked at; the library comes first because a database check is the longer
// one.
void check_sources(const std::vector<std::string>& databases, const std::string& chart_library) {
    read_library(chart_library);
    for (const auto& path : databases) {
        check_database(path);
    }
}

// Tests the paths without writing anything. other_inputs take part only in the comparison with the
// report's path and need not exist, whereas the databases must open and have the required schema.
// The databases come last, after the quicker tests.
void check_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::vector<std::string>& other_inputs, const std::string& chart_library) {
    read_library(chart_library);
    std::error_code ec;
    // The overload with an error_code returns false for a path that does not exist, the normal
    // case for a new report, instead of throwing.
    if (std::filesystem::is_directory(out_path, ec)) {
        throw std::runtime_error(out_path + ": is a directory");
    }
    const auto parent = std::filesystem::path(out_path).parent_path();
    // An empty parent stands for the current directory: "report.html" has none, while
    // "out/report.html" has "out".
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw std::runtime_error(out_path + ": no such directory");
    }
    // Files that do not exist yet (the database of this run) are compared by their paths.
    const auto out = std::filesystem::weakly_canonical(out_path, ec);
    for (const auto* inputs : {&databases, &other_inputs}) {
        for (const auto& input : *inputs) {
            // equivalent() recognises two names of one existing file, such as hard links, and is
            // false when it fails. The comparison of resolved paths covers files that are still to
            // be created. An empty path marks a failed resolution, and two failures must not count
            // as the same file.
            if (std::filesystem::equivalent(out_path, input, ec) ||
                (!out.empty() && out == std::filesystem::weakly_canonical(input, ec))) {
                throw std::runtime_error(out_path + ": the report would replace its own input");
            }
        }
    }
    for (const auto& path : databases) {
        check_database(path);
    }
}

void write_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::string& chart_library) {
    // page_json opens databases[0] without a test of its own, so an empty list has to stop here.
    if (databases.empty()) {
        throw std::runtime_error(out_path + ": no database to report on");
    }
    check_report(out_path, databases, {}, chart_library);
    const std::string library = read_library(chart_library);

    // Finished before the temporary file is created, so a failing query leaves no file behind.
    const std::string json = page_json(databases, display_names(databases));

    pending_file file(out_path);
    file.write(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>pcapstats report</title>\n<style>\n");
    file.write(kPageStyle);
    // Inline scripts run in the order in which they stand, and that order matters: when the page
    // script starts, the main element, the library's global Chart and the data element must
    // already be there.
    file.write("</style>\n</head>\n<body>\n<main id=\"report\"></main>\n<script>\n");
    file.write(library);
    // A browser does not run a script element of this type; the page script parses its text. Names
    // and values from the databases cannot end the element early, because json_string writes "<"
    // as an escape.
    file.write("\n</script>\n<script type=\"application/json\" id=\"report-data\">");
    file.write(json);
    file.write("</script>\n<script>\n");
    file.write(kPageScript);
    file.write("</script>\n</body>\n</html>\n");
    file.commit();
}

// Returns the text with its quotes, fit for JSON and for the inside of a script element. The bytes
// may be of any kind: what is not UTF-8 is replaced rather than refused, so an odd file name or
// database text still gives JSON that parses. The reserved size is enough for text without escapes
// and grows otherwise.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    static const char kHex[] = "0123456789abcdef";
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += kHex[(code >> shift) & 0xF];
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
                // JSON demands an escape for the codes below 0x20. "<", ">" and "&" would be valid
                // as they are, but escaped they cannot form a tag or comment in the page, and
                // JSON.parse gives the same characters back.
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The first byte gives the length and the top bits of the code: C3 A9 has length 2, starts
        // with 3 and ends as 3 * 64 + 0x29 = 0xE9. Bytes 80 to BF only continue a sequence, and C0
        // and C1 could only spell ASCII in two bytes, so these get length 0.
        unsigned code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        // The length is tested against the end of the text here, so the loop never reads beyond a
        // sequence that is cut off there. First bytes above F4 would lead past the last Unicode
        // code.
        bool valid = length != 0 && c <= 0xF4 && i + length <= text.size();
        for (std::size_t j = 1; valid && j < length; ++j) {
            const auto next = static_cast<unsigned char>(text[i + j]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Rejects what the bit pattern alone lets through: codes that fit into fewer bytes,
        // surrogates, and codes above 0x10FFFF. E0 80 AF has the right pattern but gives 0x2F,
        // which is below 0x800.
        valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (!valid) {
            escape(0xFFFD);
            // Only one byte is passed over, not the length the first byte promised, so that good
            // text after a broken sequence survives: E2 82 41 gives two replacement characters and
            // then A.
            ++i;
        } else if (code == 0x2028 || code == 0x2029) {
            // JSON allows the line and paragraph separators in a string, but older JavaScript ends
            // a string literal at them.
            escape(code);
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

}  // namespace report

namespace report {
namespace {

// The raw string ends at its delimiter "page", so quotes and brackets need no escapes. It goes
// into a style element as it stands and must not hold a closing style tag. The class names are
// those the script gives its elements. In print, .bulk hides the long interval tables, while the
// script opens the other details elements beforehand.
const char* const kPageStyle = R"page(
:root { --ink: #1f2937; --muted: #6b7280; --rule: #e5e7eb; --band: #f8fafc; --accent: #2563eb; }
* { box-sizing: border-box; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 1280px; margin: 0 auto; padding: 20px 28px 48px; }
header { border-bottom: 2px solid var(--ink); margin-bottom: 8px; padding-bottom: 10px; }
h1 { font-size: 24px; margin: 0 0 6px; }
h2 { font-size: 19px; margin: 34px 0 8px; padding-bottom: 4px; border-bottom: 1px solid var(--rule); }
h3 { font-size: 15px; margin: 18px 0 6px; }
p { margin: 6px 0; }
.muted, figcaption { color: var(--muted); font-size: 12.5px; }
.swatch { display: inline-block; width: 12px; height: 12px; border-radius: 2px;
  vertical-align: -1px; margin-right: 5px; }
.dbname { white-space: nowrap; margin-right: 14px; font-weight: 600; }
.notice { background: #fef3c7; border-left: 4px solid #d97706; padding: 8px 12px; margin: 10px 0; }
.not-computed { color: #92400e; font-style: italic; }
.summary-grid { gap: 0 28px; align-items: start; }
.summary-grid table { width: 100%; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(520px, 1fr)); gap: 18px 28px; }
figure { margin: 10px 0 0; min-width: 0; break-inside: avoid; page-break-inside: avoid; }
.chart { position: relative; height: 300px; }
.chart.tall { height: auto; }
.controls { position: sticky; top: 0; z-index: 5; background: rgba(255,255,255,0.94);
  padding: 6px 0; border-bottom: 1px solid var(--rule); }
.controls label { cursor: pointer; user-select: none; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; margin: 8px 0 4px; font-size: 12.5px; font-variant-numeric: tabular-nums; }
th, td { padding: 3px 9px; border-bottom: 1px solid var(--rule); text-align: left; vertical-align: top; }
th { background: var(--band); font-weight: 600; }
td.num, th.num { text-align: right; white-space: nowrap; }
td.mac, td.addr { white-space: nowrap; }
td.addr, td.mac { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
tr.flag td { background: #fee2e2; }
tr.total td { font-weight: 600; border-top: 2px solid var(--rule); }
table.summary td:first-child { color: var(--muted); }
details { margin: 6px 0; }
summary { cursor: pointer; color: var(--accent); }
footer { margin-top: 40px; border-top: 1px solid var(--rule); padding-top: 8px; }
@media print {
  @page { size: A4 landscape; margin: 12mm; }
  body { font-size: 11px; }
  main { max-width: none; padding: 0; }
  .controls { display: none; }
  .grid { grid-template-columns: 1fr 1fr; }
  h2 { break-after: avoid; page-break-after: avoid; }
  summary { color: var(--ink); }
  tr, figure { break-inside: avoid; }
  /* The charts keep the size drawn for the screen; scaled to the column they stay sharp. */
  .chart { height: auto !important; }
  .chart canvas { max-width: 100% !important; height: auto !important; }
  details.bulk { display: none; }
}
)page";

// Builds the page from the JSON of page_json, so its key names and array positions have to agree
// with page_data; index k picks a database's name, colour and figures. A database whose source
// entropies are all -1 counts as run without tests, and its test series are marked as not
// computed. If no database has packets, the script stops after the summary but still calls
// finish(), which sets data-report-ready to the number of charts. The text goes into a script
// element and must not hold a closing script tag.
const char* const kPageScript = R"page(
(function () {
'use strict';
const data = JSON.parse(document.getElementById('report-data').textContent);
const dbs = data.dbs;
const multi = dbs.length > 1;
const palette = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];
const dashes = [[], [6, 3], [2, 2], [9, 3, 2, 3]];
const colorOf = (k) => palette[k % palette.length];
const root = document.getElementById('report');
const charts = [];
const logCharts = [];

Chart.defaults.animation = false;
Chart.defaults.devicePixelRatio = Math.min(3, Math.max(2, window.devicePixelRatio || 1));
Chart.defaults.maintainAspectRatio = false;
Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif';
Chart.defaults.color = '#1f2937';

function el(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}
function alpha(hex, a) {
  const n = parseInt(hex.slice(1), 16);
  return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
}
function isNum(v) { return typeof v === 'number' && isFinite(v); }
function fmt(v, digits) {
  if (v === null || v === undefined) return 'n/a';
  if (typeof v !== 'number') return String(v);
  if (!isFinite(v)) return 'n/a';
  const d = digits === undefined ? (Number.isInteger(v) ? 0 : 2) : digits;
  return v.toLocaleString('en-US', {maximumFractionDigits: d});
}
function share(part, total) { return isNum(part) && total > 0 ? 100 * part / total : null; }
function fmtShare(p) { return p === null ? 'n/a' : p.toFixed(p < 10 ? 2 : 1) + ' %'; }
function signed(v) { return isNum(v) ? (v > 0 ? '+' : '') + fmt(v) : 'n/a'; }
function utc(us) {
  if (!isNum(us)) return 'n/a';
  const d = new Date(Math.floor(us / 1000));
  if (isNaN(d.getTime())) return String(us);
  const frac = String(((us % 1e6) + 1e6) % 1e6).padStart(6, '0');
  return d.toISOString().slice(0, 19).replace('T', ' ') + '.' + frac + ' UTC';
}
function swatch(k) {
  const s = el('span', 'swatch');
  s.style.background = colorOf(k);
  return s;
}
function dbLabel(k) { return el('span', 'dbname', swatch(k), dbs[k].name); }
// cells: numbers are right-aligned and formatted; {text, cls} for anything else.
function table(head, rows, cls) {
  const t = el('table', cls || '');
  const hr = el('tr');
  for (const h of head) {
    const th = el('th', h && h.num ? 'num' : '', h && h.node ? h.node : (h && h.text !== undefined ? h.text : h));
    hr.append(th);
  }
  t.append(el('thead', null, hr));
  const body = el('tbody');
  for (const row of rows) {
    const tr = el('tr', row.cls || '');
    for (const c of row.cells || row) {
      if (typeof c === 'number' || c === null) tr.append(el('td', 'num', fmt(c)));
      else if (c && typeof c === 'object' && !(c instanceof Node)) tr.append(el('td', c.cls || '', c.text));
      else tr.append(el('td', '', c));
    }
    body.append(tr);
  }
  t.append(body);
  return el('div', 'scroll', t);
}
function numHead(text) { return {text: text, num: true}; }
function dbHead(k, suffix) {
  return {node: el('span', null, swatch(k), dbs[k].name + (suffix ? ' ' + suffix : '')), num: true};
}
function section(title, intro) {
  const s = el('section');
  s.append(el('h2', null, title));
  if (intro) s.append(el('p', 'muted', intro));
  root.append(s);
  return s;
}
function figure(parent, id, caption, height) {
  const canvas = el('canvas');
  canvas.id = id;
  canvas.setAttribute('role', 'img');
  const box = el('div', 'chart', canvas);
  if (height) box.style.height = height + 'px';
  const fig = el('figure', null, box);
  if (caption) fig.append(el('figcaption', null, caption));
  parent.append(fig);
  return {fig: fig, canvas: canvas};
}
function titleOf(text) { return {display: true, text: text, font: {size: 14, weight: '600'}, padding: {bottom: 8}}; }
function axis(text) { return {display: true, text: text}; }
function chart(canvas, config, title) {
  canvas.setAttribute('aria-label', title);
  const c = new Chart(canvas, config);
  charts.push(c);
  return c;
}

const testsOff = dbs.map((d) => d.intervals.t.length === 0 || d.intervals.ipSrcEntropy.every((v) => v === -1));
const empty = dbs.map((d) => !(d.summary.packets > 0));
document.title = 'pcapstats report: ' + dbs.map((d) => d.name).join(' vs ');

// --- Header and summary -------------------------------------------------------------------
const header = el('header', null, el('h1', null, 'pcapstats report'));
const names = el('p');
dbs.forEach((d, k) => names.append(dbLabel(k), ' '));
header.append(names);
if (multi) header.append(el('p', 'muted', 'Compared with ' + dbs[0].name + ', the first database: each in its own colour.'));
root.append(header);

const summary = section('Summary', 'The capture as a whole, as stored in file_statistics, with the number of hosts and conversations.');
dbs.forEach((d, k) => {
  if (empty[k]) summary.append(el('p', 'notice', d.name + ' holds an empty capture: no packets, so there is nothing to chart.'));
});
const sumRows = [
  ['Packets', (s) => s.packets],
  ['Duration (s)', (s) => (isNum(s.duration) ? fmt(s.duration, 6) : s.duration)],
  ['First packet (local time of the run)', (s) => ({text: fmt(s.first)})],
  ['Last packet (local time of the run)', (s) => ({text: fmt(s.last)})],
  ['Average rate (packets/s)', (s) => (isNum(s.rate) ? fmt(s.rate, 2) : null)],
  ['Average packet size (KiB, whole)', (s) => s.size],
  ['Average bandwidth in (kbit/s, of 1024 bits)', (s) => (isNum(s.bwIn) ? fmt(s.bwIn, 2) : null)],
  ['Average bandwidth out (kbit/s, of 1024 bits)', (s) => (isNum(s.bwOut) ? fmt(s.bwOut, 2) : null)],
  ['IP traffic sent (KiB)', (s) => (isNum(s.ipKBytes) ? fmt(s.ipKBytes, 1) : null)],
  ['Packets sent per host (mean, whole)', (s) => s.perHost],
  ['Hosts (IP addresses)', (s) => s.hosts],
  ['TCP conversations (of 2 or more segments)', (s) => s.conversations],
];
const summaryRows = sumRows.map(([label, get]) => [label].concat(dbs.map((d) => {
  const v = get(d.summary);
  return typeof v === 'string' ? {text: v, cls: 'num'} : v;
})));
summaryRows.push(['Intervals'].concat(dbs.map((d) => d.intervals.t.length)));
summaryRows.push(['Conformance tests and entropies'].concat(dbs.map((d, k) => ({text: testsOff[k] ? 'not computed (run with --tests)' : 'computed', cls: 'num'}))));
// Two tables side by side: the capture's extent and rates, then its hosts and content.
const half = 7;
const summaryGrid = el('div', 'grid summary-grid');
summaryGrid.append(table([''].concat(dbs.map((d, k) => dbHead(k))), summaryRows.slice(0, half), 'summary'));
summaryGrid.append(table([''].concat(dbs.map((d, k) => dbHead(k))), summaryRows.slice(half), 'summary'));
summary.append(summaryGrid);

if (empty.every((e) => e)) {
  root.append(el('footer', 'muted', 'Generated by pcapstats.'));
  finish();
  return;
}

// --- Interval series ----------------------------------------------------------------------
const groups = [
  {id: 'packets', title: 'Packets per interval', unit: 'packets', series: [['pktsCount', 'packets']]},
  {id: 'kbytes', title: 'Kilobytes per interval', unit: 'KiB', series: [['kBytes', 'KiB']]},
  {id: 'new-addresses', title: 'New addresses per interval', unit: 'addresses first seen', series: [['newIPCount', 'addresses']]},
  {id: 'new-values', title: 'New TTL, SYN window, ToS and MSS values per interval', unit: 'values first seen',
   series: [['newTTLCount', 'TTL'], ['newWinSizeCount', 'SYN window'], ['newToSCount', 'ToS'], ['newMSSCount', 'MSS']]},
  {id: 'entropy', title: 'Address entropy per interval', unit: 'bits', tests: true,
   series: [['ipSrcEntropy', 'source'], ['ipDstEntropy', 'destination']]},
  {id: 'cum-entropy', title: 'Cumulative address entropy (start to interval end)', unit: 'bits', tests: true,
   series: [['ipSrcCumEntropy', 'source'], ['ipDstCumEntropy', 'destination']]},
  {id: 'checks', title: 'Payload and TCP checksums per interval', unit: 'packets', tests: true,
   series: [['payloadCount', 'IPv4 with payload'], ['correctTCPChecksumCount', 'correct TCP checksum'],
            ['incorrectTCPChecksumCount', 'wrong TCP checksum']]},
];
const maxIntervals = Math.max(...dbs.map((d) => d.intervals.t.length));
const intervalLabels = Array.from({length: maxIntervals}, (_, i) => String(i + 1));
const xAxis = {title: axis('interval number (each is one hundredth of its capture)'), ticks: {maxTicksLimit: 21, autoSkip: true}};
function seriesValues(k, g, col) {
  return dbs[k].intervals[col].map((v) => (g.tests && v === -1 ? null : v));
}
function endsFooter(items) {
  if (!items.length) return '';
  const i = items[0].dataIndex;
  return dbs.map((d) => (i < d.intervals.t.length ? (multi ? d.name + ' ' : '') + 'ends ' + utc(d.intervals.t[i]) : '')).filter((s) => s).join('\n');
}
function notComputed(parent, ks) {
  for (const k of ks) parent.append(el('p', 'not-computed', dbs[k].name + ': not computed: run with --tests'));
}

const series = section('Interval series', 'The capture cut into intervals of one hundredth of its duration; interval n of every database on one axis. Hover for the values of an interval and its end time.');
const controls = el('div', 'controls');
const logBox = el('input');
logBox.type = 'checkbox';
logBox.id = 'log-scale';
const logLabel = el('label', null, logBox, ' Logarithmic scale (zeros are not drawn)');
logLabel.htmlFor = 'log-scale';
controls.append(logLabel);
series.append(controls);
const seriesGrid = el('div', 'grid');
series.append(seriesGrid);
for (const g of groups) {
  const with_ = dbs.map((d, k) => k).filter((k) => dbs[k].intervals.t.length > 0 && !(g.tests && testsOff[k]));
  const without = g.tests ? dbs.map((d, k) => k).filter((k) => testsOff[k] && !empty[k]) : [];
  if (with_.length === 0) {
    const fig = el('figure', null, el('h3', null, g.title));
    notComputed(fig, without);
    seriesGrid.append(fig);
    continue;
  }
  const datasets = [];
  for (const k of with_) {
    g.series.forEach(([col, name], j) => {
      const c = multi ? colorOf(k) : colorOf(j);
      datasets.push({label: (multi ? dbs[k].name + ' · ' : '') + name, data: seriesValues(k, g, col),
        borderColor: c, backgroundColor: alpha(c, 0.15), borderDash: multi ? dashes[j % dashes.length] : [],
        borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 4, pointStyle: 'line', tension: 0, spanGaps: false});
    });
  }
  const f = figure(seriesGrid, g.id, null);
  notComputed(f.fig, without);
  const c = chart(f.canvas, {type: 'line', data: {labels: intervalLabels, datasets: datasets},
    options: {interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(g.title), legend: {display: datasets.length > 1, labels: {usePointStyle: true}},
        tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, footer: endsFooter}}},
      scales: {x: xAxis, y: {type: 'linear', beginAtZero: true, title: axis(g.unit)}}}}, g.title);
  logCharts.push(c);
}
logBox.addEventListener('change', () => {
  for (const c of logCharts) {
    c.options.scales.y.type = logBox.checked ? 'logarithmic' : 'linear';
    c.update();
  }
});
const tableCols = [
  ['pktsCount', 'packets'], ['kBytes', 'KiB'], ['newIPCount', 'new addresses'], ['newTTLCount', 'new TTL'],
  ['newWinSizeCount', 'new window'], ['newToSCount', 'new ToS'], ['newMSSCount', 'new MSS'],
  ['ipSrcEntropy', 'source entropy'], ['ipDstEntropy', 'dest. entropy'], ['ipSrcCumEntropy', 'cum. source'],
  ['ipDstCumEntropy', 'cum. dest.'], ['payloadCount', 'with payload'], ['correctTCPChecksumCount', 'correct checksum'],
  ['incorrectTCPChecksumCount', 'wrong checksum']];
dbs.forEach((d, k) => {
  if (d.intervals.t.length === 0) return;
  const det = el('details', 'bulk', el('summary', null, 'The numbers of every interval of ' + d.name + ' (' + d.intervals.t.length + ' rows)'));
  const rows = d.intervals.t.map((t, i) => [i + 1, {text: utc(t)}].concat(tableCols.map(([col]) => {
    const v = d.intervals[col][i];
    if (testsOff[k] && col.indexOf('Entropy') >= 0) return {text: 'not computed', cls: 'num'};
    return isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 3), cls: 'num'} : v;
  })));
  det.append(table([numHead('interval'), 'ends'].concat(tableCols.map(([, n]) => numHead(n))), rows));
  series.append(det);
});

// --- Differences ---------------------------------------------------------------------------
if (multi) {
  const diff = section('Differences from ' + dbs[0].name,
    'Each interval of a database minus the same interval (by number) of ' + dbs[0].name + '. In each series the five intervals that differ most are flagged: drawn solid in the chart and listed in its table.');
  const grid = el('div', 'grid');
  diff.append(grid);
  for (const g of groups) {
    const others = dbs.map((d, k) => k).filter((k) => k > 0 && dbs[k].intervals.t.length > 0);
    const usable = others.filter((k) => !(g.tests && (testsOff[0] || testsOff[k])));
    if (empty[0] || usable.length === 0) {
      const fig = el('figure', null, el('h3', null, g.title + ': difference'));
      fig.append(el('p', 'not-computed', empty[0] ? dbs[0].name + ' holds no intervals.' : 'Not computed in both databases: run with --tests'));
      grid.append(fig);
      continue;
    }
    const datasets = [];
    const flagged = [];
    for (const k of usable) {
      g.series.forEach(([col, name], j) => {
        const a = seriesValues(0, g, col), b = seriesValues(k, g, col);
        const n = Math.min(a.length, b.length);
        const values = intervalLabels.map((_, i) => (i < n && isNum(a[i]) && isNum(b[i]) ? b[i] - a[i] : null));
        const order = values.map((v, i) => i).filter((i) => isNum(values[i]) && values[i] !== 0)
          .sort((x, y) => Math.abs(values[y]) - Math.abs(values[x]) || x - y).slice(0, 5);
        const flags = new Set(order);
        for (const i of order) flagged.push([name, dbs[k].name, i + 1, a[i], b[i], {text: signed(values[i]), cls: 'num'}]);
        const c = g.series.length > 1 && !multi ? colorOf(j) : colorOf(usable.length > 1 || g.series.length === 1 ? k : j);
        datasets.push({label: dbs[k].name + ' − ' + dbs[0].name + (g.series.length > 1 ? ' · ' + name : ''), data: values,
          backgroundColor: values.map((v, i) => (flags.has(i) ? c : alpha(c, 0.35))), borderWidth: 0});
      });
    }
    const title = g.title + ': difference';
    const f = figure(grid, 'diff-' + g.id, null);
    chart(f.canvas, {type: 'bar', data: {labels: intervalLabels, datasets: datasets},
      options: {interaction: {mode: 'index', intersect: false},
        plugins: {title: titleOf(title), legend: {display: datasets.length > 1},
          tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, footer: endsFooter}}},
        scales: {x: xAxis, y: {title: axis('difference (' + g.unit + ')')}}}}, title);
    if (flagged.length) {
      f.fig.append(table(['series', 'database', numHead('interval'), dbHead(0), numHead('other'), numHead('difference')],
        flagged.map((r) => ({cells: r, cls: 'flag'}))));
    } else {
      f.fig.append(el('p', 'muted', 'No interval differs.'));
    }
  }
}

// --- Top talkers ---------------------------------------------------------------------------
function horizontalBars(parent, id, title, labels, datasets, unit, caption) {
  const f = figure(parent, id, caption, Math.max(160, labels.length * (multi ? 24 : 18) + 90));
  chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
    options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(title), legend: {display: datasets.length > 1}},
      scales: {x: {beginAtZero: true, title: axis(unit)}, y: {ticks: {autoSkip: false, font: {family: 'ui-monospace, "DejaVu Sans Mono", monospace', size: 11}}}}}}, title);
  return f;
}
const talk = section('Top talkers', 'The ' + 20 + ' busiest addresses of ' + dbs[0].name + ' for each figure' + (multi ? ', with the same addresses\' figures in the other databases (n/a: absent there).' : '.'));
const talkGrid = el('div', 'grid');
talk.append(talkGrid);
for (const t of data.talkers) {
  if (t.rows.length === 0) {
    talkGrid.append(el('figure', null, el('h3', null, t.title), el('p', 'muted', 'No address.')));
    continue;
  }
  const datasets = dbs.map((d, k) => ({label: d.name, data: t.rows.map((r) => r.v[k]), backgroundColor: colorOf(k)}));
  const f = horizontalBars(talkGrid, 'talkers-' + t.key, t.title + ' (' + t.unit + ')', t.rows.map((r) => r.ip), datasets, t.unit);
  f.fig.append(table([numHead('#'), 'address', 'class', 'MAC'].concat(dbs.map((d, k) => dbHead(k, '(' + t.unit + ')'))),
    t.rows.map((r, i) => [i + 1, {text: r.ip, cls: 'addr'}, {text: r.cls || '—'}, {text: r.mac || '—', cls: 'mac'}]
      .concat(r.v.map((v) => (isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 1), cls: 'num'} : v))))));
}

// --- Mixes ---------------------------------------------------------------------------------
const axisNames = {ttl: 'TTL or hop limit', tos: 'ToS byte', mss: 'MSS (bytes)', win: 'window (bytes)',
  protocols: 'protocol', 'ports-in': 'destination port', 'ports-out': 'source port'};
function valueLabel(key, label) {
  if (key === 'tos' && /^\d+$/.test(label)) return '0x' + Number(label).toString(16).toUpperCase().padStart(2, '0');
  return label;
}
const mix = section('Mixes', 'Capture-wide, summed from the per-host tables: the top 20 values and the rest as "other", each as a percentage of its database\'s total.');
const mixGrid = el('div', 'grid');
mix.append(mixGrid);
for (const m of data.mixes) {
  const title = m.title + ' mix';
  if (m.total.every((t) => !(t > 0))) {
    mixGrid.append(el('figure', null, el('h3', null, title), el('p', 'muted', 'None counted.')));
    continue;
  }
  const hasOther = m.other.some((o) => o > 0);
  const labels = m.rows.map((r) => valueLabel(m.key, r.label)).concat(hasOther ? ['other'] : []);
  const counts = dbs.map((d, k) => m.rows.map((r) => r.v[k]).concat(hasOther ? [m.other[k]] : []));
  const datasets = dbs.map((d, k) => ({label: d.name, data: counts[k].map((v) => share(v, m.total[k])), backgroundColor: colorOf(k)}));
  const caption = 'Percent of ' + m.counted + ': ' + dbs.map((d, k) => (multi ? d.name + ' ' : '') + fmt(m.total[k])).join(', ') +
    ' in all; ' + m.values + ' distinct value' + (m.values === 1 ? '' : 's') + (m.values > m.rows.length ? ', the top ' + m.rows.length + ' shown.' : '.');
  const f = figure(mixGrid, 'mix-' + m.key, caption);
  chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
    options: {interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(title), legend: {display: multi},
        tooltip: {callbacks: {label: (item) => item.dataset.label + ': ' + fmtShare(item.raw) + ' (' + fmt(counts[item.datasetIndex][item.dataIndex]) + ')'}}},
      scales: {x: {title: axis(axisNames[m.key] || m.key), ticks: {autoSkip: false, maxRotation: 60}},
        y: {beginAtZero: true, title: axis('% of ' + m.counted.replace(/ \(.*\)$/, ''))}}}}, title);
  const rows = labels.map((l, i) => ({cells: [{text: l}].concat(...dbs.map((d, k) => [counts[k][i], {text: fmtShare(share(counts[k][i], m.total[k])), cls: 'num'}])),
    cls: i === m.rows.length ? 'other' : ''}));
  rows.push({cells: [{text: 'total'}].concat(...dbs.map((d, k) => [m.total[k], {text: '100 %', cls: 'num'}])), cls: 'total'});
  const det = el('details', null, el('summary', null, 'Numbers'));
  det.append(table([axisNames[m.key] || m.key].concat(...dbs.map((d, k) => [dbHead(k, 'packets'), numHead('%')])), rows));
  f.fig.append(det);
}

// --- Conversations ---------------------------------------------------------------------------
const conv = section('Conversations', 'The 20 TCP conversations of ' + dbs[0].name + ' with the most segments (both directions), with the delays between consecutive segments in microseconds.');
if (data.conversations.length === 0) {
  conv.append(el('p', 'muted', 'No conversation of two or more segments.'));
} else {
  const labels = data.conversations.map((c) => c.a + ':' + c.pa + ' → ' + c.b + ':' + c.pb);
  const datasets = dbs.map((d, k) => ({label: d.name, data: data.conversations.map((c) => (c.d[k] ? c.d[k][0] : null)), backgroundColor: colorOf(k)}));
  const f = horizontalBars(conv, 'conversations', 'Conversations by segments (packets)', labels, datasets, 'packets (segments)');
  const head = ['#', 'A:port → B:port'];
  for (let k = 0; k < dbs.length; ++k) head.push(dbHead(k, 'packets'), numHead('mean delay µs'), numHead('variance µs²'), numHead('min µs'), numHead('max µs'));
  f.fig.append(table(head, data.conversations.map((c, i) => [i + 1, {text: labels[i], cls: 'addr'}]
    .concat(...dbs.map((d, k) => (c.d[k] ? c.d[k] : [null, null, null, null, null]))))));
}

// --- Only in the others ----------------------------------------------------------------------
if (multi) {
  const only = section('Only in the others', 'What a database holds that ' + dbs[0].name + ' does not: addresses, and values of the TTL, ToS, MSS, SYN window and port distributions; counted, the busiest 20 listed.');
  for (const o of data.only) {
    const k = o.db;
    const box = el('div');
    box.append(el('h3', null, swatch(k), 'Only in ' + dbs[k].name));
    box.append(table(['what', numHead('count')], [['addresses', o.addresses.count]].concat(o.values.map((v) => [v.title + ' values', v.count]))));
    if (o.addresses.rows.length) {
      const labels = o.addresses.rows.map((r) => r[0]);
      const datasets = [{label: 'sent', data: o.addresses.rows.map((r) => r[3]), backgroundColor: colorOf(k)},
        {label: 'received', data: o.addresses.rows.map((r) => r[4]), backgroundColor: alpha(colorOf(k), 0.4)}];
      const title = 'Addresses only in ' + dbs[k].name + ' (packets)';
      const f = figure(box, 'only-addresses-' + k, null, Math.max(160, labels.length * 20 + 90));
      chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
        options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false},
          plugins: {title: titleOf(title)},
          scales: {x: {stacked: true, beginAtZero: true, title: axis('packets')}, y: {stacked: true, ticks: {autoSkip: false}}}}}, title);
      f.fig.append(table(['address', 'class', 'MAC', numHead('packets sent'), numHead('packets received'), numHead('KiB sent'), numHead('KiB received')],
        o.addresses.rows.map((r) => [{text: r[0], cls: 'addr'}, {text: r[1] || '—'}, {text: r[2] || '—', cls: 'mac'}, r[3], r[4],
          {text: fmt(r[5], 1), cls: 'num'}, {text: fmt(r[6], 1), cls: 'num'}])));
    }
    const grid = el('div', 'grid');
    for (const v of o.values) {
      if (v.rows.length === 0) continue;
      const fig = el('figure', null, el('h3', null, v.title + ' values only in ' + dbs[k].name));
      fig.append(table([v.key === 'tos' ? 'ToS byte' : 'value', numHead('packets')],
        v.rows.map((r) => [{text: valueLabel(v.key, String(r[0]))}, r[1]])));
      grid.append(fig);
    }
    box.append(grid);
    only.append(box);
  }
}

root.append(el('footer', 'muted', 'Generated by pcapstats from ' + dbs.map((d) => d.name).join(', ') +
  '. KiB are bytes / 1024; n/a marks a figure without a value (NULL in the database).'));
finish();

function finish() {
  window.addEventListener('beforeprint', () => {
    document.querySelectorAll('details:not(.bulk)').forEach((d) => { d.open = true; });
    for (const c of charts) c.resize();
  });
  window.addEventListener('afterprint', () => { for (const c of charts) c.resize(); });
  window.pcapstatsReport = {charts: charts.map((c) => c.canvas.id)};
  document.body.setAttribute('data-report-ready', String(charts.length));
}
})();
)page";

}  // namespace
}  // namespace report
