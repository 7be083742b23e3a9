#include "report/report.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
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
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/output_file.h"
#include "common/output_path.h"
#include "export/schema.h"
#include "export/statistics_db.h"
#include "report/json_writer.h"
#include "report/report_assets.h"

namespace report {

namespace {

constexpr int kTopN = 20;
// Caps on what a crafted database can make the page carry.
constexpr int kMaxIntervals = 1000;
constexpr int kMaxBins = 1000;
constexpr std::size_t kMaxText = 256;

// The value distributions of the mixes and of what appears only in the others. Table and
// column names are the program's own, never outside text.
struct distribution {
    const char* key;
    const char* title;
    const char* table;
    const char* value;
    const char* count;
    const char* filter;   // an SQL condition on the table, or ""
    const char* counted;  // what the total counts
};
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

// The interval series on the page: every column of interval_statistics after the time of
// its last packet, which is the series' time axis.
const std::vector<const char*>& interval_series() {
    static const std::vector<const char*> series = [] {
        std::vector<const char*> names;
        const auto& columns = schema::interval_statistics().columns();
        for (auto c = columns.begin() + 1; c != columns.end(); ++c) names.push_back(c->name);
        return names;
    }();
    return series;
}

// --- Reading ----------------------------------------------------------------------------

// Names every table and column of the schema that `db`'s main schema lacks.
std::vector<std::string> missing_schema(SQLite::Database& db) {
    std::vector<std::string> missing;
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    // The tables and columns pcapstats writes.
    for (const schema::table* t : schema::statistics_tables()) {
        columns.reset();
        columns.bind(1, t->name());
        std::vector<std::string> present;
        while (columns.executeStep()) {
            present.push_back(columns.getColumn(0).getString());
        }
        if (present.empty()) {
            missing.push_back(std::string("table ") + t->name());
            continue;
        }
        for (const schema::column& c : t->columns()) {
            if (std::find(present.begin(), present.end(), c.name) == present.end()) {
                missing.push_back(std::string("column ") + t->name() + "." + c.name);
            }
        }
    }
    return missing;
}

// The one line for a database that cannot be read. A killed export leaves a hot journal
// that only a read-write open rolls back; a read-only connection can only fail on it.
std::string read_failure(const std::string& path, const SQLite::Exception& e) {
    if (e.getExtendedErrorCode() == SQLITE_READONLY_ROLLBACK) {
        return path + ": a write to it was cut short (its journal " + path +
               "-journal is still there) and a report, which only reads, cannot roll it back: "
               "open it read-write once, for example sqlite3 " +
               path + " 'PRAGMA quick_check', or write it anew with pcapstats";
    }
    return path + ": cannot read the database: " + e.what();
}

// Opens and checks one database on a connection of its own, so that the error names it.
void check_database(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error(path + ": no such file");
    }
    if (!is_sqlite_database(path)) {
        throw std::runtime_error(path + ": not an SQLite database");
    }
    std::vector<std::string> missing;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        missing = missing_schema(db);
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(read_failure(path, e));
    }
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
    return std::filesystem::absolute(path).lexically_normal().string();
}

// The texts the page carries cut short, counted once however often they appear.
class cut_texts {
  public:
    void note(std::string_view text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_.insert(std::hash<std::string_view>()(text));
    }
    std::int64_t count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::int64_t>(seen_.size());
    }

  private:
    std::mutex mutex_;
    std::unordered_set<std::size_t> seen_;
};

// A distribution: its counts by value text, and their sum.
struct shares {
    std::map<std::string, double> counts;
    double total = 0;
    void add(const std::map<std::string, double>& more) {
        for (const auto& [value, count] : more) {
            counts[value] += count;
            total += count;
        }
    }
};
// A database's distributions by dimension: the value mixes by their keys, "sizes" and
// "rates" of the hosts, and "flow-sizes" where it has flows.
struct dimensions {
    std::map<std::string, shares> by_key;
    bool flows = false;
};

// Each database is read on connections of its own: SQLite attaches at most ten databases to
// one, and a compared database may be any number.
class page_data {
  public:
    page_data(const std::vector<std::string>& paths, const std::vector<std::string>& names,
              cut_texts& cut)
        : paths_(paths), names_(names), cut_texts_(cut) {}

    std::string take() { return out_.take(); }

