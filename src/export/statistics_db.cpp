#include "export/statistics_db.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "export/schema.h"
#include "export/scratch_file.h"
#include "export/sqlite_setup.h"
#include "store/text_prefix.h"

std::string statistics_db::filePath(std::string database_path) {
    if (database_path.find(".sqlite3") == std::string::npos) {
        database_path += ".sqlite3";
    }
    return database_path;
}

namespace {

std::atomic<std::int64_t> busy_timeout_ms{statistics_db::kDefaultBusyTimeout.count()};

// SQLite's busy handler: waits in growing steps, as SQLite's own timeout does, until the
// lock is free or the time is up. Standard error tells once per table that it waits, so that
// a run that seems to hang says why.
int waitForLock(void* context, int count) {
    auto& wait = *static_cast<statistics_db::lock_wait*>(context);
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
                         wait.database.c_str(), wait.table.c_str(), wait.table.empty() ? "" : " ",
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

}  // namespace

void statistics_db::lock_wait::waitFor(SQLite::Database& connection) {
    sqlite3_busy_handler(connection.getHandle(), waitForLock, this);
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
        lock_wait wait{path, "", std::chrono::milliseconds(busy_timeout_ms.load()), {}};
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

namespace {

// Pages of 16 KiB for the databases this program creates: a table of a million rows then
// takes a quarter of the pages, page splits and writes it takes with SQLite's 4 KiB, and is
// copied in about a fifth less time. A database that already holds something keeps its page
// size.
constexpr const char* kPageSize = "16384";

}  // namespace

statistics_db::statistics_db(std::string database_path, run_mode mode) : mode(mode) {
    configure_sqlite();
    const std::string path = filePath(std::move(database_path));
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0,
                                            "");
    lock_waits.database = path;
    lock_waits.timeout = std::chrono::milliseconds(busy_timeout_ms.load());
    lock_waits.waitFor(*db);
    // Reads nothing: it only takes effect when the first table is written to an empty file.
    db->exec(std::string("PRAGMA page_size = ") + kPageSize);
    directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
}

namespace {

// A figure that has no value (no packet, no address, zero duration) is stored as NULL,
// never as inf or NaN.
void bindReal(SQLite::Statement& query, int index, double value) {
    if (std::isfinite(value)) {
        query.bind(index, value);
    } else {
        query.bind(index);
    }
}

// Every INTEGER column is bound at 64 bits so that large counts are stored whole.
void bindInteger(SQLite::Statement& query, int index, std::int64_t value) {
    query.bind(index, value);
}

// Texts of the store are bound in place: they outlive the statement and stay unchanged.
void bindText(SQLite::Statement& query, int index, const std::string& text) {
    query.bindNoCopy(index, text);
}

using table_rows = statistics_db::table_rows;

// The text a row's key starts with: the key itself or the first field of a tuple.
template <typename Key>
const std::string& leadingText(const Key& key) {
    if constexpr (std::is_convertible_v<const Key&, const std::string&>) {
        return key;
    } else {
        return std::get<0>(key);
    }
}

// Calls visit(row) for the rows of `rows` sorted by `key(row)`. Rows inserted in the order
// of the table's primary key are appended to the table and to its key index alike; in hash
// order every insert lands on another page of the index. The sort compares prefixes held
// side by side and reads the rows themselves only on a tie: the rows lie scattered over
// the heap, and reading them at every comparison costs most of the sort. (A longer prefix
// would tie less often among addresses of one subnet, at 8 more bytes a row while sorting.)
template <typename Rows, typename Key, typename Visit>
void forEachInKeyOrder(const Rows& rows, Key key, Visit visit) {
    using reference = decltype(*std::begin(rows));
    if constexpr (std::is_reference_v<reference>) {
        // Rows that live in the container: each entry points at its row.
        using row_type = std::remove_reference_t<reference>;
        struct entry {
            std::uint64_t prefix;
            row_type* row;
        };
        std::vector<entry> entries;
        entries.reserve(rows.size());
        for (auto& row : rows) entries.push_back({text_prefix(leadingText(key(row))), &row});
        std::sort(entries.begin(), entries.end(), [&key](const entry& a, const entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return key(*a.row) < key(*b.row);
        });
        for (const entry& e : entries) visit(*e.row);
    } else {
        // Rows made as they are visited (views of the fields): kept aside, in visiting order.
        std::vector<std::remove_cvref_t<reference>> made;
        made.reserve(rows.size());
        for (auto&& row : rows) made.push_back(row);
        struct entry {
            std::uint64_t prefix;
            std::size_t index;
        };
        std::vector<entry> entries;
        entries.reserve(made.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            entries.push_back({text_prefix(leadingText(key(made[i]))), i});
        }
        std::sort(entries.begin(), entries.end(), [&](const entry& a, const entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return key(made[a.index]) < key(made[b.index]);
        });
        for (const entry& e : entries) visit(made[e.index]);
    }
}

// A table of rows that come in key order; a binder that returns bool can skip a row by
// returning false.
template <typename Row, typename Binder>
table_rows orderedTable(const schema::table& table, ordered_rows<Row> rows, Binder bind_row) {
    const std::size_t count = rows.size;
    return {table.name(), table.create_sql(), table.insert_sql(),
            [rows = std::move(rows), bind_row](SQLite::Statement& query) {
                rows.for_each([&](const Row& row) {
                    if constexpr (std::is_same_v<decltype(bind_row(query, row)), bool>) {
                        if (!bind_row(query, row)) return;
                    } else {
                        bind_row(query, row);
                    }
                    query.exec();
                    query.reset();
                });
            },
            count};
}

// The elements of `rows`, visited in the order `key` gives.
template <typename Rows, typename Key>
auto sortedRows(const Rows& rows, Key key) {
    using Row = std::remove_cvref_t<decltype(*std::begin(rows))>;
    return ordered_rows<Row>{[&rows, key](const std::function<void(const Row&)>& visit) {
                                 forEachInKeyOrder(rows, key, visit);
                             },
                             rows.size()};
}

// A table whose rows are the elements of `rows`, inserted in the order `key` gives.
template <typename Rows, typename Key, typename Binder>
table_rows mapTable(const schema::table& table, const Rows& rows, Key key, Binder bind_row) {
    return orderedTable(table, sortedRows(rows, key), bind_row);
}

// The page cache of each connection, as a cache_size value (negative: KiB). The rows of a
// table arrive in the order of its key and a copy reads them in that order, so a build or a
// copy only appends to its b-trees and keeps just their rightmost pages busy: a small cache
// holds those, and SQLite's default of 2 MB per connection and per attached database would
// mostly keep pages that are never touched again, several times over while tables are built
// side by side.
constexpr const char* kCacheSize = "-128";

// Creates the table in the empty scratch database at `path` and inserts its rows. The
// scratch database takes the text encoding of the database it is copied into (empty for the
// default), since only a database of the same encoding can be attached to it.
void buildScratch(const table_rows& table, const std::string& path, const std::string& encoding) {
    SQLite::Database scratch(path, SQLite::OPEN_READWRITE);
    // A scratch database that is not complete is thrown away, so it needs neither a
    // journal nor syncs.
    scratch.exec("PRAGMA journal_mode = OFF");
    scratch.exec("PRAGMA synchronous = OFF");
    scratch.exec(std::string("PRAGMA page_size = ") + kPageSize);
    scratch.exec(std::string("PRAGMA cache_size = ") + kCacheSize);
    if (!encoding.empty()) scratch.exec("PRAGMA encoding = '" + encoding + "'");
    SQLite::Transaction transaction(scratch);
    scratch.exec(table.create_sql);
    SQLite::Statement insert(scratch, table.insert_sql);
    table.insert_rows(insert);
    transaction.commit();
}

// Threads that build scratch tables besides the caller's. The build of a large table is
// mostly sorting and SQLite's record and page work, which keeps a core busy; a few threads
// are enough for the copies into the database to follow without waiting.
std::size_t scratchThreads(std::size_t tables) {
    constexpr std::size_t kMaxThreads = 4;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({tables > 0 ? tables - 1 : 0, cores - 1, kMaxThreads});
}

void reportFailure(int& failures, run_mode mode, const std::string& database, const char* reason) {
    ++failures;
    if (mode == run_mode::fixed_driver) {
        std::cout << "Exception in statistics_db: " << reason << "\n" << std::flush;
    } else {
        std::cerr << "pcapstats: " << database << ": a table could not be written: " << reason
                  << std::endl;
    }
}

// Ends the replacement of a table in `db`, whatever became of it: detaches the scratch
// database when one was attached, then reads the database once. A replacement that failed
// after some of its pages had gone to the file leaves their undo to the next reader: the old
// pages wait in the journal beside the file. The read puts them back now, so that the file
// is whole on its own.
struct end_of_replacement {
    SQLite::Database& db;
    bool detach;
    ~end_of_replacement() {
        if (detach) run("DETACH DATABASE pcapstats_scratch");
        run("PRAGMA main.schema_version");
    }
    void run(const char* sql) {
        try {
            db.exec(sql);
        } catch (const std::exception&) {
            // The transaction has ended either way; a journal left behind is rolled back by
            // whoever reads the database next.
        }
    }
};

// Set for each replacement rather than when the database is opened: the pragma reads the
// schema, and a database that is locked or damaged then fails the table, as any other step
// would.
void setCacheSize(SQLite::Database& db, const std::string& schema) {
    db.exec("PRAGMA " + schema + ".cache_size = " + kCacheSize);
}

// The indexes and triggers someone made on one of the tables: dropping the table drops
// them, so each replacement makes them again on the new table, in its own transaction.
// Triggers come last and after the rows, so that the copy does not fire them.
std::vector<std::string> userSchemaOn(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> sql;
    SQLite::Statement query(db,
                            "SELECT sql FROM main.sqlite_master WHERE tbl_name = ? AND "
                            "type IN ('index', 'trigger') AND sql IS NOT NULL "
                            "ORDER BY type = 'trigger', rowid");
    query.bind(1, table);
    while (query.executeStep()) sql.push_back(query.getColumn(0).getString());
    return sql;
}

void restoreUserSchema(SQLite::Database& db, const std::vector<std::string>& sql) {
    for (const std::string& statement : sql) db.exec(statement);
}

// Replaces the table in `db` with the one built in `scratch`.
void copyIn(SQLite::Database& db, const table_rows& table, scratch_file& scratch) {
    {
        SQLite::Statement attach(db, "ATTACH DATABASE ? AS pcapstats_scratch");
        attach.bind(1, scratch.path());
        attach.exec();
    }
    // The connection holds the file open from here on: its name is no longer needed, and a
    // run that dies now leaves nothing behind.
    scratch.remove();
    const end_of_replacement end{db, true};
    setCacheSize(db, "main");
    setCacheSize(db, "pcapstats_scratch");

    // The drop runs inside the transaction, so a failure anywhere leaves the previous table
    // as it was. The copy of a table of the same text is a copy of its pages' records, in
    // key order.
    SQLite::Transaction transaction(db);
    const std::vector<std::string> userSchema = userSchemaOn(db, table.name);
    db.exec("DROP TABLE IF EXISTS main." + table.name);
    db.exec(table.create_sql);
    db.exec("INSERT INTO main." + table.name + " SELECT * FROM pcapstats_scratch." + table.name);
    restoreUserSchema(db, userSchema);
    transaction.commit();
}

// Replaces the table in `db` with one built right there, in one transaction as well.
void buildInPlace(SQLite::Database& db, const table_rows& table) {
    const end_of_replacement end{db, false};
    setCacheSize(db, "main");
    SQLite::Transaction transaction(db);
    const std::vector<std::string> userSchema = userSchemaOn(db, table.name);
    db.exec("DROP TABLE IF EXISTS main." + table.name);
    db.exec(table.create_sql);
    {
        SQLite::Statement insert(db, table.insert_sql);
        table.insert_rows(insert);
    }
    restoreUserSchema(db, userSchema);
    transaction.commit();
}

}  // namespace

void statistics_db::replaceTables(const std::vector<table_rows>& tables) {
    // Scratch files of earlier runs into this directory that were killed on the way.
    scratch_file::remove_stale(directory);
    struct build {
        std::atomic_flag claimed;
        bool done = false;
        std::unique_ptr<scratch_file> file;
        std::exception_ptr error;
    };
    std::vector<build> builds(tables.size());
    std::string encoding;
    try {
        encoding = db->execAndGet("PRAGMA main.encoding").getString();
    } catch (const std::exception&) {
        // A database that cannot be read now fails each table on its own, and says why.
    }
    std::mutex mutex;
    std::condition_variable built;

    auto run = [&](std::size_t i) {
        std::unique_ptr<scratch_file> file;
        std::exception_ptr error;
        try {
            file = std::make_unique<scratch_file>(directory, tables[i].name);
            buildScratch(tables[i], file->path(), encoding);
        } catch (...) {
            error = std::current_exception();
            file.reset();
        }
        {
            std::lock_guard lock(mutex);
            builds[i].file = std::move(file);
            builds[i].error = error;
            builds[i].done = true;
        }
        built.notify_all();
    };
    // The largest tables take longest: started first, they end about when the others do.
    std::vector<std::size_t> by_size(tables.size());
    for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return tables[a].rows > tables[b].rows; });
    auto claim_and_run = [&] {
        for (std::size_t i : by_size) {
            if (!builds[i].claimed.test_and_set()) run(i);
        }
    };

    // The outcome of each table, reported in the order given as soon as the tables before it
    // have theirs.
    std::vector<bool> settled(tables.size());
    std::vector<std::optional<std::string>> failures(tables.size());
    std::size_t reported = 0;
    std::size_t unsettled = tables.size();
    auto settle = [&](std::size_t i, std::optional<std::string> failure) {
        settled[i] = true;
        failures[i] = std::move(failure);
        --unsettled;
        for (; reported < tables.size() && settled[reported]; ++reported) {
            if (failures[reported])
                reportFailure(failed_writers, mode, db->getFilename(), failures[reported]->c_str());
        }
    };

    // Declared last, so that the threads are joined before anything they use goes.
    std::vector<std::jthread> threads;
    try {
        for (std::size_t n = scratchThreads(tables.size()); n > 0; --n) {
            threads.emplace_back(claim_and_run);
        }
    } catch (const std::system_error&) {
        // Fewer threads: this one builds what nobody else has taken.
    }

    // Only this thread writes the database, so the copies follow one another. Each table
    // goes in as soon as its build has ended; while none has, this thread builds one that
    // nobody has started yet right in the database, which spares that table its copy.
    while (unsettled > 0) {
        std::optional<std::size_t> ready;
        std::unique_ptr<scratch_file> file;
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex);
            built.wait(lock, [&] {
                for (std::size_t i = 0; i < tables.size(); ++i) {
                    if (!settled[i] && builds[i].done) {
                        ready = i;
                        return true;
                    }
                }
                return std::any_of(builds.begin(), builds.end(),
                                   [](const build& b) { return !b.claimed.test(); });
            });
            if (ready) {
                file = std::move(builds[*ready].file);
                error = builds[*ready].error;
            }
        }
        std::optional<std::string> failure;
        if (ready) {
            try {
                if (error) std::rethrow_exception(error);
                lock_waits.table = tables[*ready].name;
                lock_waits.told = false;
                copyIn(*db, tables[*ready], *file);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            settle(*ready, std::move(failure));
            continue;
        }
        // The smallest first: a copy may be ready by the time it is in.
        for (auto it = by_size.rbegin(); it != by_size.rend(); ++it) {
            const std::size_t i = *it;
            if (builds[i].claimed.test_and_set()) continue;
            try {
                lock_waits.table = tables[i].name;
                lock_waits.told = false;
                buildInPlace(*db, tables[i]);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            settle(i, std::move(failure));
            break;
        }
    }
}

