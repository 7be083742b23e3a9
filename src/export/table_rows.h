// The new content of one table, as the export replaces it: its name, its CREATE text and
// what inserts its rows; and the binder that puts each value of a row in the column the
// table's description names.
#ifndef PCAPSTATS_TABLE_ROWS_H
#define PCAPSTATS_TABLE_ROWS_H

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "export/schema.h"

// insert_rows inserts the rows through `db`, in whose main database the table has just been
// made, in the order of the table's key; `rows` is about how many there are (the largest
// tables are built first). It reads what it was made from, which must stay alive and
// unchanged until the table is written.
struct table_rows {
    std::string name;
    const char* create_sql;
    std::function<void(SQLite::Database& db)> insert_rows;
    std::size_t rows = 1;
};

// The rows of one table of schema::columns into the table `table` of `db`: each value is bound
// to the column its name says, and insert() ends the row. Every row binds every column anew
// (a column left out would keep an earlier row's value; the debug build stops there).
//
// The rows go in kBatchRows at a time, through one INSERT of that many rows prepared once: a
// statement costs SQLite much beyond its rows' records (its program run, its cursors opened
// and closed, its end), which one statement of a single row pays for every row. So the
// values wait here until their batch is full; finish() inserts the rows of the last one. A
// value is bound when its batch goes in: a text bound in place must stay alive and unchanged
// until then.
template <const auto& Columns>
class row_binder {
  public:
    using column = schema::column_in<Columns>;
    // Rows of one statement: beyond some 64 rows a statement saves no more.
    static constexpr std::size_t kBatchRows = 64;

    row_binder(SQLite::Database& db, const schema::table& table)
        : db_(db), table_(table), values_(kBatchRows * kColumns) {}

    // Every INTEGER column is bound at 64 bits so that large counts are stored whole.
    void integer(column c, std::int64_t v) { set(c).number = v; }
    // A count kept unsigned: its 64 bits as SQLite's signed integer.
    void count(column c, std::uint64_t v) { integer(c, static_cast<std::int64_t>(v)); }
    // A figure without a defined value (no packet, no address, zero duration: infinite or
    // not a number) is stored as NULL, never as inf or NaN.
    void real(column c, double v) {
        if (std::isfinite(v)) {
            set(c, tag::figure).figure = v;
        } else {
            null(c);
        }
    }
    // A text that stays alive and unchanged until the table is written (finish()): bound in
    // place.
    // The texts of a large table's rows lie all over the heap (the addresses of a million
    // hosts, in text order): each is fetched now, while the batch fills, so that binding the
    // batch does not wait for memory text after text.
    void text(column c, const std::string& v) {
        __builtin_prefetch(&v);
        set(c, tag::string).string = &v;
    }
    void text(column c, const char* v) { set(c, tag::chars).chars = v; }
    // A temporary would be gone before its row is inserted: copy() it.
    void text(column c, std::string&& v) = delete;
    // A text made for the row alone: copied.
    void copy(column c, const std::string& v) {
        if (copies_.empty()) copies_.resize(values_.size());
        std::string& kept = copies_[index(c)];
        kept = v;
        set(c, tag::string).string = &kept;
    }
    void null(column c) { set(c, tag::null); }

    // Ends the row with the values set; its batch goes in once it is full.
    void insert() {
#ifndef NDEBUG
        assert(bound_ == (std::uint64_t{1} << kColumns) - 1 && "a column left unbound");
        bound_ = 0;
#endif
        if (++rows_ == kBatchRows) insertBatch();
    }
    // Inserts the rows that wait, the last batch.
    void finish() {
        if (rows_ > 0) insertBatch();
    }

  private:
    static constexpr std::size_t kColumns = std::size(Columns);
    static_assert(kColumns < 64);

    enum class tag { null, number, figure, string, chars };
    struct value {
        tag kind = tag::null;
        std::int64_t number = 0;
        double figure = 0;
        const std::string* string = nullptr;
        const char* chars = nullptr;
    };

    std::size_t index(column c) const {
        return rows_ * kColumns + static_cast<std::size_t>(c.parameter() - 1);
    }
    // The value of column `c` in the row under way, of the kind `kind`.
    value& set(column c, tag kind = tag::number) {
#ifndef NDEBUG
        bound_ |= std::uint64_t{1} << (c.parameter() - 1);
#endif
        value& slot = values_[index(c)];
        slot.kind = kind;
        return slot;
    }

    // Binds the values of the rows that wait to the INSERT of that many rows and runs it.
    void insertBatch() {
        std::optional<SQLite::Statement> tail;
        if (rows_ < kBatchRows) {
            tail.emplace(db_, table_.insert_sql(rows_));
        } else if (!full_) {
            full_.emplace(db_, table_.insert_sql(kBatchRows));
        }
        SQLite::Statement& insert = tail ? *tail : *full_;
        const int parameters = static_cast<int>(rows_ * kColumns);
        for (int p = 0; p < parameters; ++p) {
            const value& v = values_[static_cast<std::size_t>(p)];
            switch (v.kind) {
                case tag::null:
                    insert.bind(p + 1);
                    break;
                case tag::number:
                    insert.bind(p + 1, v.number);
                    break;
                case tag::figure:
                    insert.bind(p + 1, v.figure);
                    break;
                case tag::string:
                    insert.bindNoCopy(p + 1, *v.string);
                    break;
                case tag::chars:
                    insert.bindNoCopy(p + 1, v.chars);
                    break;
            }
        }
        rows_ = 0;
        insert.exec();
        insert.reset();
    }

    SQLite::Database& db_;
    const schema::table& table_;
    std::optional<SQLite::Statement> full_;  // the INSERT of kBatchRows rows, once needed
    std::vector<value> values_;              // kColumns of each row that waits
    std::vector<std::string> copies_;        // the texts copy() keeps, in their values' places
    std::size_t rows_ = 0;                   // rows that wait
#ifndef NDEBUG
    std::uint64_t bound_ = 0;
#endif
};

// The table of schema::columns `Columns` whose rows insert(binder) binds and inserts, with a
// row_binder<Columns>; `rows` is about how many there are.
template <const auto& Columns, class Insert>
table_rows rows_of(Insert insert, std::size_t rows = 1) {
    const schema::table& table = schema::table_of<Columns>();
    return {table.name(), table.create_sql(),
            [insert = std::move(insert), &table](SQLite::Database& db) {
                row_binder<Columns> binder(db, table);
                insert(binder);
                binder.finish();
            },
            rows};
}

#endif  // PCAPSTATS_TABLE_ROWS_H