    void database(std::size_t k) {
        auto db = open(k);
        out_.begin_object().key("name").string(names_[k]).key("summary").begin_object();
        SQLite::Statement file(*db,
                               "SELECT packetCount, CAST(captureDuration AS REAL), "
                               "timestampFirstPacket, timestampLastPacket, avgPacketRate, "
                               "avgPacketSize, avgPacketsSentPerHost, avgBandwidthIn, "
                               "avgBandwidthOut FROM file_statistics LIMIT 1");
        static const char* const kFileKeys[] = {"packets", "duration", "first", "last", "rate",
                                                "size",    "perHost",  "bwIn",  "bwOut"};
        const bool has_row = file.executeStep();
        for (int c = 0; c < static_cast<int>(std::size(kFileKeys)); ++c) {
            out_.key(kFileKeys[c]);
            if (has_row) {
                put(file.getColumn(c));
            } else {
                out_.null();
            }
        }
        SQLite::Statement hosts(
            *db, "SELECT count(*), total(pktsSent), total(kbytesSent) FROM ip_statistics");
        hosts.executeStep();
        field("hosts", hosts.getColumn(0));
        field("ipPackets", hosts.getColumn(1));
        field("ipKBytes", hosts.getColumn(2));
        SQLite::Statement convs(*db, "SELECT count(*) FROM conv_statistics");
        convs.executeStep();
        field("conversations", convs.getColumn(0));
        out_.end_object();
        intervals(*db);
        out_.end_object();
    }