void statistics_db::emptyTable(const std::string& name) {
    try {
        lock_waits.table = name;
        lock_waits.told = false;
        SQLite::Statement exists(
            *db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?");
        exists.bind(1, name);
        if (!exists.executeStep()) return;
        exists.reset();
        SQLite::Transaction transaction(*db);
        db->exec("DELETE FROM main." + name);
        transaction.commit();
    } catch (const std::exception& e) {
        reportFailure(failed_writers, mode, db->getFilename(), e.what());
    }
}

namespace {

// Rows of (address, entry_ipStat), from a map or from a store's host table.
template <typename Row>
table_rows hostsTable(ordered_rows<Row> hosts) {
    return orderedTable(schema::ip_statistics(), std::move(hosts),
                        [](SQLite::Statement& q, const auto& row) {
                            const entry_ipStat& e = row.second;
                            bindText(q, 1, row.first);
                            bindInteger(q, 2, e.pkts_received);
                            bindInteger(q, 3, e.pkts_sent);
                            bindReal(q, 4, e.kbytes_received);
                            bindReal(q, 5, e.kbytes_sent);
                            bindReal(q, 6, e.max_pkt_rate);
                            bindReal(q, 7, e.min_pkt_rate);
                            bindText(q, 8, hostClass(row.first, e));
                            // No anomaly score is computed.
                            bindReal(q, 9, 0.0f);
                            bindReal(q, 10, 0.0f);
                        });
}

// The order of a host table's key.
template <typename Row>
const std::string& hostKey(const Row& row) {
    return row.first;
}

}  // namespace

table_rows statistics_db::ipTable(
    const std::unordered_map<std::string, entry_ipStat>& ipStatistics) {
    return hostsTable(
        sortedRows(ipStatistics, hostKey<std::pair<const std::string, entry_ipStat>>));
}

table_rows statistics_db::ipTable(const host_view& hosts) {
    return hostsTable(sortedRows(hosts, hostKey<host_view::row>));
}

table_rows statistics_db::ipTable(ordered_rows<host_view::row> hosts) {
    return hostsTable(std::move(hosts));
}

namespace {

// The four distribution tables share one shape: address, value, count.
template <typename Key, typename Field>
table_rows distributionTable(const schema::table& table,
                             const std::unordered_map<Key, int>& distribution, Field Key::*value) {
    return mapTable(
        table, distribution,
        [value](const auto& row) { return std::tie(row.first.ipAddress, row.first.*value); },
        [value](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindInteger(q, 2, row.first.*value);
            bindInteger(q, 3, row.second);
        });
}

}  // namespace

table_rows statistics_db::ttlTable(const std::unordered_map<ipAddress_ttl, int>& ttlDistribution) {
    return distributionTable(schema::ip_ttl(), ttlDistribution, &ipAddress_ttl::ttlValue);
}

table_rows statistics_db::protocolsTable(
    const std::unordered_map<ipAddress_protocol, int>& protocolDistribution) {
    return mapTable(
        schema::ip_protocols(), protocolDistribution,
        [](const auto& row) { return std::tie(row.first.ipAddress, row.first.protocol); },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindText(q, 2, row.first.protocol);
            bindInteger(q, 3, row.second);
        });
}

