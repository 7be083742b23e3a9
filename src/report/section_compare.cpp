// How a compared database differs from the first: the hosts only in one of them or changed
// most, their flows, the aligned time bins that differ most, and what sets them apart.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "report/bin_grid.h"
#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {
namespace sections {
namespace {

// Shown at the top of a comparison: a few of each, the rest counted.
constexpr int kShownHosts = 5;
// Also bounds the list kept while the bins are read, which holds one more for a moment.
constexpr std::size_t kShownBins = 10;

// The hosts of `from` that `in` lacks, busiest first by packets: from the hosts table, in
// bytes on the wire, where both databases have it, else from ip_statistics in KiB.
void absent_hosts(json::writer& out, SQLite::Database& db, const char* from, const char* in,
                  bool wire, value_writer& values) {
    const std::string table = wire ? "hosts" : "ip_statistics";
    // The count and the rows share this fragment, so both speak of the same hosts. Schema names
    // cannot be bound as parameters and are spliced in; differences passes only the literals main
    // and base.
    const std::string absent = " FROM " + std::string(from) + "." + table + " o WHERE NOT EXISTS " +
                               "(SELECT 1 FROM " + in + "." + table +
                               " m WHERE m.ipAddress = o.ipAddress)";
    out.begin_object().key("count").integer(db.execAndGet("SELECT count(*)" + absent).getInt64());
    const std::string figures =
        wire ? "o.ipAddress, o.pktsSent + o.pktsReceived AS packets, o.bytesSent + "
               "o.bytesReceived AS bytes, o.pktsSent, o.pktsReceived, o.bytesSent, "
               "o.bytesReceived, o.peers, o.dstPorts, o.flowsInitiated, o.flowsAccepted"
             : "o.ipAddress, o.pktsSent + o.pktsReceived AS packets, o.kbytesSent + "
               "o.kbytesReceived AS kbytes, o.pktsSent, o.pktsReceived";
    // Ties in packets are ordered by address, which keeps the choice of rows stable. With 12
    // absent hosts the count above says 12 while five rows follow.
    SQLite::Statement q(db, "SELECT " + figures + absent +
                                " ORDER BY packets DESC, o.ipAddress LIMIT " +
                                std::to_string(kShownHosts));
    out.key("rows").begin_array();
    while (q.executeStep()) {
        values.row(out, q);
    }
    out.end_array().end_object();
}

// The hosts of both whose packets changed most.
void changed_hosts(json::writer& out, SQLite::Database& db, bool wire, value_writer& values) {
    const std::string table = wire ? "hosts" : "ip_statistics";
    const std::string bytes =
        wire ? "bytesSent + %.bytesReceived" : "kbytesSent + %.kbytesReceived";
    // Fills the % with the table alias: for m and wire bytes the result is m.bytesSent +
    // m.bytesReceived.
    auto of = [&bytes](const char* alias) {
        std::string b = bytes;
        b.replace(b.find('%'), 1, alias);
        return std::string(alias) + "." + b;
    };
    // main is the compared database, base the first. The join leaves out hosts that only one of
    // them has. The absolute change decides, not its sign or ratio: 1000 to 400 packets (600)
    // comes before 10 to 500 (490).
    SQLite::Statement q(db,
                        "SELECT o.ipAddress, m.pktsSent + m.pktsReceived AS basePackets, "
                        "o.pktsSent + o.pktsReceived AS otherPackets, " +
                            of("m") + " AS base" + (wire ? "Bytes" : "KBytes") + ", " + of("o") +
                            " AS other" + (wire ? "Bytes" : "KBytes") + " FROM main." + table +
                            " o JOIN base." + table +
                            " m ON m.ipAddress = o.ipAddress WHERE otherPackets != "
                            "basePackets ORDER BY abs(otherPackets - basePackets) DESC, "
                            "o.ipAddress LIMIT " +
                            std::to_string(kShownHosts));
    out.begin_array();
    while (q.executeStep()) {
        values.row(out, q);
    }
    out.end_array();
}

// The first and last timestamps of a database: µs from capture_info where it has them,
// else the texts of file_statistics.
void span(json::writer& out, SQLite::Database& db, const char* schema_name, value_writer& values) {
    const std::string prefix = std::string(schema_name) + ".";
    // A query naming a missing column fails when it is prepared, so the columns are looked up
    // first; a missing table simply yields no names.
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info('capture_info', '" +
                                   std::string(schema_name) +
                                   "') WHERE name IN ('firstTimestamp', 'lastTimestamp')");
    int present = 0;
    while (info.executeStep()) {
        ++present;
    }
    std::optional<SQLite::Statement> q;
    if (present == 2) {
        q.emplace(db,
                  "SELECT firstTimestamp, lastTimestamp FROM " + prefix + "capture_info LIMIT 1");
    }
    // Taken also when capture_info has the columns but no row. Nothing has been written yet, so a
    // null can still stand in place of the whole object.
    if (!q || !q->executeStep()) {
        q.emplace(db, "SELECT timestampFirstPacket, timestampLastPacket FROM " + prefix +
                          "file_statistics LIMIT 1");
        if (!q->executeStep()) {
            out.null();
            return;
        }
    }
    out.begin_object().key("first");
    values.put(out, q->getColumn(0));
    out.key("last");
    values.put(out, q->getColumn(1));
    out.end_object();
}

// One group of bins of one database: its figures summed.
struct bin_cell {
    std::int64_t group = 0;
    double packets = 0, bytes = 0, syns = 0, flows = 0;
};

// Database `db`'s bins in groups of the grid, in order, one group at a time.
class grouped_reader {
  public:
    grouped_reader(SQLite::Database& db, const char* schema_name, std::int64_t origin,
                   std::int64_t group)
        : q_(db, std::string("SELECT binStart, packets, bytes, synPackets, flowsStarted FROM ") +
                     schema_name + ".time_bins ORDER BY binStart"),
          origin_(origin),
          group_(group) {
        // From here on the statement stands on the first row not yet summed, or more_ is false.
        more_ = q_.executeStep();
    }
    std::optional<bin_cell> next() {
        if (!more_) {
            return std::nullopt;
        }
        bin_cell cell;
        cell.group = group_of(q_.getColumn(0).getInt64(), origin_, group_);
        // The row that ends the loop is left for the next call: rows in groups 4, 4 and 5 give a
        // cell for 4 from two rows, then one for 5. This needs the ORDER BY, which brings the rows
        // of a group together. A group without rows gives no cell.
        while (more_ && group_of(q_.getColumn(0).getInt64(), origin_, group_) == cell.group) {
            cell.packets += q_.getColumn(1).getDouble();
            cell.bytes += q_.getColumn(2).getDouble();
            cell.syns += q_.getColumn(3).getDouble();
            cell.flows += q_.getColumn(4).getDouble();
            more_ = q_.executeStep();
        }
        return cell;
    }

