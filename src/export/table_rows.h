// The new content of one table, as the export replaces it: its name, its CREATE and INSERT
// texts and the rows the prepared INSERT is run for.
#ifndef PCAPSTATS_TABLE_ROWS_H
#define PCAPSTATS_TABLE_ROWS_H

#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <functional>
#include <string>

// insert_rows runs the prepared INSERT once per row, in the order of the table's key; `rows`
// is about how many rows that makes (the largest tables are built first). It reads what it
// was made from, which must stay alive and unchanged until the table is written.
struct table_rows {
    std::string name;
    const char* create_sql;
    const char* insert_sql;
    std::function<void(SQLite::Statement& insert)> insert_rows;
    std::size_t rows = 1;
};

#endif  // PCAPSTATS_TABLE_ROWS_H
