/*
 * Copies four tables of a pcapstats database into one CSV file each. `write_files` first checks
 * that the tables and columns are there, then builds a SELECT for each table from the schema's
 * column list, writes the header from that same list and streams the rows through `value` into a
 * `pending_csv`. Header and rows line up only because both follow this one list, in which a time
 * column takes two fields. A file gets its final name in `commit` alone. `prepare_directory` has
 * to come first where the directory may be missing, since `write_files` does not create it.
 */
#include "report/csv_export.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/output_file.h"
#include "export/schema.h"
#include "export/statistics_db.h"
#include "store/capture_info.h"

namespace csv_export {

namespace {

// A file written under a temporary name beside its target and renamed onto it once whole.
class pending_csv {
  public:
    explicit pending_csv(std::string target) : target_(std::move(target)) {
        const std::filesystem::path t(target_);
        // A name that is taken (EEXIST) moves on to the next number, for up to 100 names; any
        // other error ends the loop at once, so that `fail` reports its errno.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            fd_ = temp_.create(
                (t.parent_path() / ("." + t.filename().string() + "." + std::to_string(::getpid()) +
                                    "-" + std::to_string(attempt) + ".tmp"))
                    .string());
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) fail();
        buffer_.reserve(kBuffer);
    }
    pending_csv(const pending_csv&) = delete;
    pending_csv& operator=(const pending_csv&) = delete;
    ~pending_csv() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Text collects until the buffer holds 64 KiB or more, so a row costs no system call of its
    // own. What is left at the end goes out only in `commit`.
    void write(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= kBuffer) flush();
    }
    void commit() {
        // The order matters: the rest of the buffer is written, then the descriptor closed, as
        // close may still report a failed write, and the rename is tried only when both succeeded.
        // `fd_` is cleared first so that the destructor does not close it again.
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || !temp_.commit_as(target_, true)) fail();
    }

  private:
    static constexpr std::size_t kBuffer = 1 << 16;
    void flush() {
        std::string_view text = buffer_;
        while (!text.empty()) {
            // write may take less than it was given: the view drops the n bytes taken and the loop
            // goes on with the rest. A call interrupted by a signal is repeated.
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        buffer_.clear();
    }
    [[noreturn]] void fail() {
        throw std::runtime_error(target_ + ": cannot write the CSV file: " + std::strerror(errno));
    }

    std::string target_;
    output_file temp_;
    int fd_ = -1;
    std::string buffer_;
};

// A column of a CSV file: what it is selected as, and its schema column.
struct selected {
    std::string expression;
    const schema::column* column;
};

// The columns of `t` from the `from`th on, under `alias`.
void select_columns(std::vector<selected>& list, const schema::table& t, const char* alias,
                    std::size_t from = 0) {
    // `from` skips leading columns. `write_files` passes 1 for the features and, for a labelled
    // table, the plain table's column count, which leaves just the label columns as long as the
    // labelled table lists the plain ones first.
    for (std::size_t k = from; k < t.columns().size(); ++k) {
        list.push_back({std::string(alias) + "." + t.columns()[k].name, &t.columns()[k]});
    }
}

// The columns as the CSV file has them: their names, with the ISO 8601 text after each time.
void header(std::string& line, const std::vector<selected>& list) {
    for (const selected& s : list) {
        if (!line.empty()) line += ',';
        line += s.column->name;
        if (s.column->time) {
            line += ',';
            line += s.column->name;
            line += "Utc";
        }
    }
}

// Appends one field, or two for a time column, whatever the stored type: each case adds the second
// comma when `time` is set, or the row would shift against its header. Only an integer time gets
// ISO 8601 text; a NULL time becomes a lone comma, two empty fields.
void value(std::string& line, const SQLite::Column& v, bool time) {
    char number[32];
    switch (v.getType()) {
        case SQLITE_NULL:
            if (time) line += ',';
            return;
        case SQLITE_INTEGER: {
            const std::int64_t i = v.getInt64();
            const auto end = std::to_chars(number, number + sizeof number, i).ptr;
            line.append(number, end);
            if (time) {
                line += ',';
                line += iso8601_utc(i);
            }
            return;
        }
        case SQLITE_FLOAT: {
            // The shortest text that reads back as the same double.
            const auto end = std::to_chars(number, number + sizeof number, v.getDouble()).ptr;
            line.append(number, end);
            if (time) line += ',';
            return;
        }
        default:
            line += field(v.getString());
            if (time) line += ',';
            return;
    }
}

