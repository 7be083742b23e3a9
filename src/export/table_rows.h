// The new content of one table, as the export replaces it: its name, its CREATE and INSERT
// texts and the rows the prepared INSERT is run for; and the binder that puts each value of
// a row in the column the table's description names.
#ifndef PCAPSTATS_TABLE_ROWS_H
#define PCAPSTATS_TABLE_ROWS_H

#include <SQLiteCpp/Statement.h>

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "export/schema.h"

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

// The rows of one table of schema::columns through its prepared INSERT: each value is bound
// to the column its name says, then insert() runs the row. Every row binds every column anew
// (a column left out would keep the previous row's value; the debug build stops there).
template <const auto& Columns>
class row_binder {
  public:
    using column = schema::column_in<Columns>;

    explicit row_binder(SQLite::Statement& insert) : insert_(insert) {}

    // Every INTEGER column is bound at 64 bits so that large counts are stored whole.
    void integer(column c, std::int64_t value) { insert_.bind(bound(c), value); }
    // A count kept unsigned: its 64 bits as SQLite's signed integer.
    void count(column c, std::uint64_t value) { integer(c, static_cast<std::int64_t>(value)); }
    // A figure without a defined value (no packet, no address, zero duration: infinite or
    // not a number) is stored as NULL, never as inf or NaN.
    void real(column c, double value) {
        if (std::isfinite(value)) {
            insert_.bind(bound(c), value);
        } else {
            insert_.bind(bound(c));
        }
    }
    // A text that stays alive and unchanged until the row is inserted: bound in place.
    void text(column c, const std::string& value) { insert_.bindNoCopy(bound(c), value); }
    void text(column c, const char* value) { insert_.bindNoCopy(bound(c), value); }
    // A temporary would be gone before the row is inserted: copy() it.
    void text(column c, std::string&& value) = delete;
    // A text made for the row alone: copied.
    void copy(column c, const std::string& value) { insert_.bind(bound(c), value); }
    void null(column c) { insert_.bind(bound(c)); }

    // Runs the INSERT with the values bound and makes it ready for the next row.
    void insert() {
#ifndef NDEBUG
        assert(bound_ == (std::uint64_t{1} << column::count()) - 1 && "a column left unbound");
        bound_ = 0;
#endif
        insert_.exec();
        insert_.reset();
    }

  private:
    static_assert(std::size(Columns) < 64);
    int bound(column c) {
#ifndef NDEBUG
        bound_ |= std::uint64_t{1} << (c.parameter() - 1);
#endif
        return c.parameter();
    }

    SQLite::Statement& insert_;
#ifndef NDEBUG
    std::uint64_t bound_ = 0;
#endif
};

// The table of schema::columns `Columns` whose rows insert(binder) binds and inserts, with a
// row_binder<Columns>; `rows` is about how many there are.
template <const auto& Columns, class Insert>
table_rows rows_of(Insert insert, std::size_t rows = 1) {
    const schema::table& table = schema::table_of<Columns>();
    return {table.name(), table.create_sql(), table.insert_sql(),
            [insert = std::move(insert)](SQLite::Statement& statement) {
                row_binder<Columns> binder(statement);
                insert(binder);
            },
            rows};
}

#endif  // PCAPSTATS_TABLE_ROWS_H
