// The value mixes of the per-host tables and the busiest TCP conversations, over every
// database of a page.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "report/json_writer.h"
#include "report/sections.h"

namespace report {
namespace sections {

namespace {

// A mix's JSON from every database's counts of it by value text.
std::string mix_json(const page_sources& s, const distribution& d,
                     const std::vector<std::map<std::string, double>>& per_database) {
    // Packets appear twice in this mix, so only the IP versions make up its total. With 100 IPv4
    // packets, 90 of them TCP and 10 UDP, the total is 100 and TCP's share is 0.9.
    const bool protocols = std::string_view(d.key) == "protocols";
    std::map<std::string, std::vector<double>> counts;  // value text -> per database
    std::vector<double> totals(s.size(), 0.0);
    for (std::size_t k = 0; k < s.size(); ++k) {
        for (const auto& [value, count] : per_database[k]) {
            auto& per_db = counts[value];
            // Adds zeros for the databases that lack the value and changes nothing once the vector
            // is full size, so later code can index any database.
            per_db.resize(s.size(), 0.0);
            per_db[k] += count;
            // A packet counts once at the network layer and once at its transport.
            if (!protocols || value == "IPv4" || value == "IPv6") {
                totals[k] += count;
            }
        }
    }
    // The texts are pointers to the keys of counts, which stay in place because nothing is erased
    // from the map.
    std::vector<std::pair<double, const std::string*>> ranked;
    for (const auto& [value, per_db] : counts) {
        double share = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
            // Adding shares rather than counts keeps a large database from outweighing a small
            // one: 50 of 100 and 10 of 1000 give 0.51, ahead of 0 of 100 and 400 of 1000 with 0.4.
            // An empty database adds 0 instead of dividing by zero.
            share += totals[k] > 0 ? per_db[k] / totals[k] : 0;
        }
        ranked.emplace_back(share, &value);
    }
    // Equal shares are ordered by text, so the cut at kTopN does not depend on how the sort treats
    // ties.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : *a.second < *b.second;
    });
    if (ranked.size() > static_cast<std::size_t>(kTopN)) {
        ranked.resize(kTopN);
    }
    value_writer values(s.cut);
    // Starts as the full totals and loses each listed row, which leaves the sum of the values cut
    // off.
    std::vector<double> other = totals;
    json::writer out;
    out.begin_object().key("key").string(d.key).key("title").string(d.title);
    out.key("counted").string(d.counted);
    // The number of distinct values before the cut, over all databases together.
    out.key("values").integer(static_cast<std::int64_t>(counts.size()));
    out.key("rows").begin_array();
    for (const auto& [share, value] : ranked) {
        out.begin_object().key("label");
        values.text(out, *value);
        out.key("v").begin_array();
        const auto& per_db = counts[*value];
        for (std::size_t k = 0; k < s.size(); ++k) {
            out.number(per_db[k]);
            // Network and transport rows overlap, so taking both from the total would subtract the
            // same packets twice; this mix reports 0 as its rest.
            if (!protocols) {
                other[k] -= per_db[k];
            }
        }
        out.end_array().end_object();
    }
    out.end_array().key("other").begin_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
        // Subtracting doubles can end slightly below zero, which is held at 0.
        out.number(protocols ? 0.0 : std::max(0.0, other[k]));
    }
    out.end_array().key("total").begin_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
        out.number(totals[k]);
    }
    out.end_array().end_object();
    return out.take();
}

}  // namespace

// The ports-in call writes both port mixes, as two objects joined by a comma, so the caller gets
// either one object or a list fragment. The ports-out index is therefore turned away before any
// database is opened.
std::string mix(const page_sources& s, std::size_t index) {
    const distribution& d = distributions()[index];
    const std::string_view key = d.key;
    if (key == "ports-out") {
        return "";
    }
    std::vector<std::map<std::string, double>> counts(s.size());
    if (key != "ports-in") {
        for (std::size_t k = 0; k < s.size(); ++k) {
            auto db = s.open(k);
            counts[k] = value_counts(*db, d);
        }
        return mix_json(s, d, counts);
    }
    // Both directions of ip_ports in one scan: it is the largest of the per-host tables.
    std::vector<std::map<std::string, double>> out_counts(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        // Ports are summed under their numbers during the scan and turned into text afterwards,
        // once per distinct port instead of once per row.
        std::unordered_map<long long, double> in, out;
        SQLite::Statement q(*db, "SELECT portDirection, portNumber, portCount FROM ip_ports");
        while (q.executeStep()) {
            const char* direction = q.getColumn(0).getText();
            auto& into = std::string_view(direction) == "in" ? in : out;
            // The line above sends whatever is not "in" to out, so this test keeps other
            // directions from being counted as outgoing.
            if (std::string_view(direction) == "in" || std::string_view(direction) == "out") {
                into[q.getColumn(1).getInt64()] += q.getColumn(2).getDouble();
            }
        }
        for (const auto& [port, count] : in) {
            counts[k][std::to_string(port)] += count;
        }
        for (const auto& [port, count] : out) {
            out_counts[k][std::to_string(port)] += count;
        }
    }
    // Looked up by key, so the order of distributions() is free, but the entry has to be there:
    // the pointer is dereferenced below.
    const distribution* ports_out = nullptr;
    for (const distribution& other : distributions()) {
        if (std::string_view(other.key) == "ports-out") {
            ports_out = &other;
        }
    }
    return mix_json(s, d, counts) + "," + mix_json(s, *ports_out, out_counts);
}

