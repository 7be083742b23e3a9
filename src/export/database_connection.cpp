#include "export/database_connection.h"

#include <SQLiteCpp/Backup.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/terminal_text.h"
#include "export/export_lock.h"
#include "export/scratch_file.h"
#include "export/sqlite_setup.h"
#include "export/statistics_db.h"

namespace {

std::atomic<std::int64_t> busy_timeout_ms{statistics_db::kDefaultBusyTimeout.count()};

// SQLite's busy handler: waits in growing steps, as SQLite's own timeout does, until the
// lock is free or the time is up. Standard error tells once per table that it waits, so that
// a run that seems to hang says why.
int waitForLock(void* context, int count) {
    auto& wait = *static_cast<database_connection::lock_wait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (wait.ran_out || wait.timeout.count() <= 0) return 0;
    if (count == 0) {
        wait.began = now;
        if (!wait.told) {
            wait.told = true;
            std::cout.flush();
            std::fprintf(stderr,
                         "pcapstats: %s: %s%swaits for a lock another connection holds "
                         "(at most %.3g s)\n",
                         terminal_text::escaped(wait.database).c_str(), wait.table.c_str(),
                         wait.table.empty() ? "" : " ",
                         static_cast<double>(wait.timeout.count()) / 1000.0);
            std::fflush(stderr);
        }
    }
    const auto left =
        wait.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - wait.began);
    if (left.count() <= 0) {
        wait.ran_out = true;
        return 0;
    }
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    constexpr int kLast = sizeof kSteps / sizeof kSteps[0] - 1;
    const std::chrono::milliseconds step(kSteps[std::min(count, kLast)]);
    std::this_thread::sleep_for(std::min(step, left));
    return 1;
}

// Pages of 16 KiB for the databases this program creates: a table of a million rows then
// takes a quarter of the pages, page splits and writes it takes with SQLite's 4 KiB, and is
// copied in about a fifth less time. A database that already holds something keeps its page
// size.
constexpr const char* kPageSize = "16384";

// The page cache of each connection, as a cache_size value (negative: KiB). The rows of a
// table arrive in the order of its key and a copy reads them in that order, so a build or a
// copy only appends to its b-trees and keeps just their rightmost pages busy: a small cache
// holds those, and SQLite's default of 2 MB per connection and per attached database would
// mostly keep pages that are never touched again, several times over while tables are built
// side by side.
constexpr const char* kCacheSize = "-128";

}  // namespace

void database_connection::lock_wait::waitFor(SQLite::Database& connection) {
    sqlite3_busy_handler(connection.getHandle(), waitForLock, this);
}

database_connection::database_connection(const std::string& path, new_database how,
                                         export_lock* lock) {
    configure_sqlite();
    directory_ = std::filesystem::path(path).parent_path().string();
    if (directory_.empty()) directory_ = ".";
    struct stat named {};
    const bool missing = ::stat(path.c_str(), &named) != 0 && errno == ENOENT;
    // A file of no bytes holds no table: the export's lock made it to hold the name, or a
    // run killed before its export ended left it.
    const bool placeholder = !missing && lock != nullptr && S_ISREG(named.st_mode) &&
                             named.st_size == 0 && lock->holds(path);
    if (how == new_database::apart && (missing || placeholder)) {
        apart_ = std::make_unique<scratch_file>(directory_, "database");
        if (placeholder) placeholder_ = lock;
        // The mode of the file it replaces, or that a database made under its own name would
        // have; a scratch file is the run's alone.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        const mode_t mode = placeholder ? named.st_mode & 07777 : 0666 & ~mask;
        if (::chmod(apart_->path().c_str(), mode) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    path + ": cannot set the mode of the new database");
        }
    }
    // Only the thread that opens the connection uses it, so SQLite's lock around each call
    // on it is left out: about a tenth of the time of a table's copy.
    db_ = std::make_unique<SQLite::Database>(
        apart_ ? apart_->path() : path,
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 0, "");
    waits_.database = path;
    waits_.timeout = std::chrono::milliseconds(busy_timeout_ms.load());
    waits_.waitFor(*db_);
    // Reads nothing: it only takes effect when the first table is written to an empty file.
    db_->exec(std::string("PRAGMA page_size = ") + kPageSize);
    if (apart_) {
        // Nobody sees the file before it is whole, and a run that dies leaves it for the
        // next to remove: the journal only needs to undo a table that fails, in memory, and
        // the file is synced once, before it is moved into place.
        db_->exec("PRAGMA journal_mode = MEMORY");
        db_->exec("PRAGMA synchronous = OFF");
    }
}

database_connection::~database_connection() = default;