table_rows statistics_db::portsTable(
    const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics) {
    return mapTable(
        schema::ip_ports(), portsStatistics,
        [](const auto& row) {
            return std::tie(row.first.ipAddress, row.first.trafficDirection, row.first.portNumber);
        },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindText(q, 2, row.first.trafficDirection);
            bindInteger(q, 3, row.first.portNumber);
            bindInteger(q, 4, row.second);
        });
}

table_rows statistics_db::ipMacTable(
    const std::unordered_map<std::string, std::string>& IpMacStatistics) {
    return mapTable(
        schema::ip_mac(), IpMacStatistics,
        [](const auto& row) -> const std::string& { return row.first; },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first);
            bindText(q, 2, row.second);
        });
}

namespace {

// The distribution tables from rows whose texts stay in the store.
table_rows distributionRowsTable(const schema::table& table, ordered_rows<distribution_row> rows) {
    return orderedTable(table, std::move(rows),
                        [](SQLite::Statement& q, const distribution_row& row) {
                            bindText(q, 1, *row.address);
                            bindInteger(q, 2, row.value);
                            bindInteger(q, 3, row.count);
                        });
}

ordered_rows<distribution_row> sortedDistribution(const std::vector<distribution_row>& rows) {
    return sortedRows(
        rows, [](const distribution_row& row) { return std::tie(*row.address, row.value); });
}

}  // namespace

