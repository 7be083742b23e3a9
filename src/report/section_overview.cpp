// The figures of a page's first screen and of its long-standing summary, the capture's own
// record and the interval series.
#include <string>
#include <vector>

#include "export/schema.h"
#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {

// k must be below size(), since the path is taken without a bounds check. Each call makes a new
// connection that the caller owns.
std::unique_ptr<SQLite::Database> page_sources::open(std::size_t k) const {
    return open_source(paths[k]);
}

namespace sections {
namespace {

// The wire-true figures of the first screen: the bins' sums and the hosts' count.
void wire_figures(json::writer& out, SQLite::Database& db, value_writer& values) {
    out.key("wire");
    // The key is already written, so a table or column that is lacking has to leave a null as its
    // value.
    if (!has_columns(db, "time_bins", {"packets", "bytes", "ipv4Packets", "ipv6Packets"})) {
        out.null();
        return;
    }
    // total() gives 0.0 on an empty table where sum() gives NULL, so a time_bins without rows
    // shows zeros here. Its results are floating point and are read back as integers below.
    SQLite::Statement bins(
        db,
        "SELECT total(packets) AS records, total(bytes) AS bytes, "
        "total(ipv4Packets) + total(ipv6Packets) AS ipPackets, total(ipv4Packets) "
        "AS ipv4Packets, total(ipv6Packets) AS ipv6Packets, count(*) AS bins "
        "FROM time_bins");
    // An aggregate without GROUP BY yields exactly one row, so there is no empty case to test for.
    bins.executeStep();
    out.begin_object();
    // The aliases of the SELECT are the JSON names, so a figure added to the query appears without
    // a change here.
    for (int c = 0; c < bins.getColumnCount(); ++c) {
        out.key(bins.getColumnName(c)).integer(bins.getColumn(c).getInt64());
    }
    // Asked for apart from the other columns, so a database without it still gets its figures. The
    // member is then left out, not null. sum() stays NULL when no bin has a value, which total()
    // would turn into 0.
    if (has_columns(db, "time_bins", {"checksumIncorrect"})) {
        SQLite::Statement checks(db, "SELECT sum(checksumIncorrect) FROM time_bins");
        checks.executeStep();
        out.key("checksumIncorrect");
        values.put(out, checks.getColumn(0));
    }
    out.key("hosts");
    if (has_columns(db, "hosts", {"ipAddress"})) {
        out.integer(db.execAndGet("SELECT count(*) FROM hosts").getInt64());
    } else {
        out.null();
    }
    out.end_object();
}

// The series column by column under the schema's names, with the time of the interval's
// last packet as "t": {"columns": [...], "t": [...], "pktsCount": [...], ...}, the first
// kMaxIntervals only.
void intervals(json::writer& out, SQLite::Database& db, value_writer& values) {
    // The schema's first column is passed over in both loops below and "t" takes its place. That
    // keeps series[c] and columns[c] on the same index from 1 on.
    const auto& columns = schema::interval_statistics().columns();
    // Counts the whole table, so the page can tell when the series was cut at kMaxIntervals.
    out.key("intervalRows")
        .integer(db.execAndGet("SELECT count(*) FROM interval_statistics").getInt64());
    std::string sql = "SELECT CAST(lastPktTimestamp AS INTEGER) AS t";
    for (auto c = columns.begin() + 1; c != columns.end(); ++c) {
        sql += std::string(", ") + c->name;
    }
    // t is the cast integer, so the order is numeric even if the timestamps are stored as text.
    sql += " FROM interval_statistics ORDER BY t LIMIT " + std::to_string(kMaxIntervals);
    SQLite::Statement q(db, sql);
    // Rows arrive across the columns but the JSON runs down them. One writer per column lets a
    // single pass over the query fill all the arrays.
    std::vector<json::writer> series(columns.size());
    for (auto& s : series) {
        s.begin_array();
    }
    while (q.executeStep()) {
        for (std::size_t c = 0; c < series.size(); ++c) {
            values.put(series[c], q.getColumn(static_cast<int>(c)));
        }
    }
    out.key("intervals").begin_object().key("columns").begin_array();
    for (auto c = columns.begin() + 1; c != columns.end(); ++c) {
        out.string(c->name);
    }
    out.end_array().key("t").raw(series[0].end_array().text());
    for (std::size_t c = 1; c < columns.size(); ++c) {
        out.key(columns[c].name).raw(series[c].end_array().text());
    }
    out.end_object();
}

}  // namespace

// One connection serves all three parts, which run in turn. Each part writes its own keys into the
// object that is opened here and closed at the end.
std::string overview(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    value_writer values(s.cut);
    json::writer out;
    out.begin_object().key("name").string(s.names[k]);
    wire_figures(out, *db, values);
    out.key("standing");
    // The counts of hosts and conversations hang on the file_statistics row. Without that row the
    // query yields nothing, and the whole of "standing" is null.
    SQLite::Statement file(*db,
                           "SELECT packetCount AS packets, CAST(captureDuration AS REAL) AS "
                           "duration, timestampFirstPacket AS first, timestampLastPacket AS last, "
                           "avgPacketRate AS rate, avgPacketSize AS size, avgPacketsSentPerHost "
                           "AS perHost, avgBandwidthIn AS bwIn, avgBandwidthOut AS bwOut, "
                           "(SELECT count(*) FROM ip_statistics) AS hosts, (SELECT "
                           "total(pktsSent) FROM ip_statistics) AS ipPackets, (SELECT "
                           "total(kbytesSent) FROM ip_statistics) AS ipKBytes, (SELECT count(*) "
                           "FROM conv_statistics) AS conversations FROM file_statistics LIMIT 1");
    if (file.executeStep()) {
        values.row(out, file);
    } else {
        out.null();
    }
    intervals(out, *db, values);
    out.end_object();
    return out.take();
}

std::string capture_info(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    value_writer values(s.cut);
    json::writer out;
    // Preparing a SELECT on a table that does not exist throws, so the table is looked for first.
    if (columns_of(*db, "capture_info").empty()) {
        return out.null().take();
    }
    SQLite::Statement q(*db, "SELECT * FROM capture_info LIMIT 1");
    // A table without a record gives null as well.
    if (!q.executeStep()) {
        return out.null().take();
    }
    values.row(out, q);
    return out.take();
}

}  // namespace sections
}  // namespace report