void database_connection::takeWhole(const scratch_file& scratch) {
    SQLite::Database source(scratch.path(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    SQLite::Backup backup(*db_, source);
    backup.executeStep(-1);
}

void database_connection::startWriteback() {
    if (!apart_) return;
    const int fd = ::open(apart_->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // the sync at the end writes it all the same
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

const std::string& database_connection::apartPath() const {
    return apart_->path();
}

bool database_connection::moveIntoPlace() {
    db_.reset();
    const auto fail = [this](const std::string& what) {
        throw std::system_error(errno, std::generic_category(), waits_.database + ": " + what);
    };
    const auto sync = [&](const std::string& file, int flags) {
        const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            errno = error;
            fail("cannot sync " + file);
        }
        ::close(fd);
    };
    sync(apart_->path(), O_RDONLY);
    if (placeholder_ != nullptr) {
        export_lock whole = export_lock::try_for_writing(apart_->path());
        if (whole.held() && placeholder_->holds(waits_.database)) {
            if (!apart_->commit_as(waits_.database, true)) {
                fail("cannot move the new database into place");
            }
            *placeholder_ = std::move(whole);
            apart_.reset();
            sync(directory_, O_RDONLY | O_DIRECTORY);
            return true;
        }
        // Not the empty file any more, or the complete one could not be locked: the tables
        // go into the file under the name, one by one.
        return false;
    }
    if (!apart_->commit_as(waits_.database)) {
        if (errno == EEXIST) return false;
        fail("cannot move the new database into place");
    }
    apart_.reset();
    // The new name, on disk as well.
    sync(directory_, O_RDONLY | O_DIRECTORY);
    return true;
}

void database_connection::writing(const std::string& table) {
    waits_.table = table;
    waits_.told = false;
}

std::string database_connection::encoding() {
    try {
        return db_->execAndGet("PRAGMA main.encoding").getString();
    } catch (const std::exception&) {
        // A database that cannot be read now fails each table on its own, and says why.
        return "";
    }
}

void database_connection::setCacheForReplacement(const std::string& schema) {
    db_->exec("PRAGMA " + schema + ".cache_size = " + kCacheSize);
}

SQLite::Database database_connection::openScratch(const std::string& path,
                                                  const std::string& encoding) {
    // Each scratch database is built by one thread alone: no lock around each call.
    SQLite::Database scratch(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    // A scratch database that is not complete is thrown away, so it needs neither a
    // journal nor syncs.
    scratch.exec("PRAGMA journal_mode = OFF");
    scratch.exec("PRAGMA synchronous = OFF");
    scratch.exec(std::string("PRAGMA page_size = ") + kPageSize);
    scratch.exec(std::string("PRAGMA cache_size = ") + kCacheSize);
    if (!encoding.empty()) scratch.exec("PRAGMA encoding = '" + encoding + "'");
    return scratch;
}

// The rules of the database file that statistics_db offers the run and the reports.

std::string statistics_db::filePath(std::string database_path) {
    if (database_path.find(".sqlite3") == std::string::npos) {
        database_path += ".sqlite3";
    }
    return database_path;
}

void statistics_db::setBusyTimeout(std::chrono::milliseconds timeout) {
    busy_timeout_ms.store(timeout.count());
}

SQLite::Database statistics_db::openForReading(const std::string& path) {
    configure_sqlite();
    const std::int64_t ms = std::min<std::int64_t>(busy_timeout_ms.load(), INT32_MAX);
    return SQLite::Database(path, SQLite::OPEN_READONLY, static_cast<int>(ms));
}

void statistics_db::check(std::string database_path) {
    const std::string path = filePath(std::move(database_path));
    std::string directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    auto fail = [&path](const std::string& reason) {
        throw std::runtime_error(path + ": cannot open the database: " + reason);
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) fail(std::strerror(errno));
        if (::stat(directory.c_str(), &info) != 0) {
            fail(errno == ENOENT ? "the directory " + directory + " does not exist"
                                 : directory + ": " + std::strerror(errno));
        }
        if (!S_ISDIR(info.st_mode)) fail(directory + " is not a directory");
        if (::access(directory.c_str(), W_OK | X_OK) != 0) {
            fail("cannot create it in " + directory + ": " + std::strerror(errno));
        }
        return;
    }
    if (S_ISDIR(info.st_mode)) fail("is a directory");
    configure_sqlite();
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        database_connection::lock_wait wait{
            path, "", std::chrono::milliseconds(busy_timeout_ms.load()), {}};
        wait.waitFor(db);
        // Reading the schema is what tells a database from any other file.
        db.execAndGet("PRAGMA main.schema_version");
        if (sqlite3_db_readonly(db.getHandle(), "main") == 1) fail("the file is read-only");
    } catch (const SQLite::Exception& e) {
        fail(e.what());
    }
    // Each table is replaced in a transaction, whose journal goes next to the file.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        fail("cannot write its journal in " + directory + ": " + std::strerror(errno));
    }
}
