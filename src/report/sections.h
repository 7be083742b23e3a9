// The parts of a page's data, one function each, each reading the databases on connections
// of its own so that the parts run side by side. Every part returns its JSON; the names of
// the members are the columns' own where a part carries rows of a table.
#ifndef PCAPSTATS_SECTIONS_H
#define PCAPSTATS_SECTIONS_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "report/figures.h"
#include "report/page_values.h"

namespace report {

// The databases of one page: the first, then those compared with it.
struct page_sources {
    const std::vector<std::string>& paths;
    const std::vector<std::string>& names;
    cut_texts& cut;

    std::size_t size() const { return paths.size(); }
    std::unique_ptr<SQLite::Database> open(std::size_t k) const;
};

namespace sections {

// Database k at a glance: its name, the wire-true figures (records, bytes, IP packets,
// hosts from time_bins and hosts; null without those tables), the file_statistics figures
// ("standing": the long-standing definitions, in their units) and its interval series,
// column by column under the schema's names.
std::string overview(const page_sources& s, std::size_t k);

// Database k's capture_info record, every column by its name, or null.
std::string capture_info(const page_sources& s, std::size_t k);

// Database k's flows: their count, per protocol their flows, packets and bytes, and the
// top flows by bytes, packets and duration, overall and per protocol, every column of a
// flow by its name; null without a flows table.
std::string flows(const page_sources& s, std::size_t k);

// Database k's busiest hosts by bytes on the wire (the hosts table); null without it.
std::string hosts(const page_sources& s, std::size_t k);

// For each of four figures of ip_statistics (packets and KiB, sent and received), the
// busiest hosts of all databases with every database's value: a JSON array of four.
inline constexpr int kTalkerFigures = 4;
std::string talkers(const page_sources& s);

// Distribution m of distributions(): the top values over all databases, with each one's.
// The two port mixes come from one scan of ip_ports: mix() of "ports-in" gives both, as
// two JSON values separated by a comma, and mix() of "ports-out" nothing.
std::string mix(const page_sources& s, std::size_t m);

// The TCP conversations with the most segments in any database, with every database's.
std::string conversations(const page_sources& s);

// Every database's time_bins on one grid of at most kMaxBins groups, or null.
std::string bins(const page_sources& s);

// What database k holds and the first does not: addresses and distribution values.
std::string only_in(const page_sources& s, std::size_t k);

// How database k differs from the first: hosts only in one of them or changed most, the
// flows of each, and the aligned time bins that differ most, at their own width.
std::string differences(const page_sources& s, std::size_t k);

// Database k's labels, when a labelled run wrote it (null otherwise): the labels with the
// most records and their figures, the flows of each (per protocol, the mixed ones, the
// largest), each label's records per group of the time bins, and what sets each apart from
// the label "background" (without it, from the other labels together), by the distances of
// set_apart over each label's value mixes.
std::string labels(const page_sources& s, std::size_t k);

// What sets database k apart from the first, from figures read once per database.
std::string apart(const page_sources& s, std::size_t k, const figure_set& first,
                  const figure_set& compared);

}  // namespace sections
}  // namespace report

#endif  // PCAPSTATS_SECTIONS_H
