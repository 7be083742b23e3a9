// The hosts of a page: the busiest by bytes on the wire, the long-standing top talkers of
// ip_statistics, and what a compared database holds that the first does not.
#include <algorithm>
#include <map>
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
    // Without these columns the section is a plain null, decided before any query names them.
    if (!has_columns(*db, "hosts",
                     {"ipAddress", "pktsSent", "pktsReceived", "bytesSent", "bytesReceived"})) {
        return out.null().take();
    }
    // The count covers the whole table, while the rows below stop at kTopN.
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
        values.row(out, q);
    }
    out.end_array().end_object();
    return out.take();
}

namespace {

// The figures of the top talkers, columns of ip_statistics.
constexpr const char* kFigures[kTalkerFigures][3] = {
    {"pktsSent", "Top senders by packets", "packets"},
    {"pktsReceived", "Top receivers by packets", "packets"},
    {"kbytesSent", "Top senders by kilobytes", "KiB"},
    {"kbytesReceived", "Top receivers by kilobytes", "KiB"},
};

// The kTopN addresses with the largest figure above 0, the smaller address first on a tie,
// as ORDER BY figure DESC, ipAddress LIMIT kTopN would give them.
class top_addresses {
  public:
    void offer(double value, const std::string& ip) {
        // Written as a negation so that NaN is turned away too, since it would break the ordering
        // the heap needs. A NULL figure reads as 0 and is dropped here as well.
        if (!(value > 0)) {
            return;
        }
        if (heap_.size() == static_cast<std::size_t>(kTopN) && !better(value, ip, heap_.front())) {
            return;
        }
        // The heap may hold kTopN + 1 entries for a moment; pop_heap then moves the worst to the
        // back, where pop_back removes it.
        heap_.emplace_back(value, ip);
        std::push_heap(heap_.begin(), heap_.end(), worse_first);
        if (heap_.size() > static_cast<std::size_t>(kTopN)) {
            std::pop_heap(heap_.begin(), heap_.end(), worse_first);
            heap_.pop_back();
        }
    }
    // The entries are in heap order, not ranked; talkers() puts them into a set, so their order
    // does not matter there.
    const std::vector<std::pair<double, std::string>>& entries() const { return heap_; }

  private:
    static bool better(double value, const std::string& ip,
                       const std::pair<double, std::string>& than) {
        return value != than.first ? value > than.first : ip < than.second;
    }
    // The heap's front is the worst kept.
    static bool worse_first(const std::pair<double, std::string>& a,
                            const std::pair<double, std::string>& b) {
        // The standard heap functions put the greatest element in front. With "better" standing in
        // for "less than", the greatest is the worst entry, the one to drop next.
        return better(a.first, a.second, b);
    }
    std::vector<std::pair<double, std::string>> heap_;
};

}  // namespace

