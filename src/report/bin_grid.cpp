/*
 * Finds one group width and the origins by which time bins of several databases can be laid side
 * by side. bin_span_of measures each database, grid_of joins the spans into a grid, and group_of
 * places a bin start in it. Spans that overlap share one clock; otherwise each starts at its own
 * first bin.
 */
#include "report/bin_grid.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "report/source_database.h"

namespace report {

bin_span bin_span_of(SQLite::Database& db) {
    bin_span s;
    if (!has_columns(db, "time_bins", {"binStart", "binEnd", "packets"})) {
        return s;
    }
    SQLite::Statement q(db,
                        "SELECT min(binStart), max(binEnd), count(*), min(binEnd - binStart) FROM "
                        "time_bins");
    // An aggregate without rows still yields one row, its minima NULL and read as 0. The width is
    // then raised to 1, which keeps zero out of the multiples and divisions in grid_of.
    q.executeStep();
    s.rows = q.getColumn(2).getInt64();
    s.present = s.rows > 0;
    s.first = q.getColumn(0).getInt64();
    s.last = q.getColumn(1).getInt64();
    s.width = std::max<std::int64_t>(1, q.getColumn(3).getInt64());
    return s;
}

bin_grid grid_of(const std::vector<bin_span>& spans, double most_groups) {
    bin_grid grid;
    grid.origins.assign(spans.size(), 0);
    const auto reference =
        std::find_if(spans.begin(), spans.end(), [](const bin_span& s) { return s.present; });
    if (reference == spans.end()) {
        return grid;
    }
    // The least common multiple of the widths; a crafted one that overflows falls back to
    // the largest width.
    constexpr std::int64_t kLargest = std::int64_t{1} << 52;
    double low = static_cast<double>(reference->first), high = low, longest = 0;
    for (const bin_span& s : spans) {
        if (!s.present) {
            continue;
        }
        // A group of 4 and a width of 6 give 12, which holds whole bins of both.
        const std::int64_t g = std::lcm(grid.group, s.width);
        grid.group = g > 0 && g <= kLargest ? g : std::max(grid.group, s.width);
        // Each span is compared with the first one present, not with all the others; spans that
        // merely touch do not overlap.
        grid.clock = grid.clock && s.first < reference->last && reference->first < s.last;
        low = std::min(low, static_cast<double>(s.first));
        high = std::max(high, static_cast<double>(s.last));
        longest = std::max(longest, static_cast<double>(s.last) - static_cast<double>(s.first));
    }
    if (most_groups > 0) {
        const double extent = grid.clock ? high - low : longest;
        // Widens by a whole factor so that bins stay undivided: extent 1000, group 10 and
        // most_groups 30 give ceil(3.33) = 4, hence groups of 40.
        const double factor =
            std::max(1.0, std::ceil(extent / (static_cast<double>(grid.group) * most_groups)));
        grid.group = static_cast<std::int64_t>(
            std::min(static_cast<double>(kLargest), static_cast<double>(grid.group) * factor));
    }
    const std::int64_t g = grid.group;
    const auto l = static_cast<std::int64_t>(low);
    // Rounds down to a multiple of the group, also below zero, where division alone would round
    // up: -5 with groups of 10 gives -10, not 0.
    const std::int64_t clock_origin = (l / g - ((l % g != 0) && (l < 0) ? 1 : 0)) * g;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        grid.origins[k] = grid.clock ? clock_origin : spans[k].first;
    }
    return grid;
}

// Subtracts as doubles, which cannot overflow as 64-bit integers could. Floor puts a start before
// the origin in a negative group: -1 with origin 0 and group 10 gives -1.
std::int64_t group_of(std::int64_t start, std::int64_t origin, std::int64_t group) {
    return static_cast<std::int64_t>(
        std::floor((static_cast<double>(start) - static_cast<double>(origin)) / group));
}

}  // namespace report