    // The series column by column: {"t":[...], "pktsCount":[...], ...}, the first
    // kMaxIntervals only: a crafted database may hold any number.
    void intervals(SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT count(*) FROM interval_statistics");
        count.executeStep();
        out_.key("intervalRows");
        put(count.getColumn(0));
        std::string sql = "SELECT CAST(lastPktTimestamp AS INTEGER) AS t";
        for (const char* c : interval_series()) {
            sql += std::string(", ") + c;
        }
        sql += " FROM interval_statistics ORDER BY t LIMIT " + std::to_string(kMaxIntervals);
        SQLite::Statement q(db, sql);
        std::vector<json::writer> columns(interval_series().size() + 1);
        for (auto& column : columns) {
            column.begin_array();
        }
        while (q.executeStep()) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                put(columns[c], q.getColumn(static_cast<int>(c)));
            }
        }
        out_.key("intervals").begin_object().key("t").raw(columns[0].end_array().text());
        for (std::size_t c = 0; c < interval_series().size(); ++c) {
            out_.key(interval_series()[c]).raw(columns[c + 1].end_array().text());
        }
        out_.end_object();
    }

    // The busiest hosts of all databases for each figure, ranked by the largest value any
    // database has, with every database's value.
    static constexpr int kTalkerFigures = 4;
    void talkers(int f) {
        static const char* const kFigures[kTalkerFigures][3] = {
            {"pktsSent", "Top senders by packets", "packets"},
            {"pktsReceived", "Top receivers by packets", "packets"},
            {"kbytesSent", "Top senders by kilobytes", "KiB"},
            {"kbytesReceived", "Top receivers by kilobytes", "KiB"},
        };
        const auto& figure = kFigures[f];
        const std::string col = figure[0];
        // The overall top N are among the union of every database's own top N.
        std::set<std::string> candidates;
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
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
        std::vector<host> hosts;
        for (const auto& ip : candidates) {
            hosts.push_back({&ip, 0, {}, {}, std::vector<json::writer>(paths_.size())});
        }
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
            SQLite::Statement one(*db, "SELECT " + col +
                                           ", ipClass, (SELECT macAddress FROM ip_mac m WHERE "
                                           "m.ipAddress = s.ipAddress) FROM ip_statistics s WHERE "
                                           "ipAddress = ?");
            for (host& h : hosts) {
                one.reset();
                one.bind(1, *h.ip);
                if (!one.executeStep()) {
                    h.v[k].null();
                    continue;
                }
                put(h.v[k], one.getColumn(0));
                h.rank = std::max(h.rank, one.getColumn(0).getDouble());
                // Class and MAC as the first database holding the address has them.
                if (h.cls.text().empty()) {
                    put(h.cls, one.getColumn(1));
                    put(h.mac, one.getColumn(2));
                }
            }
        }
        std::sort(hosts.begin(), hosts.end(), [](const host& a, const host& b) {
            return a.rank != b.rank ? a.rank > b.rank : *a.ip < *b.ip;
        });
        if (hosts.size() > static_cast<std::size_t>(kTopN)) {
            hosts.resize(kTopN);
        }
        out_.begin_object().key("key").string(col).key("title").string(figure[1]);
        out_.key("unit").string(figure[2]).key("rows").begin_array();
        for (const host& h : hosts) {
            out_.begin_object().key("ip");
            text(*h.ip);
            out_.key("cls").raw(h.cls.text()).key("mac").raw(h.mac.text());
            out_.key("v").begin_array();
            for (const auto& v : h.v) {
                out_.raw(v.text());
            }
            out_.end_array().end_object();
        }
        out_.end_array().end_object();
    }

    // Each mix: the values ranked by their summed share over the databases, the top ones
    // listed, the rest as "other", and each database's total.
    void mix(std::size_t index) {
        const distribution& d = distributions()[index];
        const bool protocols = std::string_view(d.key) == "protocols";
        std::map<std::string, std::vector<double>> counts;  // value text -> per database
        std::vector<double> totals(paths_.size(), 0.0);
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
            for (const auto& [value, count] : value_counts(*db, d)) {
                auto& per_db = counts[value];
                per_db.resize(paths_.size(), 0.0);
                per_db[k] += count;
                // A packet counts once at the network layer and once at its transport.
                if (!protocols || value == "IPv4" || value == "IPv6") {
                    totals[k] += count;
                }
            }
        }
        std::vector<std::pair<double, const std::string*>> ranked;
        for (const auto& [value, per_db] : counts) {
            double share = 0;
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                share += totals[k] > 0 ? per_db[k] / totals[k] : 0;
            }
            ranked.emplace_back(share, &value);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        });
        if (ranked.size() > static_cast<std::size_t>(kTopN)) {
            ranked.resize(kTopN);
        }
        std::vector<double> other = totals;
        out_.begin_object().key("key").string(d.key).key("title").string(d.title);
        out_.key("counted").string(d.counted);
        out_.key("values").integer(static_cast<std::int64_t>(counts.size()));
        out_.key("rows").begin_array();
        for (const auto& [share, value] : ranked) {
            out_.begin_object().key("label");
            text(*value);
            out_.key("v").begin_array();
            const auto& per_db = counts[*value];
            for (std::size_t k = 0; k < paths_.size(); ++k) {
                out_.number(per_db[k]);
                if (!protocols) {
                    other[k] -= per_db[k];
                }
            }
            out_.end_array().end_object();
        }
        out_.end_array().key("other").begin_array();
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            out_.number(protocols ? 0.0 : std::max(0.0, other[k]));
        }
        out_.end_array().key("total").begin_array();
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            out_.number(totals[k]);
        }
        out_.end_array().end_object();
    }

    // The TCP conversations with the most segments in any database, with every database's
    // figures of each.
    void conversations() {
        using key = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;
        std::set<key> candidates;
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
            SQLite::Statement top(*db,
                                  "SELECT ipAddressA, portA, ipAddressB, portB FROM "
                                  "conv_statistics ORDER BY pktsCount DESC, ipAddressA, portA, "
                                  "ipAddressB, portB LIMIT " +
                                      std::to_string(kTopN));
            while (top.executeStep()) {
                candidates.emplace(top.getColumn(0).getString(), top.getColumn(1).getInt64(),
                                   top.getColumn(2).getString(), top.getColumn(3).getInt64());
            }
        }
        struct conversation {
            const key* id;
            std::int64_t rank = 0;
            std::vector<json::writer> d;  // per database
        };
        std::vector<conversation> rows;
        for (const auto& id : candidates) {
            rows.push_back({&id, 0, std::vector<json::writer>(paths_.size())});
        }
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
            SQLite::Statement one(
                *db,
                "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM "
                "conv_statistics WHERE ipAddressA = ? AND portA = ? AND ipAddressB = ? AND "
                "portB = ?");
            for (conversation& c : rows) {
                one.reset();
                one.bind(1, std::get<0>(*c.id));
                one.bind(2, std::get<1>(*c.id));
                one.bind(3, std::get<2>(*c.id));
                one.bind(4, std::get<3>(*c.id));
                if (one.executeStep()) {
                    c.rank = std::max(c.rank, one.getColumn(0).getInt64());
                    delays(c.d[k], one, 0);
                } else {
                    c.d[k].null();
                }
            }
        }
        std::sort(rows.begin(), rows.end(), [](const conversation& a, const conversation& b) {
            return a.rank != b.rank ? a.rank > b.rank : *a.id < *b.id;
        });
        if (rows.size() > static_cast<std::size_t>(kTopN)) {
            rows.resize(kTopN);
        }
        out_.begin_array();
        for (const conversation& c : rows) {
            out_.begin_object().key("a");
            text(std::get<0>(*c.id));
            out_.key("pa").integer(std::get<1>(*c.id)).key("b");
            text(std::get<2>(*c.id));
            out_.key("pb").integer(std::get<3>(*c.id));
            // Per database: [packets, mean, variance, min, max] or null.
            out_.key("d").begin_array();
            for (const auto& d : c.d) {
                out_.raw(d.text());
            }
            out_.end_array().end_object();
        }
        out_.end_array();
    }

    // Database k's distributions that set databases apart, read once however many
    // databases it is compared with.
    dimensions dimensions_of(std::size_t k) {
        auto db = open(k);
        dimensions d;
        for (const auto& dist : distributions()) {
            if (std::string_view(dist.key) != "ports-out") {
                d.by_key[dist.key].add(value_counts(*db, dist));
            }
        }
        host_classes(*db, d.by_key["sizes"], d.by_key["rates"]);
        const auto columns = columns_of(*db, "flows");
        d.flows = true;
        for (const char* c : {"pktsForward", "bytesForward", "pktsBackward", "bytesBackward"}) {
            d.flows = d.flows && columns.count(c);
        }
        if (d.flows) {
            d.by_key["flow-sizes"].add(flow_classes(*db));
        }
        return d;
    }

    // How database k's distributions differ from the first's: for each, the total
    // variation distance (half the summed absolute differences of the shares, 0 to 1) and
    // the values whose shares differ most either way.
    void apart(std::size_t k, const dimensions& first, const dimensions& compared) {
        static const char* const kDimensions[] = {"ttl",      "tos",       "mss",   "win",
                                                  "ports-in", "protocols", "sizes", "rates"};
        constexpr std::size_t kShown = 3;
        // Packet sizes from the flows where both databases have them: each direction's
        // average is nearer the single packets' sizes than each sender's.
        const bool flows = first.flows && compared.flows;
        out_.begin_object().key("db").integer(static_cast<std::int64_t>(k));
        out_.key("rows").begin_array();
        for (const std::string dimension : kDimensions) {
            const std::string key = dimension == "sizes" && flows ? "flow-sizes" : dimension;
            const shares& base = first.by_key.at(key);
            const shares& other = compared.by_key.at(key);
            out_.begin_object().key("key").string(dimension);
            if (dimension == "sizes") {
                out_.key("from").string(flows ? "flows" : "hosts");
            }
            out_.key("total").begin_array().number(base.total).number(other.total).end_array();
            if (base.total <= 0 || other.total <= 0) {
                out_.key("distance").null().end_object();
                continue;
            }
            // (share in the compared database minus share in the first, value, shares)
            std::vector<std::tuple<double, const std::string*, double, double>> differences;
            double distance = 0;
            auto add = [&](const std::string& value, double p, double q) {
                distance += std::abs(q - p);
                differences.emplace_back(q - p, &value, p, q);
            };
            for (const auto& [value, count] : base.counts) {
                const auto at = other.counts.find(value);
                add(value, count / base.total,
                    at == other.counts.end() ? 0.0 : at->second / other.total);
            }
            for (const auto& [value, count] : other.counts) {
                if (!base.counts.count(value)) {
                    add(value, 0.0, count / other.total);
                }
            }
            out_.key("distance").number(std::min(1.0, distance / 2));
            std::sort(differences.begin(), differences.end(), [](const auto& a, const auto& b) {
                return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b)
                                                        : *std::get<1>(a) < *std::get<1>(b);
            });
            auto list = [&](auto from, auto to, bool more) {
                std::size_t n = 0;
                for (auto it = from; it != to && n < kShown; ++it, ++n) {
                    if (more ? std::get<0>(*it) <= 0 : std::get<0>(*it) >= 0) {
                        break;
                    }
                    out_.begin_array();
                    text(*std::get<1>(*it));
                    out_.number(std::get<2>(*it)).number(std::get<3>(*it)).end_array();
                }
            };
            // Over-represented in the compared database, then in the first.
            out_.key("more").begin_array();
            list(differences.begin(), differences.end(), true);
            out_.end_array().key("less").begin_array();
            list(differences.rbegin(), differences.rend(), false);
            out_.end_array().end_object();
        }
        out_.end_array().end_object();
    }

    // The databases' time_bins, where they have them, on one grid: groups of G
    // microseconds, G a multiple of every database's bin width and large enough that the
    // page carries at most kMaxBins groups. Captures that overlap the first in time are
    // lined up by clock time, else each by the time since its first bin.
    void bins() {
        struct span {
            bool present = false;
            std::int64_t first = 0, last = 0, rows = 0, width = 0;
        };
        std::vector<span> spans(paths_.size());
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            auto db = open(k);
            const auto columns = columns_of(*db, "time_bins");
            bool complete = columns.count("binStart") && columns.count("binEnd");
            for (const bin_column& c : bin_columns()) {
                complete = complete && columns.count(c.name);
            }
            if (!complete) {
                continue;
            }
            SQLite::Statement q(*db,
                                "SELECT min(binStart), max(binEnd), count(*), min(binEnd - "
                                "binStart) FROM time_bins");
            q.executeStep();
            span& s = spans[k];
            s.rows = q.getColumn(2).getInt64();
            s.present = s.rows > 0;
            s.first = q.getColumn(0).getInt64();
            s.last = q.getColumn(1).getInt64();
            s.width = std::max<std::int64_t>(1, q.getColumn(3).getInt64());
        }
        const auto reference =
            std::find_if(spans.begin(), spans.end(), [](const span& s) { return s.present; });
        if (reference == spans.end()) {
            out_.null();
            return;
        }
        // The least common multiple of the widths; a crafted one that overflows falls
        // back to the largest width.
        constexpr std::int64_t kLargest = std::int64_t{1} << 52;
        std::int64_t group = 1;
        bool clock = true;
        double low = static_cast<double>(reference->first), high = low, longest = 0;
        for (const span& s : spans) {
            if (!s.present) {
                continue;
            }
            const std::int64_t g = std::lcm(group, s.width);
            group = g > 0 && g <= kLargest ? g : std::max(group, s.width);
            clock = clock && s.first < reference->last && reference->first < s.last;
            low = std::min(low, static_cast<double>(s.first));
            high = std::max(high, static_cast<double>(s.last));
            longest = std::max(longest, static_cast<double>(s.last) - static_cast<double>(s.first));
        }
        const double extent = clock ? high - low : longest;
        const double factor =
            std::max(1.0, std::ceil(extent / (static_cast<double>(group) * kMaxBins)));
        group = static_cast<std::int64_t>(
            std::min(static_cast<double>(kLargest), static_cast<double>(group) * factor));
        auto floor_div = [](std::int64_t a, std::int64_t b) {
            return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
        };
        const std::int64_t clock_origin = floor_div(static_cast<std::int64_t>(low), group) * group;

        out_.begin_object().key("group").integer(group).key("clock").boolean(clock);
        out_.key("dbs").begin_array();
        for (std::size_t k = 0; k < paths_.size(); ++k) {
            const span& s = spans[k];
            if (!s.present) {
                out_.null();
                continue;
            }
            const std::int64_t origin = clock ? clock_origin : s.first;
            out_.begin_object().key("rows").integer(s.rows).key("width").integer(s.width);
            out_.key("first").integer(s.first).key("last").integer(s.last);
            out_.key("origin").integer(origin);
            grouped_bins(k, origin, group, group / s.width > 1);
            out_.end_object();
        }
        out_.end_array().end_object();
    }

    // Each database's capture_info record, every column of it, or null.
    void capture_info(std::size_t k) {
        auto db = open(k);
        if (columns_of(*db, "capture_info").empty()) {
            out_.null();
            return;
        }
        SQLite::Statement q(*db, "SELECT * FROM capture_info LIMIT 1");
        if (!q.executeStep()) {
            out_.null();
            return;
        }
        out_.begin_object();
        for (int c = 0; c < q.getColumnCount(); ++c) {
            out_.key(q.getColumnName(c));
            put(q.getColumn(c));
        }
        out_.end_object();
    }

    // What database k holds and the first does not: addresses, and values of the TTL,
    // MSS, window, ToS and port distributions; counted, with the busiest listed.
    void only_in(std::size_t k) {
        // The two databases on one connection, the compared one as main.
        auto db = open(k);
        SQLite::Statement attach(*db, "ATTACH DATABASE ? AS base");
        attach.bind(1, absolute_path(paths_[0]));
        attach.exec();
        out_.begin_object().key("db").integer(static_cast<std::int64_t>(k)).key("addresses");
        {
            const std::string absent =
                " FROM main.ip_statistics o WHERE NOT EXISTS (SELECT 1 FROM base.ip_statistics "
                "m WHERE m.ipAddress = o.ipAddress)";
            SQLite::Statement count(*db, "SELECT count(*)" + absent);
            count.executeStep();
            out_.begin_object();
            field("count", count.getColumn(0));
            SQLite::Statement top(*db,
                                  "SELECT o.ipAddress, o.ipClass, (SELECT macAddress FROM "
                                  "main.ip_mac x WHERE x.ipAddress = o.ipAddress), o.pktsSent, "
                                  "o.pktsReceived, o.kbytesSent, o.kbytesReceived" +
                                      absent +
                                      " ORDER BY o.pktsSent + o.pktsReceived DESC, o.ipAddress "
                                      "LIMIT " +
                                      std::to_string(kTopN));
            out_.key("rows").begin_array();
            while (top.executeStep()) {
                out_.begin_array();
                for (int c = 0; c < 7; ++c) {
                    put(top.getColumn(c));
                }
                out_.end_array();
            }
            out_.end_array().end_object();
        }
        out_.key("values").begin_array();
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
            out_.begin_object().key("key").string(ports ? "ports" : d.key);
            out_.key("title").string(ports ? "Port" : d.title).key("rows").begin_array();
            long long values = 0;
            while (q.executeStep()) {
                if (values < kTopN) {
                    out_.begin_array();
                    put(q.getColumn(0));
                    put(q.getColumn(1));
                    out_.end_array();
                }
                ++values;
            }
            out_.end_array().key("count").integer(values).end_object();
        }
        out_.end_array().end_object();
    }

  private:
    // Database k alone, read only, on a connection of this part's own.
    std::unique_ptr<SQLite::Database> open(std::size_t k) {
        return std::make_unique<SQLite::Database>(
            statistics_db::openForReading(absolute_path(paths_[k])));
    }

    // The columns of time_bins on the page, and how a group of bins combines each: counts
    // add up, distinct addresses give the largest bin's, and entropies do not combine.
    enum class combine { sum, largest, none };
    struct bin_column {
        const char* name;
        combine how;
    };
    static const std::vector<bin_column>& bin_columns() {
        static const std::vector<bin_column> columns = {
            {"packets", combine::sum},         {"bytes", combine::sum},
            {"ipv4Packets", combine::sum},     {"ipv6Packets", combine::sum},
            {"tcpPackets", combine::sum},      {"udpPackets", combine::sum},
            {"icmpPackets", combine::sum},     {"synPackets", combine::sum},
            {"sources", combine::largest},     {"destinations", combine::largest},
            {"newSources", combine::sum},      {"newDestinations", combine::sum},
            {"srcEntropy", combine::none},     {"dstEntropy", combine::none},
            {"flowsStarted", combine::sum},    {"outOfOrder", combine::sum},
            {"cutRecords", combine::sum},      {"undecodedRecords", combine::sum},
            {"checksumCorrect", combine::sum}, {"checksumIncorrect", combine::sum},
        };
        return columns;
    }

    // The names of the columns of `table` in `db`; none when there is no such table.
    static std::set<std::string> columns_of(SQLite::Database& db, const char* table) {
        std::set<std::string> names;
        SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
        q.bind(1, table);
        while (q.executeStep()) {
            names.insert(q.getColumn(0).getString());
        }
        return names;
    }

    // Database k's bins in groups of `group` µs from `origin`, read in binStart order (the
    // table's key) and combined as they come: {"g":[group numbers], column:[...], ...}.
    void grouped_bins(std::size_t k, std::int64_t origin, std::int64_t group, bool grouped) {
        const auto& columns = bin_columns();
        std::string sql = "SELECT binStart";
        for (const bin_column& c : columns) {
            sql += std::string(", ") + c.name;
        }
        sql += " FROM time_bins ORDER BY binStart";
        auto db = open(k);
        SQLite::Statement q(*db, sql);
        std::vector<json::writer> series(columns.size() + 1);
        for (auto& s : series) {
            s.begin_array();
        }
        std::vector<double> value(columns.size());
        std::vector<bool> known(columns.size());
        std::int64_t current = 0;
        bool open_group = false;
        auto flush = [&] {
            series[0].integer(current);
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (known[c] && !(grouped && columns[c].how == combine::none)) {
                    series[c + 1].number(value[c]);
                } else {
                    series[c + 1].null();
                }
            }
        };
        while (q.executeStep()) {
            const std::int64_t start = q.getColumn(0).getInt64();
            // Differences of crafted values far apart are taken in doubles.
            const auto g = static_cast<std::int64_t>(
                std::floor((static_cast<double>(start) - static_cast<double>(origin)) / group));
            if (!open_group || g != current) {
                if (open_group) {
                    flush();
                }
                current = g;
                open_group = true;
                std::fill(value.begin(), value.end(), 0.0);
                std::fill(known.begin(), known.end(), false);
            }
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const SQLite::Column v = q.getColumn(static_cast<int>(c + 1));
                if (v.isNull()) {
                    continue;
                }
                const double x = v.getDouble();
                value[c] = !known[c]                            ? x
                           : columns[c].how == combine::largest ? std::max(value[c], x)
                                                                : value[c] + x;
                known[c] = true;
            }
        }
        if (open_group) {
            flush();
        }
        out_.key("g").raw(series[0].end_array().text());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            out_.key(columns[c].name).raw(series[c + 1].end_array().text());
        }
    }

    // The summed counts of distribution `d` in `db`, by value text.
    static std::map<std::string, double> value_counts(SQLite::Database& db, const distribution& d) {
        // Summed here rather than by GROUP BY: SQLite would sort the million rows of a
        // large database first, which takes several times as long.
        std::string sql = std::string("SELECT ") + d.value + ", " + d.count + " FROM " + d.table;
        if (*d.filter) {
            sql += std::string(" WHERE ") + d.filter;
        }
        std::unordered_map<long long, double> by_number;
        std::map<std::string, double> by_text;
        SQLite::Statement q(db, sql);
        while (q.executeStep()) {
            const SQLite::Column value = q.getColumn(0);
            const double count = q.getColumn(1).getDouble();
            if (value.isInteger()) {
                by_number[value.getInt64()] += count;
            } else {
                by_text[value.getString()] += count;
            }
        }
        for (const auto& [number, count] : by_number) {
            by_text[std::to_string(number)] += count;
        }
        return by_text;
    }

    static const char* size_class(double bytes) {
        static const double kSizes[] = {64, 128, 256, 512, 1024, 1518};
        static const char* const kLabels[] = {
            "up to 64 bytes",     "65 to 128 bytes",      "129 to 256 bytes", "257 to 512 bytes",
            "513 to 1,024 bytes", "1,025 to 1,518 bytes", "over 1,518 bytes"};
        return kLabels[std::lower_bound(std::begin(kSizes), std::end(kSizes), bytes) -
                       std::begin(kSizes)];
    }

    // The packets of `db`'s flows in classes of the average size of their direction of
    // the flow, weighted by those packets.
    static std::map<std::string, double> flow_classes(SQLite::Database& db) {
        std::map<std::string, double> classes;
        SQLite::Statement q(
            db, "SELECT pktsForward, bytesForward, pktsBackward, bytesBackward FROM flows");
        while (q.executeStep()) {
            for (int c = 0; c < 4; c += 2) {
                const double packets = q.getColumn(c).getDouble();
                if (packets > 0) {
                    classes[size_class(q.getColumn(c + 1).getDouble() / packets)] += packets;
                }
            }
        }
        return classes;
    }

    // The hosts of `db` in classes, in one scan: by the average size of the packets each
    // sent, weighted by those packets, and by the packets each sent per second of the
    // capture. The tables hold no size of single packets, so the sender's average stands
    // for them.
    static void host_classes(SQLite::Database& db, shares& sizes, shares& rates) {
        std::map<std::string, double> by_size, by_rate;
        SQLite::Statement file(db,
                               "SELECT CAST(captureDuration AS REAL) FROM file_statistics LIMIT 1");
        const double duration = file.executeStep() ? file.getColumn(0).getDouble() : 0;
        static const double kRates[] = {0.1, 1, 10, 100, 1000};
        static const char* const kRateLabels[] = {
            "under 0.1 packets/s", "0.1 to 1 packets/s",     "1 to 10 packets/s",
            "10 to 100 packets/s", "100 to 1,000 packets/s", "1,000 packets/s or more"};
        SQLite::Statement hosts(db, "SELECT pktsSent, kbytesSent FROM ip_statistics");
        while (hosts.executeStep()) {
            const double sent = hosts.getColumn(0).getDouble();
            if (sent > 0) {
                by_size[size_class(hosts.getColumn(1).getDouble() * 1024 / sent)] += sent;
            }
            // Without a duration there are no rates.
            if (!(duration > 0)) {
                continue;
            }
            if (sent <= 0) {
                by_rate["sending nothing"] += 1;
            } else {
                const auto at =
                    std::upper_bound(std::begin(kRates), std::end(kRates), sent / duration);
                by_rate[kRateLabels[at - std::begin(kRates)]] += 1;
            }
        }
        sizes.add(by_size);
        rates.add(by_rate);
    }

    // [packets, mean, variance, min, max] from columns first.. of `row`.
    void delays(json::writer& out, SQLite::Statement& row, int first) {
        out.begin_array();
        for (int c = first; c < first + 5; ++c) {
            put(out, row.getColumn(c));
        }
        out.end_array();
    }

    // An outside text, cut to kMaxText bytes: a crafted database may hold texts of any
    // length, and the page shows each of them several times.
    void text(json::writer& out, std::string_view value) {
        if (value.size() <= kMaxText) {
            out.string(value);
            return;
        }
        std::size_t end = kMaxText;
        // Not within a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) {
            --end;
        }
        out.string(std::string(value.substr(0, end)) + "\u2026");
        cut_texts_.note(value);
    }
    void text(std::string_view value) { text(out_, value); }

    // A database value as JSON: NULL as null, numbers as numbers, texts and blobs as
    // strings.
    void put(json::writer& out, const SQLite::Column& column) {
        if (column.isNull()) {
            out.null();
        } else if (column.isInteger()) {
            out.integer(column.getInt64());
        } else if (column.isFloat()) {
            out.number(column.getDouble());
        } else {
            text(out, std::string_view(static_cast<const char*>(column.getBlob()),
                                       static_cast<std::size_t>(column.getBytes())));
        }
    }
    void put(const SQLite::Column& column) { put(out_, column); }

    // A further member of the object being written.
    void field(const char* key, const SQLite::Column& value) {
        out_.key(key);
        put(value);
    }

    const std::vector<std::string>& paths_;
    const std::vector<std::string>& names_;
    cut_texts& cut_texts_;
    json::writer out_;
};