// Works in two passes: the first collects candidates, the second looks each one up in every
// database, since an address that leads in one may rank low in another. An address is ranked by
// its largest figure in any database. Whatever beats it in the database of that figure also beats
// it overall, so an overall leader cannot be missing from the candidates.
std::string talkers(const page_sources& s) {
    value_writer values(s.cut);
    // The overall top N of a figure are among the union of every database's own top N,
    // found for all four figures in one scan of each database.
    std::set<std::string> candidates[kTalkerFigures];
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        // The heaps start afresh for each database; sharing them would let a large database push
        // out addresses before the second pass.
        top_addresses top[kTalkerFigures];
        SQLite::Statement scan(*db,
                               "SELECT ipAddress, pktsSent, pktsReceived, kbytesSent, "
                               "kbytesReceived FROM ip_statistics");
        while (scan.executeStep()) {
            const std::string ip = scan.getColumn(0).getString();
            for (int f = 0; f < kTalkerFigures; ++f) {
                // The figures are selected in the order of kFigures, after the address, hence f +
                // 1.
                top[f].offer(scan.getColumn(f + 1).getDouble(), ip);
            }
        }
        for (int f = 0; f < kTalkerFigures; ++f) {
            for (const auto& [value, ip] : top[f].entries()) {
                candidates[f].insert(ip);
            }
        }
    }
    // What the second pass gathers for one address: rank[f] is its largest value of figure f, and
    // v[f][k] the ready JSON of that figure in database k.
    struct host {
        double rank[kTalkerFigures] = {};
        json::writer cls, mac;
        std::vector<json::writer> v[kTalkerFigures];
        bool seen = false;
    };
    std::map<std::string, host> hosts;
    for (int f = 0; f < kTalkerFigures; ++f) {
        for (const auto& ip : candidates[f]) {
            // Naming the key is enough to create the entry; an address that is a candidate for
            // several figures shares one.
            hosts[ip];
        }
    }
    for (auto& [ip, h] : hosts) {
        for (auto& v : h.v) {
            // The second pass writes to v[k] by index, so the slots must exist before it starts.
            v.resize(s.size());
        }
    }
    // Databases form the outer loop, so that each is opened once in this pass and one prepared
    // statement serves all its addresses.
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement one(*db,
                              "SELECT pktsSent, pktsReceived, kbytesSent, kbytesReceived, "
                              "ipClass, (SELECT macAddress FROM ip_mac m WHERE m.ipAddress = "
                              "s.ipAddress) FROM ip_statistics s WHERE ipAddress = ?");
        for (auto& [ip, h] : hosts) {
            one.reset();
            one.bind(1, ip);
            if (!one.executeStep()) {
                // An address this database does not hold still fills its slot, which keeps the
                // positions in "v" in line with the databases; its rank is left alone.
                for (auto& v : h.v) {
                    v[k].null();
                }
                continue;
            }
            for (int f = 0; f < kTalkerFigures; ++f) {
                values.put(h.v[f][k], one.getColumn(f));
                // The maximum, not the sum: 40 in one database and 90 in another rank as 90.
                h.rank[f] = std::max(h.rank[f], one.getColumn(f).getDouble());
            }
            // Class and MAC as the first database holding the address has them.
            if (!h.seen) {
                h.seen = true;
                values.put(h.cls, one.getColumn(4));
                values.put(h.mac, one.getColumn(5));
            }
        }
    }
    json::writer out;
    out.begin_array();
    for (int f = 0; f < kTalkerFigures; ++f) {
        std::vector<std::pair<const std::string*, host*>> rows;
        for (const auto& ip : candidates[f]) {
            // The keys and hosts are pointed to, not copied. Both containers already hold these
            // elements and keep them in place, so sorting moves pointers only.
            rows.emplace_back(&ip, &hosts[ip]);
        }
        // This must stay the same order as top_addresses::better, or the cut below could want
        // addresses the first pass never kept.
        std::sort(rows.begin(), rows.end(), [f](const auto& a, const auto& b) {
            return a.second->rank[f] != b.second->rank[f] ? a.second->rank[f] > b.second->rank[f]
                                                          : *a.first < *b.first;
        });
        // The union can hold up to kTopN addresses per database.
        if (rows.size() > static_cast<std::size_t>(kTopN)) {
            rows.resize(kTopN);
        }
        const auto& figure = kFigures[f];
        out.begin_object().key("key").string(figure[0]).key("title").string(figure[1]);
        out.key("unit").string(figure[2]).key("rows").begin_array();
        for (const auto& [ip, h] : rows) {
            out.begin_object().key("ip");
            values.text(out, *ip);
            // These fragments are already JSON text, so raw() splices them in; writing them as
            // strings would quote them again.
            out.key("cls").raw(h->cls.text()).key("mac").raw(h->mac.text());
            out.key("v").begin_array();
            for (const auto& v : h->v[f]) {
                out.raw(v.text());
            }
            out.end_array().end_object();
        }
        out.end_array().end_object();
    }
    out.end_array();
    return out.take();
}

// Reports what database k holds that the first of the page does not: addresses first, then the
// values of the distributions.
std::string only_in(const page_sources& s, std::size_t k) {
    // The two databases on one connection, the compared one as main.
    auto db = s.open(k);
    // The path is bound rather than joined into the SQL, so a quote in it cannot end the string.
    SQLite::Statement attach(*db, "ATTACH DATABASE ? AS base");
    attach.bind(1, absolute_path(s.paths[0]));
    attach.exec();
    value_writer values(s.cut);
    json::writer out;
    out.begin_object().key("db").integer(static_cast<std::int64_t>(k)).key("addresses");
    // The count and the rows share this tail, so both speak of the same addresses. Its leading
    // space separates it from the select list it is appended to.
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
        values.row(out, top);
    }
    out.end_array().end_object();
    out.key("values").begin_array();
    for (const auto& d : distributions()) {
        const std::string_view key = d.key;
        // The query below filters on no direction, so ports-in alone stands for the ports.
        if (key == "protocols" || key == "ports-out") {
            continue;
        }
        // Ports are compared whatever their direction.
        const bool ports = key == "ports-in";
        // Table and column names cannot be bound as parameters, so they are joined in from
        // distributions(). total() adds in floating point and gives 0.0 where sum() would give
        // NULL.
        SQLite::Statement q(*db, std::string("SELECT ") + d.value + ", total(" + d.count +
                                     ") AS n FROM main." + d.table + " WHERE " + d.value +
                                     " NOT IN (SELECT " + d.value + " FROM base." + d.table +
                                     ") GROUP BY " + d.value + " ORDER BY n DESC, " + d.value);
        out.begin_object().key("key").string(ports ? "ports" : d.key);
        out.key("title").string(ports ? "Port" : d.title).key("rows").begin_array();
        long long count = 0;
        while (q.executeStep()) {
            // Only the first kTopN values are written, but the loop runs on to count them all:
            // with kTopN + 5 new values the count says kTopN + 5.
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
