// What sets two sets of traffic apart: their distributions of TTL, ToS, MSS, SYN window,
// destination ports, protocols, packet sizes and per-host packet rates, and the distance
// between each pair. The sets are any two: two databases, or two parts of one.
#ifndef PCAPSTATS_FIGURES_H
#define PCAPSTATS_FIGURES_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/json_writer.h"
#include "report/page_values.h"

namespace report {

// A value distribution of the per-host tables. Table and column names are the program's
// own, never outside text.
struct distribution {
    const char* key;
    const char* title;
    const char* table;
    const char* value;
    const char* count;
    const char* filter;   // an SQL condition on the table, or ""
    const char* counted;  // what the total counts
};
const std::array<distribution, 7>& distributions();

// The summed counts of `d` in `db`, by value text.
std::map<std::string, double> value_counts(SQLite::Database& db, const distribution& d);

// A distribution: its counts by value text, and their sum.
struct shares {
    std::map<std::string, double> counts;
    double total = 0;
    void add(const std::map<std::string, double>& more);
};

// One set of traffic's distributions by dimension: the value mixes by their keys
// ("ttl", "tos", "mss", "win", "ports-in", "protocols"), "sizes" and "rates" of the
// hosts, and "flow-sizes" where it has flows.
struct figure_set {
    std::map<std::string, shares> by_key;
    bool flows = false;
};

// The figures of a whole database.
figure_set database_figures(SQLite::Database& db);

// The size class of an average packet size, and the packets of flows in such classes by
// the average size of each direction.
const char* size_class(double bytes);
// The class of a host's packets sent per second of the capture.
const char* rate_class(double packets_per_second);
std::map<std::string, double> flow_size_classes(SQLite::Database& db);

struct apart_value {
    std::string value;
    double base = 0;   // its share in the first set
    double other = 0;  // and in the second
};
// One dimension: its total variation distance (half the summed absolute differences of
// the shares, 0 to 1; none when either set counts nothing in it) and the values whose
// shares differ most either way.
struct apart_row {
    std::string key;
    std::string from;  // for "sizes": "flows" or "hosts"
    double base_total = 0, other_total = 0;
    std::optional<double> distance;
    // The summed share in the second set of the values the first lacks, and how many.
    double new_share = 0;
    std::size_t new_values = 0;
    std::vector<apart_value> more;  // over-represented in the second set
    std::vector<apart_value> less;  // and in the first
};

// The dimensions in their fixed order. Packet sizes come from the flows where both sets
// have them: each direction's average is nearer the single packets' sizes than each
// sender's.
std::vector<apart_row> set_apart(const figure_set& base, const figure_set& other);

// The rows by their distance, largest first; those without one last.
std::vector<const apart_row*> by_distance(const std::vector<apart_row>& rows);

// {"key", "from"?, "total": {"base", "other"}, "distance", "newShare", "newValues",
// "more": [{"value", "base", "other"}], "less": [...]}, the values cut by `values`.
void write_apart_row(json::writer& out, const apart_row& row, value_writer& values);

}  // namespace report

#endif  // PCAPSTATS_FIGURES_H