// Collects each database's own busiest conversations, then looks the union up everywhere. Ranking
// by the largest packet count in any one database means that an overall leader is among the
// leaders of the database where it reached that count.
std::string conversations(const page_sources& s) {
    using key = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;
    // The set merges conversations found in several databases. Its tuple order, address A, port A,
    // address B, port B, matches the tie order of the query below.
    std::set<key> candidates;
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement top(*db,
                              "SELECT ipAddressA, portA, ipAddressB, portB FROM conv_statistics "
                              "ORDER BY pktsCount DESC, ipAddressA, portA, ipAddressB, portB "
                              "LIMIT " +
                                  std::to_string(kTopN));
        while (top.executeStep()) {
            candidates.emplace(top.getColumn(0).getString(), top.getColumn(1).getInt64(),
                               top.getColumn(2).getString(), top.getColumn(3).getInt64());
        }
    }
    value_writer values(s.cut);
    struct conversation {
        // Points into candidates, which must outlive the rows and is not changed once they are
        // built.
        const key* id;
        std::int64_t rank = 0;
        std::vector<json::writer> d;  // per database
    };
    std::vector<conversation> rows;
    for (const auto& id : candidates) {
        // One writer per database is made up front, because the lookup fills them by index.
        rows.push_back({&id, 0, std::vector<json::writer>(s.size())});
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement one(*db,
                              "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM "
                              "conv_statistics WHERE ipAddressA = ? AND portA = ? AND "
                              "ipAddressB = ? AND portB = ?");
        for (conversation& c : rows) {
            // The statement is reused for all conversations, and SQLite needs the reset before it
            // accepts new bindings.
            one.reset();
            one.bind(1, std::get<0>(*c.id));
            one.bind(2, std::get<1>(*c.id));
            one.bind(3, std::get<2>(*c.id));
            one.bind(4, std::get<3>(*c.id));
            if (!one.executeStep()) {
                // null holds the place of a database without this conversation, so positions in
                // "d" keep matching the databases.
                c.d[k].null();
                continue;
            }
            // 300 packets in one database and 500 in another rank as 500, not 800. This reads
            // column 0, so pktsCount has to stay first in the SELECT.
            c.rank = std::max(c.rank, one.getColumn(0).getInt64());
            c.d[k].begin_object();
            for (int col = 0; col < one.getColumnCount(); ++col) {
                // Keys come from the statement's own column names, so a column added to the SELECT
                // shows up in the JSON without a change here.
                c.d[k].key(one.getColumnName(col));
                values.put(c.d[k], one.getColumn(col));
            }
            c.d[k].end_object();
        }
    }
    // Ties fall back to the conversation's tuple, the same rule the per-database query uses, so
    // both cuts agree on which of two equals is kept.
    std::sort(rows.begin(), rows.end(), [](const conversation& a, const conversation& b) {
        return a.rank != b.rank ? a.rank > b.rank : *a.id < *b.id;
    });
    if (rows.size() > static_cast<std::size_t>(kTopN)) {
        rows.resize(kTopN);
    }
    json::writer out;
    out.begin_array();
    for (const conversation& c : rows) {
        out.begin_object().key("a");
        values.text(out, std::get<0>(*c.id));
        out.key("pa").integer(std::get<1>(*c.id)).key("b");
        values.text(out, std::get<2>(*c.id));
        out.key("pb").integer(std::get<3>(*c.id));
        // Per database, its row of conv_statistics by column name, or null.
        out.key("d").begin_array();
        for (const auto& d : c.d) {
            out.raw(d.text());
        }
        out.end_array().end_object();
    }
    out.end_array();
    return out.take();
}

}  // namespace sections
}  // namespace report
