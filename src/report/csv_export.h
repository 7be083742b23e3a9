// The wire-true tables of a database as CSV files (RFC 4180) for the tools that read them:
// flows.csv (with the columns of flow_features when the database has that table),
// hosts.csv, time_bins.csv and capture_info.csv. Their columns are those the schema
// describes, in its order; a time in microseconds since the epoch is followed by the same
// time in ISO 8601, UTC, in a column named after it with "Utc" appended.
#ifndef PCAPSTATS_CSV_EXPORT_H
#define PCAPSTATS_CSV_EXPORT_H

#include <string>
#include <vector>

namespace csv_export {

// The files written, in order.
const std::vector<std::string>& file_names();

// Refuses, before any work, a directory the files cannot go to: a path that is there and
// is not a directory, or one that cannot be created. Creates it when missing. Throws
// std::runtime_error with one line naming it.
void prepare_directory(const std::string& dir);

// Writes the files of the database at `database` (read only) into `dir`, each under a
// temporary name in `dir` renamed into place when whole, so that a run stopped part way
// leaves no half file; an existing file of that name is replaced. Throws
// std::runtime_error with one line naming the file and the reason (not a database of
// pcapstats, a missing table or column, a write that failed).
void write_files(const std::string& database, const std::string& dir);

// One field as RFC 4180 writes it: quoted, its quotes doubled, when it holds a comma, a
// quote, a carriage return or a line feed; an empty text is quoted too, so that it stays
// apart from a NULL, which is an empty field.
std::string field(const std::string& text);

}  // namespace csv_export

#endif  // PCAPSTATS_CSV_EXPORT_H
