// The value mixes of the per-host tables and the busiest TCP conversations, over every
// database of a page.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "report/json_writer.h"
#include "report/sections.h"

namespace report {
namespace sections {

std::string mix(const page_sources& s, std::size_t index) {
    const distribution& d = distributions()[index];
    const bool protocols = std::string_view(d.key) == "protocols";
    std::map<std::string, std::vector<double>> counts;  // value text -> per database
    std::vector<double> totals(s.size(), 0.0);
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        for (const auto& [value, count] : value_counts(*db, d)) {
            auto& per_db = counts[value];
            per_db.resize(s.size(), 0.0);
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
        for (std::size_t k = 0; k < s.size(); ++k) {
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
    value_writer values(s.cut);
    std::vector<double> other = totals;
    json::writer out;
    out.begin_object().key("key").string(d.key).key("title").string(d.title);
    out.key("counted").string(d.counted);
    out.key("values").integer(static_cast<std::int64_t>(counts.size()));
    out.key("rows").begin_array();
    for (const auto& [share, value] : ranked) {
        out.begin_object().key("label");
        values.text(out, *value);
        out.key("v").begin_array();
        const auto& per_db = counts[*value];
        for (std::size_t k = 0; k < s.size(); ++k) {
            out.number(per_db[k]);
            if (!protocols) {
                other[k] -= per_db[k];
            }
        }
        out.end_array().end_object();
    }
    out.end_array().key("other").begin_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
        out.number(protocols ? 0.0 : std::max(0.0, other[k]));
    }
    out.end_array().key("total").begin_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
        out.number(totals[k]);
    }
    out.end_array().end_object();
    return out.take();
}

std::string conversations(const page_sources& s) {
    using key = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;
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
        const key* id;
        std::int64_t rank = 0;
        std::vector<json::writer> d;  // per database
    };
    std::vector<conversation> rows;
    for (const auto& id : candidates) {
        rows.push_back({&id, 0, std::vector<json::writer>(s.size())});
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        SQLite::Statement one(*db,
                              "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM "
                              "conv_statistics WHERE ipAddressA = ? AND portA = ? AND "
                              "ipAddressB = ? AND portB = ?");
        for (conversation& c : rows) {
            one.reset();
            one.bind(1, std::get<0>(*c.id));
            one.bind(2, std::get<1>(*c.id));
            one.bind(3, std::get<2>(*c.id));
            one.bind(4, std::get<3>(*c.id));
            if (!one.executeStep()) {
                c.d[k].null();
                continue;
            }
            c.rank = std::max(c.rank, one.getColumn(0).getInt64());
            c.d[k].begin_object();
            for (int col = 0; col < one.getColumnCount(); ++col) {
                c.d[k].key(one.getColumnName(col));
                values.put(c.d[k], one.getColumn(col));
            }
            c.d[k].end_object();
        }
    }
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
