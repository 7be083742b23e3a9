#include "run/existing_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "export/schema.h"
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

std::optional<existing_database> finished_database(const std::string& capture,
                                                   const std::string& database,
                                                   const std::string& labels_sha256) {
    struct stat captured {
    }, stored{};
    if (::stat(capture.c_str(), &captured) != 0 || !S_ISREG(captured.st_mode) ||
        ::stat(database.c_str(), &stored) != 0 || !S_ISREG(stored.st_mode)) {
        return std::nullopt;
    }
    const auto capture_bytes = static_cast<std::uint64_t>(captured.st_size);
    try {
        SQLite::Database db = statistics_db::openForReading(database);
        std::set<std::string> present;
        SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (names.executeStep()) present.insert(names.getColumn(0).getString());
        for (const auto* tables : {&schema::statistics_tables(), &schema::wire_tables()}) {
            for (const schema::table* t : *tables) {
                if (present.count(t->name()) == 0) return std::nullopt;
            }
        }
        // Made with the same labels file, or with none as this run.
        std::string stored_labels;
        SQLite::Statement labelled(
            db, "SELECT 1 FROM pragma_table_info('capture_info') WHERE name = 'labelsSha256'");
        if (labelled.executeStep()) {
            const SQLite::Column c = db.execAndGet("SELECT labelsSha256 FROM capture_info");
            if (!c.isNull()) stored_labels = c.getString();
        }
        if (stored_labels != labels_sha256) return std::nullopt;
        if (!labels_sha256.empty()) {
            for (const schema::table* t : schema::label_tables()) {
                if (present.count(t->name()) == 0) return std::nullopt;
            }
        }
        // The export drops capture_info first and writes it after every other table has
        // gone in, so its record vouches for the tables beside it.
        SQLite::Statement record(db, "SELECT fileBytes, sha256 FROM capture_info");
        if (!record.executeStep() || record.getColumn(0).isNull() || record.getColumn(1).isNull()) {
            return std::nullopt;
        }
        const std::int64_t bytes = record.getColumn(0).getInt64();
        const std::string sha256 = record.getColumn(1).getString();
        if (record.executeStep()) return std::nullopt;  // one record, or it is not ours
        if (bytes < 0 || static_cast<std::uint64_t>(bytes) != capture_bytes) return std::nullopt;

        existing_database figures;
        SQLite::Statement packets(db, "SELECT packetCount FROM file_statistics");
        if (!packets.executeStep() || packets.getColumn(0).isNull()) return std::nullopt;
        figures.packets = static_cast<std::uint64_t>(packets.getColumn(0).getInt64());
        figures.hosts = static_cast<std::uint64_t>(
            db.execAndGet("SELECT count(*) FROM ip_statistics").getInt64());
        // Only now the read of the whole capture.
        if (digest_of(capture) != sha256) return std::nullopt;
        return figures;
    } catch (const SQLite::Exception&) {
        // Not a database this program can read: a run writes it again, or says why not.
        return std::nullopt;
    }
}