// The page's data, the parts in parallel, each on connections of its own: on a database
// of a million hosts every part scans a table of a million rows or more.
std::string page_json(const std::vector<std::string>& databases,
                      const std::vector<std::string>& names) {
    cut_texts cut;
    // A part that reads one database names it when it fails; the others name them all.
    auto part = [&](std::function<void(page_data&)> fill, std::string files) {
        return std::async(std::launch::async, [&databases, &names, &cut, fill, files] {
            try {
                page_data data(databases, names, cut);
                fill(data);
                return data.take();
            } catch (const SQLite::Exception& e) {
                throw std::runtime_error(read_failure(files, e));
            }
        });
    };
    std::string all;
    for (const auto& path : databases) {
        all += (all.empty() ? "" : ", ") + path;
    }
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
    for (std::size_t k = 1; k < databases.size(); ++k) {
        only.push_back(
            part([k](page_data& p) { p.only_in(k); }, databases[0] + ", " + databases[k]));
    }
    auto bins = part([](page_data& p) { p.bins(); }, all);
    std::vector<std::future<std::string>> infos;
    for (std::size_t k = 0; k < databases.size(); ++k) {
        infos.push_back(part([k](page_data& p) { p.capture_info(k); }, databases[k]));
    }
    std::vector<std::future<dimensions>> apart_of;
    for (std::size_t k = 0; databases.size() > 1 && k < databases.size(); ++k) {
        apart_of.push_back(std::async(std::launch::async, [&databases, &names, &cut, k] {
            try {
                page_data data(databases, names, cut);
                return data.dimensions_of(k);
            } catch (const SQLite::Exception& e) {
                throw std::runtime_error(read_failure(databases[k], e));
            }
        }));
    }
    // Every part is waited for before the first error is passed on.
    for (auto* parts : {&dbs, &talkers, &mixes, &only, &infos}) {
        for (auto& p : *parts) {
            p.wait();
        }
    }
    for (auto& p : apart_of) {
        p.wait();
    }
    conversations.wait();
    bins.wait();
    json::writer out;
    auto list = [&out](const char* key, std::vector<std::future<std::string>>& parts) {
        out.key(key).begin_array();
        for (auto& p : parts) {
            out.raw(p.get());
        }
        out.end_array();
    };
    out.begin_object();
    list("dbs", dbs);
    list("talkers", talkers);
    list("mixes", mixes);
    out.key("conversations").raw(conversations.get());
    list("only", only);
    out.key("apart").begin_array();
    if (!apart_of.empty()) {
        std::vector<dimensions> read;
        for (auto& p : apart_of) {
            read.push_back(p.get());
        }
        for (std::size_t k = 1; k < databases.size(); ++k) {
            page_data data(databases, names, cut);
            data.apart(k, read[0], read[k]);
            out.raw(data.take());
        }
    }
    out.end_array();
    out.key("bins").raw(bins.get());
    list("captureInfo", infos);
    out.key("topN").integer(kTopN);
    out.key("maxIntervals").integer(kMaxIntervals).key("maxText").integer(kMaxText);
    out.key("maxBins").integer(kMaxBins);
    out.key("cutTexts").integer(cut.count()).end_object();
    return out.take();
}

