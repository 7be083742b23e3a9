// The hosts of a page: the busiest by bytes on the wire, the long-standing top talkers of
// ip_statistics, and what a compared database holds that the first does not.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {
namespace sections {

std::string hosts(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    value_writer values(s.cut);
    json::writer out;
    if (!has_columns(*db, "hosts",
                     {"ipAddress", "pktsSent", "pktsReceived", "bytesSent", "bytesReceived"})) {
        return out.null().take();
    }
    out.begin_object().key("count").integer(
        db->execAndGet("SELECT count(*) FROM hosts").getInt64());
    // SQLite keeps only the top rows while it scans for ORDER BY ... LIMIT.
    SQLite::Statement q(*db,
                        "SELECT *, bytesSent + bytesReceived AS bytes, pktsSent + "
                        "pktsReceived AS packets FROM hosts ORDER BY bytes DESC, ipAddress "
                        "LIMIT " +
                            std::to_string(kTopN));
    out.key("rows").begin_array();
    while (q.executeStep()) {
        out.begin_object();
        for (int c = 0; c < q.getColumnCount(); ++c) {
            out.key(q.getColumnName(c));
            values.put(out, q.getColumn(c));
        }
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

std::string talkers(const page_sources& s, int f) {
    static const char* const kFigures[kTalkerFigures][3] = {
        {"pktsSent", "Top senders by packets", "packets"},
        {"pktsReceived", "Top receivers by packets", "packets"},
        {"kbytesSent", "Top senders by kilobytes", "KiB"},
        {"kbytesReceived", "Top receivers by kilobytes", "KiB"},
    };
    const auto& figure = kFigures[f];
    const std::string col = figure[0];
    value_writer values(s.cut);
    // The overall top N are among the union of every database's own top N.
    std::set<std::string> candidates;
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement top(*db, "SELECT ipAddress FROM ip_statistics WHERE " + col +
                                       " > 0 ORDER BY " + col + " DESC, ipAddress LIMIT " +
                                       std::to_string(kTopN));
        while (top.executeStep()) {
            candidates.insert(top.getColumn(0).getString());
        }
    }
    struct host {
        const std::string* ip;
        double rank = 0;
        json::writer cls, mac;
        std::vector<json::writer> v;
    };
    std::vector<host> rows;
    for (const auto& ip : candidates) {
        rows.push_back({&ip, 0, {}, {}, std::vector<json::writer>(s.size())});
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement one(*db, "SELECT " + col +
                                       ", ipClass, (SELECT macAddress FROM ip_mac m WHERE "
                                       "m.ipAddress = s.ipAddress) FROM ip_statistics s WHERE "
                                       "ipAddress = ?");
        for (host& h : rows) {
            one.reset();
            one.bind(1, *h.ip);
            if (!one.executeStep()) {
                h.v[k].null();
                continue;
            }
            values.put(h.v[k], one.getColumn(0));
            h.rank = std::max(h.rank, one.getColumn(0).getDouble());
            // Class and MAC as the first database holding the address has them.
            if (h.cls.text().empty()) {
                values.put(h.cls, one.getColumn(1));
                values.put(h.mac, one.getColumn(2));
            }
        }
    }
    std::sort(rows.begin(), rows.end(), [](const host& a, const host& b) {
        return a.rank != b.rank ? a.rank > b.rank : *a.ip < *b.ip;
    });
    if (rows.size() > static_cast<std::size_t>(kTopN)) {
        rows.resize(kTopN);
    }
    json::writer out;
    out.begin_object().key("key").string(col).key("title").string(figure[1]);
    out.key("unit").string(figure[2]).key("rows").begin_array();
    for (const host& h : rows) {
        out.begin_object().key("ip");
        values.text(out, *h.ip);
        out.key("cls").raw(h.cls.text()).key("mac").raw(h.mac.text());
        out.key("v").begin_array();
        for (const auto& v : h.v) {
            out.raw(v.text());
        }
        out.end_array().end_object();
    }
    out.end_array().end_object();
    return out.take();
}

std::string only_in(const page_sources& s, std::size_t k) {
    // The two databases on one connection, the compared one as main.
    auto db = s.open(k);
    SQLite::Statement attach(*db, "ATTACH DATABASE ? AS base");
    attach.bind(1, absolute_path(s.paths[0]));
    attach.exec();
    value_writer values(s.cut);
    json::writer out;
    out.begin_object().key("db").integer(static_cast<std::int64_t>(k)).key("addresses");
    const std::string absent =
        " FROM main.ip_statistics o WHERE NOT EXISTS (SELECT 1 FROM base.ip_statistics "
        "m WHERE m.ipAddress = o.ipAddress)";
    out.begin_object().key("count").integer(db->execAndGet("SELECT count(*)" + absent).getInt64());
    SQLite::Statement top(*db,
                          "SELECT o.ipAddress, o.ipClass, (SELECT macAddress FROM main.ip_mac x "
                          "WHERE x.ipAddress = o.ipAddress) AS macAddress, o.pktsSent, "
                          "o.pktsReceived, o.kbytesSent, o.kbytesReceived" +
                              absent +
                              " ORDER BY o.pktsSent + o.pktsReceived DESC, o.ipAddress LIMIT " +
                              std::to_string(kTopN));
    out.key("rows").begin_array();
    while (top.executeStep()) {
        out.begin_object();
        for (int c = 0; c < top.getColumnCount(); ++c) {
            out.key(top.getColumnName(c));
            values.put(out, top.getColumn(c));
        }
        out.end_object();
    }
    out.end_array().end_object();
    out.key("values").begin_array();
    for (const auto& d : distributions()) {
        const std::string_view key = d.key;
        if (key == "protocols" || key == "ports-out") {
            continue;
        }
        // Ports are compared whatever their direction.
        const bool ports = key == "ports-in";
        SQLite::Statement q(*db, std::string("SELECT ") + d.value + ", total(" + d.count +
                                     ") AS n FROM main." + d.table + " WHERE " + d.value +
                                     " NOT IN (SELECT " + d.value + " FROM base." + d.table +
                                     ") GROUP BY " + d.value + " ORDER BY n DESC, " + d.value);
        out.begin_object().key("key").string(ports ? "ports" : d.key);
        out.key("title").string(ports ? "Port" : d.title).key("rows").begin_array();
        long long count = 0;
        while (q.executeStep()) {
            if (count < kTopN) {
                out.begin_object().key("value");
                values.put(out, q.getColumn(0));
                out.key("count");
                values.put(out, q.getColumn(1));
                out.end_object();
            }
            ++count;
        }
        out.end_array().key("count").integer(count).end_object();
    }
    out.end_array().end_object();
    return out.take();
}

}  // namespace sections
}  // namespace report
