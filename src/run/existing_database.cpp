#include "run/existing_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <type_traits>

#include "export/export_lock.h"
#include "export/schema.h"
#include "export/schema_check.h"
#include "export/statistics_db.h"
#include "read/file_digest.h"

namespace {

// The SHA-256 of the file at `path`, or empty when it cannot be read whole.
std::string digest_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string sha;
    try {
        file_digest digest(fd);
        sha = digest.finish().sha256;
    } catch (const std::runtime_error&) {
        sha.clear();
    }
    ::close(fd);
    return sha;
}

}  // namespace

std::string skipped_text(const std::string& capture, const std::string& database) {
    return capture + ": skipped: " + database + " is complete and was made from this capture";
}

namespace {

// What a database says of the export that wrote it.
struct export_record {
    existing_database figures;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string row;  // the whole record, which a later export would change (its start, ...)
};

// Whether the record's column `name` holds `value` (nullopt: NULL).
template <typename T>
bool holds(SQLite::Database& db, const char* name, const std::optional<T>& value) {
    const SQLite::Column c = db.execAndGet(std::string("SELECT ") + name + " FROM capture_info");
    if (c.isNull() || !value) return c.isNull() && !value;
    if constexpr (std::is_same_v<T, std::string>) {
        return c.getString() == *value;
    } else {
        return c.getInt64() == static_cast<std::int64_t>(*value);
    }
}

template <typename T>
std::optional<T> unless_empty(const T& value) {
    return value == T{} ? std::nullopt : std::optional<T>(value);
}

// The record of a whole export in `database`, made from the records `asked` names; nullopt
// when it is not one.
std::optional<export_record> read_record(const std::string& database, const asked_records& asked) {
    try {
        SQLite::Database db = statistics_db::openForReading(database);
        // Every table with every column: a database missing one is not a whole export.
        for (const auto* tables : {&schema::statistics_tables(), &schema::wire_tables()}) {
            if (!schema::missing_from(db, *tables).empty()) return std::nullopt;
        }
        // The same records read: another filter, range or tunnels make other tables.
        if (!holds(db, "filter", unless_empty(asked.filter)) ||
            !holds(db, "timeFrom", asked.from) || !holds(db, "timeTo", asked.to) ||
            !holds(db, "tunnels", std::optional<std::int64_t>(asked.tunnels ? 1 : 0))) {
            return std::nullopt;
        }
        // Made with the same labels file, or with none as this run.
        const std::string& labels_sha256 = asked.labels_sha256;
        std::string stored_labels;
        SQLite::Statement labelled(
            db, "SELECT 1 FROM pragma_table_info('capture_info') WHERE name = 'labelsSha256'");
        if (labelled.executeStep()) {
            const SQLite::Column c = db.execAndGet("SELECT labelsSha256 FROM capture_info");
            if (!c.isNull()) stored_labels = c.getString();
        }
        if (stored_labels != labels_sha256) return std::nullopt;
        if (!labels_sha256.empty() && !schema::missing_from(db, schema::label_tables()).empty()) {
            return std::nullopt;
        }
        // The export drops capture_info first and writes it after every other table has
        // gone in, so its record vouches for the tables beside it.
        SQLite::Statement record(db, "SELECT fileBytes, sha256, * FROM capture_info");
        if (!record.executeStep() || record.getColumn(0).isNull() || record.getColumn(1).isNull()) {
            return std::nullopt;
        }
        export_record found;
        const std::int64_t bytes = record.getColumn(0).getInt64();
        if (bytes < 0) return std::nullopt;
        found.bytes = static_cast<std::uint64_t>(bytes);
        found.sha256 = record.getColumn(1).getString();
        for (int k = 2; k < record.getColumnCount(); ++k) {
            found.row += record.getColumn(k).getString() + '\x1f';
        }
        if (record.executeStep()) return std::nullopt;  // one record, or it is not ours

        SQLite::Statement packets(db, "SELECT packetCount FROM file_statistics");
        if (!packets.executeStep() || packets.getColumn(0).isNull()) return std::nullopt;
        found.figures.packets = static_cast<std::uint64_t>(packets.getColumn(0).getInt64());
        found.figures.hosts = static_cast<std::uint64_t>(
            db.execAndGet("SELECT count(*) FROM ip_statistics").getInt64());
        return found;
    } catch (const SQLite::Exception&) {
        // Not a database this program can read: a run writes it again, or says why not.
        return std::nullopt;
    }
}

// The record, read while no export into the database runs.
std::optional<export_record> read_record_between_exports(const std::string& database,
                                                         const asked_records& asked,
                                                         std::chrono::milliseconds wait) {
    const export_lock lock = export_lock::for_reading(database, wait);
    return read_record(database, asked);
}

}  // namespace

std::optional<existing_database> finished_database(const std::string& capture,
                                                   const std::string& database,
                                                   const asked_records& asked,
                                                   std::chrono::milliseconds wait) {
    struct stat captured {
    }, stored{};
    if (::stat(capture.c_str(), &captured) != 0 || !S_ISREG(captured.st_mode) ||
        ::stat(database.c_str(), &stored) != 0 || !S_ISREG(stored.st_mode)) {
        return std::nullopt;
    }
    const std::optional<export_record> before = read_record_between_exports(database, asked, wait);
    if (!before || before->bytes != static_cast<std::uint64_t>(captured.st_size)) {
        return std::nullopt;
    }
    // Only now the read of the whole capture, without the lock, which a writer would wait
    // for meanwhile; an export that came in between shows in the record.
    if (digest_of(capture) != before->sha256) return std::nullopt;
    const std::optional<export_record> after = read_record_between_exports(database, asked, wait);
    if (!after || after->row != before->row) return std::nullopt;
    return before->figures;
}
