// The time bins of two or more databases on one grid: groups whose width is a multiple of
// every database's bin width, lined up by clock time when the captures overlap the first
// in time, else each by the time since its own first bin.
#ifndef PCAPSTATS_BIN_GRID_H
#define PCAPSTATS_BIN_GRID_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <vector>

namespace report {

// One database's time_bins, where it has the table with rows.
struct bin_span {
    bool present = false;
    std::int64_t first = 0, last = 0, rows = 0, width = 0;
};
bin_span bin_span_of(SQLite::Database& db);

struct bin_grid {
    std::int64_t group = 1;  // µs
    bool clock = true;
    std::vector<std::int64_t> origins;  // per database: the time of its group 0
};

// The grid of `spans` (the first present one is the reference): groups of the least
// common multiple of the widths, made wider when `most_groups` > 0 so that the extent
// holds at most that many.
bin_grid grid_of(const std::vector<bin_span>& spans, double most_groups);

// The group of `start` from `origin`, in doubles: crafted values may lie far apart.
std::int64_t group_of(std::int64_t start, std::int64_t origin, std::int64_t group);

}  // namespace report

#endif  // PCAPSTATS_BIN_GRID_H