// The columns of `t` that `db` lacks.
std::vector<std::string> missing_columns(SQLite::Database& db, const schema::table& t) {
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    columns.bind(1, t.name());
    std::vector<std::string> present, missing;
    while (columns.executeStep()) present.push_back(columns.getColumn(0).getString());
    for (const schema::column& c : t.columns()) {
        if (std::find(present.begin(), present.end(), c.name) == present.end()) {
            missing.push_back(std::string(t.name()) + "." + c.name);
        }
    }
    // No columns at all means no table: name it once in place of a list of all its columns.
    if (present.empty()) return {std::string("table ") + t.name()};
    return missing;
}

struct csv_table {
    std::string file;
    const schema::table* table;
    // The table as a labelled run writes it, its label columns after the others; or null.
    const schema::table* labelled;
};

const std::vector<csv_table>& tables() {
    static const std::vector<csv_table> all = {
        {"flows.csv", &schema::flows(), &schema::labelled_flows()},
        {"hosts.csv", &schema::hosts(), nullptr},
        {"time_bins.csv", &schema::time_bins(), nullptr},
        {"capture_info.csv", &schema::capture_info(), &schema::labelled_capture_info()}};
    return all;
}

}  // namespace

const std::vector<std::string>& file_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const csv_table& t : tables()) n.push_back(t.file);
        return n;
    }();
    return names;
}

std::string field(const std::string& text) {
    // An empty text falls through to the quoting and comes out as two quotes. A text with a quote
    // inside, such as a"b, becomes "a""b".
    if (!text.empty() && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + '"';
}

void prepare_directory(const std::string& dir) {
    std::error_code ec;
    // If `exists` itself fails it returns false, and `create_directories` below gives the reason.
    // A directory already there is no error to that call.
    if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
        throw std::runtime_error(dir + ": --csv names a directory, and this is not one");
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error(dir + ": cannot create the directory: " + ec.message());
}

void write_files(const std::string& database, const std::string& dir) {
    SQLite::Database db = [&database] {
        try {
            return statistics_db::openForReading(database);
        } catch (const SQLite::Exception& e) {
            throw std::runtime_error(database + ": cannot read the database: " + e.what());
        }
    }();
    // SQLite's errors get the database's name in the handler below. The runtime_errors thrown
    // inside, for missing columns or failed writes, are not SQLite::Exception and pass through
    // with their own message.
    try {
        // The required columns are checked before the first file is opened, so a database that
        // lacks one yields no files. A failure further on leaves the files already committed in
        // place.
        std::vector<std::string> missing;
        for (const csv_table& t : tables()) {
            for (std::string& m : missing_columns(db, *t.table)) missing.push_back(std::move(m));
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
            throw std::runtime_error(database +
                                     ": no CSV files: the database lacks what pcapstats "
                                     "writes (" +
                                     list + ")");
        }
        const schema::table& features = schema::flow_features();
        // The features are optional but not in part: when one column is missing, flows.csv is
        // written without any of them.
        const bool with_features = missing_columns(db, features).empty();
        for (const csv_table& t : tables()) {
            // The rows in the order of the table's key; flows beside their features, and the
            // label columns of a labelled run last, where classifiers look for the label.
            const bool joined = t.table == &schema::flows() && with_features;
            std::vector<selected> list;
            select_columns(list, *t.table, "t");
            if (joined) select_columns(list, features, "f", 1);
            if (t.labelled != nullptr && missing_columns(db, *t.labelled).empty()) {
                select_columns(list, *t.labelled, "t", t.table->columns().size());
            }
            std::string sql = "SELECT ";
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (k > 0) sql += ", ";
                sql += list[k].expression;
            }
            sql += std::string(" FROM ") + t.table->name() + " t";
            // LEFT JOIN keeps a flow that has no features row; its feature cells are NULL and so
            // stay empty.
            if (joined) sql += std::string(" LEFT JOIN ") + features.name() + " f USING (flowId)";
            if (!t.table->key().empty()) {
                sql += " ORDER BY t.";
                sql += t.table->key().front();
            }
            std::vector<bool> times;
            // One flag for each SELECT expression, so index k here is result column k below.
            for (const selected& c : list) times.push_back(c.column->time);
            std::string line;
            header(line, list);
            line += "\r\n";
            // Lives for one table: an exception from the query or a write destroys it before
            // `commit`, and the target is not replaced.
            pending_csv out((std::filesystem::path(dir) / t.file).string());
            out.write(line);
            SQLite::Statement rows(db, sql);
            while (rows.executeStep()) {
                line.clear();
                for (int k = 0; k < rows.getColumnCount(); ++k) {
                    if (k > 0) line += ',';
                    value(line, rows.getColumn(k), times[static_cast<std::size_t>(k)]);
                }
                line += "\r\n";
                out.write(line);
            }
            out.commit();
        }
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(database + ": cannot read the database: " + e.what());
    }
}

}  // namespace csv_export
