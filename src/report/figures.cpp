/*
 * Turns a database into distributions by dimension and compares two such sets. `database_figures`
 * fills a `figure_set` from the value tables, the hosts and, where the columns exist, the flows.
 * `set_apart` turns the counts into shares of their totals and gives one row for each dimension,
 * which `by_distance` orders through pointers and `write_apart_row` writes as JSON. The steps are
 * tied together by key strings alone, so a key must be spelled alike in `distributions`,
 * `database_figures` and `set_apart`.
 */
#include "report/figures.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "report/source_database.h"

namespace report {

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

std::map<std::string, double> value_counts(SQLite::Database& db, const distribution& d) {
    // Summed here rather than by GROUP BY: SQLite would sort the million rows of a large
    // database first, which takes several times as long.
    std::string sql = std::string("SELECT ") + d.value + ", " + d.count + " FROM " + d.table;
    // No filter is the empty string, not null: this reads its first character.
    if (*d.filter) {
        sql += std::string(" WHERE ") + d.filter;
    }
    // Integers are summed under their number, so that a text is made once for each distinct value
    // and not for each row. The last loop merges by text, with += because a number 80 and a text
    // "80" may both occur.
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

void shares::add(const std::map<std::string, double>& more) {
    for (const auto& [value, count] : more) {
        // Both sums must move together, since `set_apart` takes count / total as a share.
        counts[value] += count;
        total += count;
    }
}

const char* size_class(double bytes) {
    static const double kSizes[] = {64, 128, 256, 512, 1024, 1518};
    static const char* const kLabels[] = {
        "up to 64 bytes",     "65 to 128 bytes",      "129 to 256 bytes", "257 to 512 bytes",
        "513 to 1,024 bytes", "1,025 to 1,518 bytes", "over 1,518 bytes"};
    // lower_bound finds the first limit not below `bytes`, so a limit belongs to the class under
    // it: 64 gives index 0, 64.5 index 1, and 1519 passes all six limits to index 6, the last
    // label.
    return kLabels[std::lower_bound(std::begin(kSizes), std::end(kSizes), bytes) -
                   std::begin(kSizes)];
}

std::map<std::string, double> flow_size_classes(SQLite::Database& db) {
    std::map<std::string, double> classes;
    SQLite::Statement q(db,
                        "SELECT pktsForward, bytesForward, pktsBackward, bytesBackward FROM flows");
    while (q.executeStep()) {
        // Columns come in pairs, packets then bytes: c is 0 for forward and 2 for backward. 10
        // packets with 6,000 bytes average 600, which adds 10 to "513 to 1,024 bytes". A direction
        // without packets has no average and is left out.
        for (int c = 0; c < 4; c += 2) {
            const double packets = q.getColumn(c).getDouble();
            if (packets > 0) {
                classes[size_class(q.getColumn(c + 1).getDouble() / packets)] += packets;
            }
        }
    }
    return classes;
}

const char* rate_class(double packets_per_second) {
    static const double kRates[] = {0.1, 1, 10, 100, 1000};
    static const char* const kRateLabels[] = {"under 0.1 packets/s",    "0.1 to 1 packets/s",
                                              "1 to 10 packets/s",      "10 to 100 packets/s",
                                              "100 to 1,000 packets/s", "1,000 packets/s or more"};
    // upper_bound finds the first limit above the rate, so here a limit opens the class over it,
    // unlike in `size_class`: exactly 1 gives "1 to 10 packets/s", and 1000 the last label.
    return kRateLabels[std::upper_bound(std::begin(kRates), std::end(kRates), packets_per_second) -
                       std::begin(kRates)];
}

namespace {

// The hosts of `db` in classes, in one scan: by the average size of the packets each sent,
// weighted by those packets, and by the packets each sent per second of the capture. The
// eleven tables hold no size of single packets, so the sender's average stands for them.
void host_classes(SQLite::Database& db, shares& sizes, shares& rates) {
    std::map<std::string, double> by_size, by_rate;
    SQLite::Statement file(db, "SELECT CAST(captureDuration AS REAL) FROM file_statistics LIMIT 1");
    // No row gives a duration of 0, which leaves `rates` without counts.
    const double duration = file.executeStep() ? file.getColumn(0).getDouble() : 0;
    SQLite::Statement hosts(db, "SELECT pktsSent, kbytesSent FROM ip_statistics");
    while (hosts.executeStep()) {
        const double sent = hosts.getColumn(0).getDouble();
        if (sent > 0) {
            // Kilobytes count as 1,024 bytes: 5 of them over 10 packets average 512, which adds 10
            // to "257 to 512 bytes".
            by_size[size_class(hosts.getColumn(1).getDouble() * 1024 / sent)] += sent;
        }
        // Without a duration there are no rates.
        if (!(duration > 0)) {
            continue;
        }
        // Each host counts as one in the rates, idle ones included, while the sizes above are
        // weighted by packets.
        if (sent <= 0) {
            by_rate["sending nothing"] += 1;
        } else {
            by_rate[rate_class(sent / duration)] += 1;
        }
    }
    sizes.add(by_size);
    rates.add(by_rate);
}

}  // namespace

figure_set database_figures(SQLite::Database& db) {
    figure_set f;
    for (const auto& dist : distributions()) {
        // `set_apart` has no dimension for source ports, so their scan is spared.
        if (std::string_view(dist.key) != "ports-out") {
            f.by_key[dist.key].add(value_counts(db, dist));
        }
    }
    // std::map keeps its elements in place, so one reference stays valid while the other key is
    // inserted.
    host_classes(db, f.by_key["sizes"], f.by_key["rates"]);
    f.flows =
        has_columns(db, "flows", {"pktsForward", "bytesForward", "pktsBackward", "bytesBackward"});
    if (f.flows) {
        f.by_key["flow-sizes"].add(flow_size_classes(db));
    }
    return f;
}

std::vector<apart_row> set_apart(const figure_set& first, const figure_set& second) {
    static const char* const kDimensions[] = {"ttl",      "tos",       "mss",   "win",
                                              "ports-in", "protocols", "sizes", "rates"};
    constexpr std::size_t kShown = 3;
    static const shares kNone;
    // Flow sizes are used only if both sets have them; otherwise both fall back to the hosts'
    // sizes, so that averages by flow are not set against averages by sender.
    const bool flows = first.flows && second.flows;
    auto of = [](const figure_set& f, const std::string& key) -> const shares& {
        const auto at = f.by_key.find(key);
        return at == f.by_key.end() ? kNone : at->second;
    };
    std::vector<apart_row> rows;
    for (const std::string dimension : kDimensions) {
        const std::string key = dimension == "sizes" && flows ? "flow-sizes" : dimension;
        const shares& base = of(first, key);
        const shares& other = of(second, key);
        apart_row row;
        row.key = dimension;
        if (dimension == "sizes") {
            row.from = flows ? "flows" : "hosts";
        }
        row.base_total = base.total;
        row.other_total = other.total;
        // Without a total there are no shares, and the divisions below would be by zero. The row
        // is still added, with no distance, so that the result has every dimension in order.
        if (base.total <= 0 || other.total <= 0) {
            rows.push_back(std::move(row));
            continue;
        }
        // (share in the second minus share in the first, value, shares)
        std::vector<std::tuple<double, const std::string*, double, double>> differences;
        double distance = 0;
        // `value` must be a key of one of the two maps, not a temporary: the tuple keeps its
        // address until the lists are filled.
        auto add = [&](const std::string& value, double p, double q) {
            distance += std::abs(q - p);
            differences.emplace_back(q - p, &value, p, q);
        };
        // Take counts of 30 for "64" and 10 for "128" against 10 for "64" and 10 for "255". The
        // shares go from 0.75, 0.25 and 0 to 0.5, 0 and 0.5; the differences -0.25, -0.25 and 0.5
        // sum to 1 in absolute terms, so the distance is 0.5. Only "255" is new: `new_share` is
        // 0.5 and `new_values` 1.
        for (const auto& [value, count] : base.counts) {
            const auto at = other.counts.find(value);
            add(value, count / base.total,
                at == other.counts.end() ? 0.0 : at->second / other.total);
        }
        for (const auto& [value, count] : other.counts) {
            if (!base.counts.count(value)) {
                add(value, 0.0, count / other.total);
                row.new_share += count / other.total;
                ++row.new_values;
            }
        }
        // Rounding may carry the halved sum a little over 1.
        row.distance = std::min(1.0, distance / 2);
        std::sort(differences.begin(), differences.end(), [](const auto& a, const auto& b) {
            return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b)
                                                    : *std::get<1>(a) < *std::get<1>(b);
        });
        // Takes up to three values from one end and stops at the first whose difference is zero or
        // of the other sign, so a list may be short or empty. The reverse walk for `less` meets
        // ties in descending text order.
        auto list = [&](auto from, auto to, bool more, std::vector<apart_value>& into) {
            for (auto it = from; it != to && into.size() < kShown; ++it) {
                if (more ? std::get<0>(*it) <= 0 : std::get<0>(*it) >= 0) {
                    break;
                }
                into.push_back({*std::get<1>(*it), std::get<2>(*it), std::get<3>(*it)});
            }
        };
        list(differences.begin(), differences.end(), true, row.more);
        list(differences.rbegin(), differences.rend(), false, row.less);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The pointers refer into `rows`, which must outlive the result and keep its elements in place.
std::vector<const apart_row*> by_distance(const std::vector<apart_row>& rows) {
    std::vector<const apart_row*> sorted;
    for (const apart_row& r : rows) {
        sorted.push_back(&r);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const apart_row* a, const apart_row* b) {
        // Distances are 0 or more, so -1 puts a row without one last; the stable sort leaves equal
        // rows in their given order.
        return a->distance.value_or(-1) > b->distance.value_or(-1);
    });
    return sorted;
}

void write_apart_row(json::writer& out, const apart_row& row, value_writer& values) {
    out.begin_object().key("key").string(row.key);
    if (!row.from.empty()) {
        out.key("from").string(row.from);
    }
    out.key("total").begin_object().key("base").number(row.base_total);
    out.key("other").number(row.other_total).end_object();
    out.key("distance");
    if (row.distance) {
        out.number(*row.distance);
    } else {
        out.null();
    }
    out.key("newShare").number(row.new_share);
    out.key("newValues").integer(static_cast<std::int64_t>(row.new_values));
    for (const auto& [name, list] : {std::pair{"more", &row.more}, std::pair{"less", &row.less}}) {
        out.key(name).begin_array();
        for (const apart_value& v : *list) {
            out.begin_object().key("value");
            values.text(out, v.value);
            out.key("base").number(v.base).key("other").number(v.other).end_object();
        }
        out.end_array();
    }
    out.end_object();
}

}  // namespace report