table_rows statistics_db::ttlTable(const std::vector<distribution_row>& rows) {
    return ttlTable(sortedDistribution(rows));
}
table_rows statistics_db::mssTable(const std::vector<distribution_row>& rows) {
    return mssTable(sortedDistribution(rows));
}
table_rows statistics_db::tosTable(const std::vector<distribution_row>& rows) {
    return tosTable(sortedDistribution(rows));
}
table_rows statistics_db::winTable(const std::vector<distribution_row>& rows) {
    return winTable(sortedDistribution(rows));
}

table_rows statistics_db::ttlTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::ip_ttl(), std::move(rows));
}

table_rows statistics_db::mssTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::tcp_mss_dist(), std::move(rows));
}

table_rows statistics_db::tosTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::ip_tos(), std::move(rows));
}

table_rows statistics_db::winTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::tcp_syn_win(), std::move(rows));
}

table_rows statistics_db::protocolsTable(const std::vector<protocol_row>& rows) {
    return protocolsTable(sortedRows(
        rows, [](const protocol_row& row) { return std::tie(*row.address, *row.protocol); }));
}

table_rows statistics_db::protocolsTable(ordered_rows<protocol_row> rows) {
    return orderedTable(schema::ip_protocols(), std::move(rows),
                        [](SQLite::Statement& q, const protocol_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.protocol);
                            bindInteger(q, 3, row.count);
                        });
}