// Each database named by its file name; by the path given when two file names agree.
std::vector<std::string> display_names(const std::vector<std::string>& databases) {
    std::vector<std::string> names;
    for (const auto& path : databases) {
        names.push_back(std::filesystem::path(path).filename().string());
    }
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
    explicit pending_file(const std::string& target) : target_(target) {
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            fd_ = temp_.create(output_path::temporary_beside(
                target, std::to_string(::getpid()) + "-" + std::to_string(attempt)));
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ < 0) {
            throw std::runtime_error(target + ": cannot write the report: " + std::strerror(errno));
        }
    }
    pending_file(const pending_file&) = delete;
    pending_file& operator=(const pending_file&) = delete;
    ~pending_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void write(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail();
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit() {
        const int fd = fd_;
        fd_ = -1;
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
    int fd_ = -1;
};

}  // namespace

bool is_sqlite_database(const std::string& path) {
    static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                     'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    return in.read(header, sizeof header) && std::memcmp(header, kHeader, sizeof header) == 0;
}

void check_sources(const std::vector<std::string>& databases, const std::string& chart_library) {
    read_library(chart_library);
    for (const auto& path : databases) {
        check_database(path);
    }
}

void check_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::vector<std::string>& other_inputs, const std::string& chart_library) {
    read_library(chart_library);
    std::error_code ec;
    if (std::filesystem::is_directory(out_path, ec)) {
        throw std::runtime_error(out_path + ": is a directory");
    }
    const auto parent = std::filesystem::path(out_path).parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw std::runtime_error(out_path + ": no such directory");
    }
    // Files that do not exist yet (the database of this run) are compared by their paths.
    const auto out = std::filesystem::weakly_canonical(out_path, ec);
    for (const auto* inputs : {&databases, &other_inputs}) {
        for (const auto& input : *inputs) {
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
    if (databases.empty()) {
        throw std::runtime_error(out_path + ": no database to report on");
    }
    check_report(out_path, databases, {}, chart_library);
    const std::string library = read_library(chart_library);

    const std::string json = page_json(databases, display_names(databases));

    pending_file file(out_path);
    file.write(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>pcapstats report</title>\n<style>\n");
    file.write(assets::kStyle);
    file.write("</style>\n</head>\n<body>\n<main id=\"report\"></main>\n<script>\n");
    file.write(library);
    file.write("\n</script>\n<script type=\"application/json\" id=\"report-data\">");
    file.write(json);
    file.write("</script>\n<script>\n");
    file.write(assets::kScript);
    file.write("</script>\n</body>\n</html>\n");
    file.commit();
}

}  // namespace report
