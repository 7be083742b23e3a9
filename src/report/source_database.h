// The databases a report reads: each opened read only on a connection of its own (SQLite
// attaches at most ten to one, and a report compares any number), and checked for every
// table and column of the eleven before any page is made.
#ifndef PCAPSTATS_SOURCE_DATABASE_H
#define PCAPSTATS_SOURCE_DATABASE_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace report {

// An absolute path: SQLite would read a relative name beginning with "file:" as a URI.
std::string absolute_path(const std::string& path);

// `path` read only, on a connection of the caller's own.
std::unique_ptr<SQLite::Database> open_source(const std::string& path);

// Names every table and column of the eleven tables that `db`'s main schema lacks, as
// "table NAME" and "column TABLE.NAME".
std::vector<std::string> missing_schema(SQLite::Database& db);

// Throws std::runtime_error with one line naming `path` when it is no database pcapstats
// wrote or cannot be read.
void check_database(const std::string& path);

// The one line for a database that cannot be read, naming `path`.
std::string read_failure(const std::string& path, const SQLite::Exception& e);

// The names of the columns of `table` in `db`; none when there is no such table.
std::set<std::string> columns_of(SQLite::Database& db, const char* table);

// True when `db` holds `table` with every column in `columns`.
bool has_columns(SQLite::Database& db, const char* table, const std::vector<const char*>& columns);

}  // namespace report

#endif  // PCAPSTATS_SOURCE_DATABASE_H
