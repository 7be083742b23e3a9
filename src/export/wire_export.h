// The writer of the wire-true tables: flows, time_bins, hosts and capture_info, as tables
// for statistics_db::replaceTables, so that each is replaced whole like the others.
#ifndef PCAPSTATS_WIRE_EXPORT_H
#define PCAPSTATS_WIRE_EXPORT_H

#include <vector>

#include "export/table_rows.h"
#include "store/wire_statistics.h"

namespace wire_export {

// The four tables of `wire`, read in place: it must stay alive and unchanged until they
// are written, and finish() must have been called. In a labelled run, also the labels,
// label_bins and label_values tables, and flows and capture_info with their label columns.
std::vector<table_rows> tables(const wire_statistics& wire);

}  // namespace wire_export

#endif  // PCAPSTATS_WIRE_EXPORT_H
