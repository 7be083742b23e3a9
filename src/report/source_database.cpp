/*
 * Opens databases for a report read only and decides whether a path holds one that a report can
 * use. check_database tests in order that the file exists, is SQLite, opens and has the full
 * schema, and the first test to fail throws one line that begins with the path. The column queries
 * serve callers that treat a table or column as optional and write null without it.
 */
#include "report/source_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "export/schema.h"
#include "export/schema_check.h"
#include "export/statistics_db.h"
#include "report/report.h"

namespace report {

// Works on the text of the path alone after making it absolute: "a/../b" loses its detour, and
// symbolic links are not resolved.
std::string absolute_path(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

std::unique_ptr<SQLite::Database> open_source(const std::string& path) {
    return std::make_unique<SQLite::Database>(statistics_db::openForReading(absolute_path(path)));
}

std::vector<std::string> missing_schema(SQLite::Database& db) {
    return schema::missing_from(db, schema::statistics_tables());
}

// A killed export leaves a hot journal that only a read-write open rolls back; a read-only
// connection can only fail on it.
std::string read_failure(const std::string& path, const SQLite::Exception& e) {
    // The extended code is needed because the primary one, SQLITE_READONLY, covers other cases
    // too.
    if (e.getExtendedErrorCode() == SQLITE_READONLY_ROLLBACK) {
        return path + ": a write to it was cut short (its journal " + path +
               "-journal is still there) and a report, which only reads, cannot roll it back: "
               "open it read-write once, for example sqlite3 " +
               path + " 'PRAGMA quick_check', or write it anew with pcapstats";
    }
    return path + ": cannot read the database: " + e.what();
}

void check_database(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error(path + ": no such file");
    }
    if (!is_sqlite_database(path)) {
        throw std::runtime_error(path + ": not an SQLite database");
    }
    // Filled inside the try and judged after it, so only SQLite's own errors are reworded by
    // read_failure.
    std::vector<std::string> missing;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        missing = missing_schema(db);
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(read_failure(path, e));
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) {
            list += (list.empty() ? "" : ", ") + m;
        }
        throw std::runtime_error(path + ": not a pcapstats database: missing " + list);
    }
}

std::set<std::string> columns_of(SQLite::Database& db, const char* table) {
    std::set<std::string> names;
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, table);
    while (q.executeStep()) {
        names.insert(q.getColumn(0).getString());
    }
    return names;
}

bool has_columns(SQLite::Database& db, const char* table, const std::vector<const char*>& columns) {
    const std::set<std::string> present = columns_of(db, table);
    // Without the test for emptiness, an empty list of columns would pass even when the table is
    // absent.
    return !present.empty() && std::all_of(columns.begin(), columns.end(),
                                           [&](const char* c) { return present.count(c) > 0; });
}

}  // namespace report
