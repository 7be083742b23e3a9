// The time bins of a page: every database's time_bins on one grid of at most kMaxBins
// groups.
#include <algorithm>
#include <string>
#include <vector>

#include "report/bin_grid.h"
#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {
namespace sections {
namespace {

// The columns of time_bins on the page, and how a group of bins combines each: counts add
// up, distinct addresses give the largest bin's, and entropies do not combine.
enum class combine { sum, largest, none };
// The name serves both as the column in the SQL text and as the key in the JSON.
struct bin_column {
    const char* name;
    combine how;
};
// The order of this list ties the parts together: entry c is result column c + 1 of the query in
// grouped_bins and series[c + 1], because binStart and the group numbers take place 0.
const std::vector<bin_column>& bin_columns() {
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

// Database k's bins in groups of `group` µs from `origin`, read in binStart order (the
// table's key) and combined as they come: "g": [group numbers], then each column by name.
void grouped_bins(json::writer& out, SQLite::Database& db, std::int64_t origin, std::int64_t group,
                  bool grouped) {
    const auto& columns = bin_columns();
    std::string sql = "SELECT binStart";
    for (const bin_column& c : columns) {
        sql += std::string(", ") + c.name;
    }
    sql += " FROM time_bins ORDER BY binStart";
    SQLite::Statement q(db, sql);
    std::vector<json::writer> series(columns.size() + 1);
    for (auto& s : series) {
        s.begin_array();
    }
    // value holds the running figure of the open group. known tells a figure of zero from a column
    // that had no value in any bin of the group.
    std::vector<double> value(columns.size());
    std::vector<bool> known(columns.size());
    std::int64_t current = 0;
    bool open_group = false;
    // Puts one entry into every series, null included, so that all arrays stay as long as "g" and
    // the same index means the same group in each. An entropy is written only when a group is a
    // single bin.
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
        const std::int64_t g = group_of(q.getColumn(0).getInt64(), origin, group);
        // The rows are sorted, so the bins of a group follow one another and a new number ends the
        // group before. Bins in groups 0, 0 and 2 give "g": [0, 2], with no entry for the empty
        // group 1. open_group is needed because the starting 0 of current can be a real group
        // number.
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
            // A NULL changes neither value nor known, so it does not count as zero.
            if (v.isNull()) {
                continue;
            }
            const double x = v.getDouble();
            // The first value is taken as it is and later ones are combined with it. Values 5,
            // NULL and 7 give 12 for packets and 7 for sources. Entropies are added too, but flush
            // leaves that sum out of grouped output.
            value[c] = !known[c]                            ? x
                       : columns[c].how == combine::largest ? std::max(value[c], x)
                                                            : value[c] + x;
            known[c] = true;
        }
    }
    // No later row ends the last group, so it is written here. Without any rows nothing is written
    // and the arrays stay empty.
    if (open_group) {
        flush();
    }
    out.key("g").raw(series[0].end_array().text());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        out.key(columns[c].name).raw(series[c + 1].end_array().text());
    }
}

}  // namespace

// Works in two passes, because the grid depends on the spans of all databases: the first pass
// reads the spans, the second opens each database again and writes its bins on that grid.
std::string bins(const page_sources& s) {
    std::vector<bin_span> spans(s.size());
    std::vector<const char*> names;
    for (const bin_column& c : bin_columns()) {
        names.push_back(c.name);
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto db = s.open(k);
        // grouped_bins selects every column of the list by name, so a database that lacks one of
        // them is not asked for its span.
        if (has_columns(*db, "time_bins", names)) {
            spans[k] = bin_span_of(*db);
        }
    }
    json::writer out;
    // This also holds for an empty list of databases, so the grid is made only from at least one
    // present span.
    if (std::none_of(spans.begin(), spans.end(), [](const bin_span& b) { return b.present; })) {
        return out.null().take();
    }
    const bin_grid grid = grid_of(spans, kMaxBins);
    out.begin_object().key("group").integer(grid.group).key("clock").boolean(grid.clock);
    out.key("columns").begin_array();
    for (const char* name : names) {
        out.string(name);
    }
    out.end_array().key("dbs").begin_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
        const bin_span& b = spans[k];
        // The null keeps entry k of "dbs" on database k.
        if (!b.present) {
            out.null();
            continue;
        }
        out.begin_object().key("rows").integer(b.rows).key("width").integer(b.width);
        out.key("first").integer(b.first).key("last").integer(b.last);
        out.key("origin").integer(grid.origins[k]);
        auto db = s.open(k);
        // Whole division tells whether bins are merged: a group of 3000000 over a width of 1000000
        // gives 3, so entropies become null, while a group equal to the width gives 1 and keeps
        // them. A present span must have a width other than 0.
        grouped_bins(out, *db, grid.origins[k], grid.group, grid.group / b.width > 1);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

}  // namespace sections
}  // namespace report