table_rows statistics_db::portsTable(const std::vector<port_row>& rows) {
    return portsTable(sortedRows(rows, [](const port_row& row) {
        return std::tie(*row.address, *row.direction, row.port);
    }));
}

table_rows statistics_db::portsTable(ordered_rows<port_row> rows) {
    return orderedTable(schema::ip_ports(), std::move(rows),
                        [](SQLite::Statement& q, const port_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.direction);
                            bindInteger(q, 3, row.port);
                            bindInteger(q, 4, row.count);
                        });
}

table_rows statistics_db::ipMacTable(const std::vector<mac_row>& rows) {
    return ipMacTable(
        sortedRows(rows, [](const mac_row& row) -> const std::string& { return *row.address; }));
}

table_rows statistics_db::ipMacTable(ordered_rows<mac_row> rows) {
    return orderedTable(schema::ip_mac(), std::move(rows),
                        [](SQLite::Statement& q, const mac_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.mac);
                        });
}

table_rows statistics_db::fileTable(std::int64_t packetCount, float captureDuration,
                                    std::string timestampFirstPkt, std::string timestampLastPkt,
                                    float avgPacketRate, float avgPacketSize,
                                    float avgPacketsSentPerHost, float avgBandwidthIn,
                                    float avgBandwidthOut) {
    const schema::table& table = schema::file_statistics();
    return {table.name(), table.create_sql(), table.insert_sql(), [=](SQLite::Statement& q) {
                bindInteger(q, 1, packetCount);
                // A number bound into the TEXT column is stored as its text form.
                bindReal(q, 2, captureDuration);
                q.bind(3, timestampFirstPkt);
                q.bind(4, timestampLastPkt);
                bindReal(q, 5, avgPacketRate);
                bindReal(q, 6, avgPacketSize);
                bindReal(q, 7, avgPacketsSentPerHost);
                bindReal(q, 8, avgBandwidthIn);
                bindReal(q, 9, avgBandwidthOut);
                q.exec();
            }};
}