  private:
    SQLite::Statement q_;
    std::int64_t origin_, group_;
    bool more_ = false;
};

// The aligned bins that differ most in packets, at the least common multiple of the two
// widths: the two tables are read in order side by side, so any number of bins costs no
// memory.
void bin_differences(json::writer& out, SQLite::Database& db) {
    // Only its size is used, as the number of columns the query below must find, so the names in
    // that query have to be kept in step with it.
    static const std::vector<const char*> kColumns = {"binStart", "binEnd",     "packets",
                                                      "bytes",    "synPackets", "flowsStarted"};
    std::vector<bin_span> spans(2);
    SQLite::Database* source = &db;
    // spans[0] is the first database and spans[1] the compared one, the order in which
    // grid.origins is read below. Both are schemas of one connection.
    for (const auto& [k, name] : {std::pair{0, "base"}, std::pair{1, "main"}}) {
        SQLite::Statement q(*source, std::string("SELECT count(*) FROM pragma_table_info("
                                                 "'time_bins', '") +
                                         name +
                                         "') WHERE name IN ('binStart','binEnd','packets','bytes',"
                                         "'synPackets','flowsStarted')");
        q.executeStep();
        if (q.getColumn(0).getInt() != static_cast<int>(kColumns.size())) {
            out.null();
            return;
        }
        SQLite::Statement s(*source, std::string("SELECT min(binStart), max(binEnd), count(*), "
                                                 "min(binEnd - binStart) FROM ") +
                                         name + ".time_bins");
        // An aggregate gives a row even for an empty table: the count is then 0 and the other
        // columns NULL, so presence is judged by the count.
        s.executeStep();
        bin_span& b = spans[static_cast<std::size_t>(k)];
        b.rows = s.getColumn(2).getInt64();
        b.present = b.rows > 0;
        b.first = s.getColumn(0).getInt64();
        b.last = s.getColumn(1).getInt64();
        // The narrowest bin sets the width, and at least 1 is used so that a bin with equal start
        // and end cannot make it zero.
        b.width = std::max<std::int64_t>(1, s.getColumn(3).getInt64());
    }
    if (!spans[0].present || !spans[1].present) {
        out.null();
        return;
    }
    const bin_grid grid = grid_of(spans, 0);
    struct difference {
        bin_cell base, other;
        double size() const { return std::abs(other.packets - base.packets); }
    };
    std::vector<difference> top;
    auto offer = [&top](const difference& d) {
        // Only packets decide: bins that agree in packets but not in bytes are left out.
        if (d.size() <= 0) {
            return;
        }
        top.push_back(d);
        // The new entry was added last and the sort is stable, so on a tie it stays behind the
        // earlier ones: an eleventh bin as large as the tenth is the one dropped.
        std::stable_sort(top.begin(), top.end(), [](const difference& a, const difference& b) {
            return a.size() > b.size();
        });
        if (top.size() > kShownBins) {
            top.pop_back();
        }
    };
    grouped_reader a(db, "base", grid.origins[0], grid.group);
    grouped_reader b(db, "main", grid.origins[1], grid.group);
    std::optional<bin_cell> x = a.next(), y = b.next();
    // Merges two ordered streams, advancing the one with the lower group, or both when they agree;
    // a side without bins keeps zeros. Groups 1 and 3 in the base against 1 and 2 give 1 with
    // both, 2 with the base at zero, 3 with the other at zero.
    while (x || y) {
        difference d;
        if (x && (!y || x->group < y->group)) {
            d.base = *x;
            d.other.group = x->group;
            x = a.next();
        } else if (y && (!x || y->group < x->group)) {
            d.other = *y;
            // The start time below is taken from the base cell, so that cell needs the group even
            // when the base has no bins in it.
            d.base.group = y->group;
            y = b.next();
        } else {
            d.base = *x;
            d.other = *y;
            x = a.next();
            y = b.next();
        }
        offer(d);
    }
    out.begin_object().key("width").integer(grid.group).key("clock").boolean(grid.clock);
    out.key("baseWidth").integer(spans[0].width).key("otherWidth").integer(spans[1].width);
    out.key("rows").begin_array();
    auto cell = [&out](const bin_cell& c) {
        out.begin_object().key("packets").number(c.packets).key("bytes").number(c.bytes);
        out.key("synPackets").number(c.syns).key("flowsStarted").number(c.flows).end_object();
    };
    for (const difference& d : top) {
        // Clock time, or the time since each capture's first bin.
        const std::int64_t start = d.base.group * grid.group;
        // Group 5 at width 60 runs from 300 to 360; with clock set and a first origin of 1000,
        // from 1300 to 1360.
        out.begin_object().key("start").integer(start + (grid.clock ? grid.origins[0] : 0));
        out.key("end").integer(start + grid.group + (grid.clock ? grid.origins[0] : 0));
        out.key("base");
        cell(d.base);
        out.key("other");
        cell(d.other);
        out.end_object();
    }
    out.end_array().end_object();
}

}  // namespace

std::string differences(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    // The opened database is main and the first one becomes base; the helpers called below rely on
    // these two names. The path is bound, so quotes in it need no escaping.
    SQLite::Statement attach(*db, "ATTACH DATABASE ? AS base");
    attach.bind(1, absolute_path(s.paths[0]));
    attach.exec();
    value_writer values(s.cut);
    // Counts how many of the quoted column names the table has; a missing table gives 0.
    auto has = [&db](const char* schema_name, const char* table, const char* columns) {
        SQLite::Statement q(*db, std::string("SELECT count(*) FROM pragma_table_info('") + table +
                                     "', '" + schema_name + "') WHERE name IN (" + columns + ")");
        q.executeStep();
        return q.getColumn(0).getInt();
    };
    const char* host_columns =
        "'ipAddress','pktsSent','pktsReceived','bytesSent','bytesReceived','peers','dstPorts',"
        "'flowsInitiated','flowsAccepted'";
    // Nine is the number of names in host_columns. Both databases must have them all, because the
    // same table is read from each and bytes must not be set against KiB.
    const bool wire =
        has("main", "hosts", host_columns) == 9 && has("base", "hosts", host_columns) == 9;
    json::writer out;
    out.begin_object().key("db").integer(static_cast<std::int64_t>(k));
    out.key("hostsFrom").string(wire ? "hosts" : "ip_statistics").key("newHosts");
    // Each helper writes exactly one JSON value, so its key has to be written just before the
    // call.
    absent_hosts(out, *db, "main", "base", wire, values);
    out.key("goneHosts");
    absent_hosts(out, *db, "base", "main", wire, values);
    out.key("changedHosts");
    changed_hosts(out, *db, wire, values);
    out.key("flows").begin_object();
    for (const char* name : {"base", "main"}) {
        out.key(std::string_view(name) == "main" ? "other" : "base");
        // null means that no flows table with a flowId was found, 0 that the table is empty.
        if (has(name, "flows", "'flowId'") == 1) {
            out.integer(
                db->execAndGet(std::string("SELECT count(*) FROM ") + name + ".flows").getInt64());
        } else {
            out.null();
        }
    }
    // A port counts once however many rows hold it: 443 in three incoming rows of main and none of
    // base adds 1.
    out.end_object()
        .key("newDstPorts")
        .integer(db->execAndGet(
                       "SELECT count(DISTINCT portNumber) FROM main.ip_ports WHERE portDirection = "
                       "'in' AND portNumber NOT IN (SELECT portNumber FROM base.ip_ports WHERE "
                       "portDirection = 'in')")
                     .getInt64());
    out.key("span").begin_object().key("base");
    span(out, *db, "base", values);
    out.key("other");
    span(out, *db, "main", values);
    out.end_object().key("bins");
    bin_differences(out, *db);
    out.end_object();
    return out.take();
}

std::string apart(const page_sources& s, std::size_t k, const figure_set& first,
                  const figure_set& compared) {
    // Opens no database, since both figure sets were read beforehand. Texts cut here go to the
    // shared counter, so a caller has to read the count after this call.
    value_writer values(s.cut);
    json::writer out;
    out.begin_object().key("db").integer(static_cast<std::int64_t>(k)).key("rows").begin_array();
    for (const apart_row& row : set_apart(first, compared)) {
        write_apart_row(out, row, values);
    }
    out.end_array().end_object();
    return out.take();
}

}  // namespace sections
}  // namespace report