table_rows statistics_db::mssTable(const std::unordered_map<ipAddress_mss, int>& mssDistribution) {
    return distributionTable(schema::tcp_mss_dist(), mssDistribution, &ipAddress_mss::mssValue);
}

table_rows statistics_db::tosTable(const std::unordered_map<ipAddress_tos, int>& tosDistribution) {
    return distributionTable(schema::ip_tos(), tosDistribution, &ipAddress_tos::tosValue);
}

table_rows statistics_db::winTable(const std::unordered_map<ipAddress_win, int>& winDistribution) {
    return distributionTable(schema::tcp_syn_win(), winDistribution, &ipAddress_win::winSize);
}

table_rows statistics_db::convTable(const std::vector<conversation_row>& rows) {
    return convTable(sortedRows(rows, [](const conversation_row& row) {
        return std::tie(*row.addressA, row.portA, *row.addressB, row.portB);
    }));
}

table_rows statistics_db::convTable(ordered_rows<conversation_row> rows) {
    return orderedTable(schema::conv_statistics(), std::move(rows),
                        [](SQLite::Statement& q, const conversation_row& row) {
                            // Conversations of a single packet have no delay and get no row.
                            if (row.pkts_count <= 1) return false;
                            const delay_figures delays =
                                row.delays != nullptr ? row.delays->figures() : delay_figures{};
                            bindText(q, 1, *row.addressA);
                            bindInteger(q, 2, row.portA);
                            bindText(q, 3, *row.addressB);
                            bindInteger(q, 4, row.portB);
                            bindInteger(q, 5, row.pkts_count);
                            bindInteger(q, 6, delays.avg);
                            bindInteger(q, 7, delays.variance);
                            // A record without delays has no extremes.
                            if (delays.has_delays) {
                                bindInteger(q, 8, delays.min);
                                bindInteger(q, 9, delays.max);
                            } else {
                                q.bind(8);
                                q.bind(9);
                            }
                            return true;
                        });
}

table_rows statistics_db::intervalTable(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    return mapTable(
        schema::interval_statistics(), intervalStatistics,
        [](const auto& row) -> const std::string& { return row.first; },
        [](SQLite::Statement& q, const auto& row) {
            const entry_intervalStat& e = row.second;
            bindText(q, 1, row.first);
            bindInteger(q, 2, e.pkts_count);
            bindReal(q, 3, e.kbytes);
            bindReal(q, 4, e.ip_src_entropy);
            bindReal(q, 5, e.ip_dst_entropy);
            bindReal(q, 6, e.ip_src_cum_entropy);
            bindReal(q, 7, e.ip_dst_cum_entropy);
            bindInteger(q, 8, e.payload_count);
            bindInteger(q, 9, e.incorrect_checksum_count);
            bindInteger(q, 10, e.correct_checksum_count);
            bindInteger(q, 11, e.new_ip_count);
            bindInteger(q, 12, e.new_ttl_count);
            bindInteger(q, 13, e.new_win_size_count);
            bindInteger(q, 14, e.new_tos_count);
            bindInteger(q, 15, e.new_mss_count);
        });
}
