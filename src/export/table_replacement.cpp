#include "export/table_replacement.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/terminal_text.h"
#include "export/scratch_file.h"

namespace table_replacement {

namespace {

// Threads that build scratch tables besides the caller's. The build of a large table is
// mostly sorting and SQLite's record and page work, which keeps a core busy; a few threads
// are enough for the copies into the database to follow without waiting.
std::size_t scratchThreads(std::size_t tables) {
    constexpr std::size_t kMaxThreads = 4;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({tables > 0 ? tables - 1 : 0, cores - 1, kMaxThreads});
}

// Rows of the largest table the writing thread builds right in the database while it waits
// for the builds of the others: some tens of milliseconds of work.
constexpr std::size_t kLargestBuiltHere = std::size_t{1} << 16;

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

void attachScratch(SQLite::Database& db, const std::string& path) {
    SQLite::Statement attach(db, "ATTACH DATABASE ? AS pcapstats_scratch");
    attach.bind(1, path);
    attach.exec();
}

// Replaces the table `name` in the database with the one of the attached scratch database,
// whose CREATE text is `create_sql`, in one transaction.
void copyTable(database_connection& connection, const std::string& name,
               const std::string& create_sql) {
    SQLite::Database& db = connection.db();
    connection.setCacheForReplacement("main");
    connection.setCacheForReplacement("pcapstats_scratch");
    // The drop runs inside the transaction, so a failure anywhere leaves the previous table
    // as it was. The copy of a table of the same text is a copy of its pages' records, in
    // key order.
    SQLite::Transaction transaction(db);
    const std::vector<std::string> userSchema = userSchemaOn(db, name);
    db.exec("DROP TABLE IF EXISTS main." + name);
    db.exec(create_sql);
    db.exec("INSERT INTO main." + name + " SELECT * FROM pcapstats_scratch." + name);
    restoreUserSchema(db, userSchema);
    transaction.commit();
}

// Replaces the table in the database with the one built in `scratch`. Into a database built
// apart that holds nothing yet, the scratch database is copied whole, page by page.
void copyIn(database_connection& connection, const table_rows& table, scratch_file& scratch) {
    if (connection.untouched()) {
        connection.touched();
        connection.takeWhole(scratch);
        return;
    }
    connection.touched();
    SQLite::Database& db = connection.db();
    attachScratch(db, scratch.path());
    // The connection holds the file open from here on: its name is no longer needed, and a
    // run that dies now leaves nothing behind.
    scratch.remove();
    const end_of_replacement end{db, true};
    copyTable(connection, table.name, table.create_sql);
}

// Replaces the table in the database with one built right there, in one transaction as well.
void buildInPlace(database_connection& connection, const table_rows& table) {
    connection.touched();
    SQLite::Database& db = connection.db();
    const end_of_replacement end{db, false};
    connection.setCacheForReplacement("main");
    SQLite::Transaction transaction(db);
    const std::vector<std::string> userSchema = userSchemaOn(db, table.name);
    db.exec("DROP TABLE IF EXISTS main." + table.name);
    db.exec(table.create_sql);
    table.insert_rows(db);
    restoreUserSchema(db, userSchema);
    transaction.commit();
}

}  // namespace

void report(run_mode mode, const std::string& database, const char* reason) {
    if (mode == run_mode::fixed_driver) {
        std::cout << "Exception in statistics_db: " << reason << "\n" << std::flush;
    } else {
        std::cerr << "pcapstats: " << terminal_text::escaped(database)
                  << ": a table could not be written: " << reason << std::endl;
    }
}

int replace(database_connection& db, const std::vector<table_rows>& tables, run_mode mode) {
    // Scratch files of earlier runs into this directory that were killed on the way.
    scratch_file::remove_stale(db.directory());
    struct build {
        std::atomic_flag claimed;
        bool done = false;
        std::unique_ptr<scratch_file> file;
        std::exception_ptr error;
    };
    std::vector<build> builds(tables.size());
    const std::string encoding = db.encoding();
    std::mutex mutex;
    std::condition_variable built;

    auto run = [&](std::size_t i) {
        std::unique_ptr<scratch_file> file;
        std::exception_ptr error;
        try {
            file = std::make_unique<scratch_file>(db.directory(), tables[i].name);
            file->build(tables[i], encoding);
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
    int failed = 0;
    std::vector<bool> settled(tables.size());
    std::vector<std::optional<std::string>> failures(tables.size());
    std::size_t reported = 0;
    std::size_t unsettled = tables.size();
    auto settle = [&](std::size_t i, std::optional<std::string> failure) {
        db.startWriteback();
        settled[i] = true;
        failures[i] = std::move(failure);
        --unsettled;
        for (; reported < tables.size() && settled[reported]; ++reported) {
            if (failures[reported]) {
                ++failed;
                report(mode, db.path(), failures[reported]->c_str());
            }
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
    // nobody has started yet right in the database, which spares that table its copy. Only a
    // small one, unless nobody else builds: a large table built here would hold up the
    // copies of all the others, and building a table costs this thread about twice its copy;
    // and none into a new database built apart before the first build has ended there.
    const auto buildsHere = [&](std::size_t i) {
        if (threads.empty()) return true;
        // The first build to end goes into a database built apart whole, with no copy.
        return !db.untouched() && tables[i].rows <= kLargestBuiltHere;
    };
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
                for (std::size_t i = 0; i < tables.size(); ++i) {
                    if (!builds[i].claimed.test() && buildsHere(i)) return true;
                }
                return false;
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
                db.writing(tables[*ready].name);
                copyIn(db, tables[*ready], *file);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            settle(*ready, std::move(failure));
            continue;
        }
        // The smallest first: a copy may be ready by the time it is in.
        for (auto it = by_size.rbegin(); it != by_size.rend(); ++it) {
            const std::size_t i = *it;
            if (!buildsHere(i) || builds[i].claimed.test_and_set()) continue;
            try {
                db.writing(tables[i].name);
                buildInPlace(db, tables[i]);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            settle(i, std::move(failure));
            break;
        }
    }
    return failed;
}

int copyAll(database_connection& db, const std::string& source, const std::string& record,
            run_mode mode) {
    std::vector<std::pair<std::string, std::string>> tables;  // name and CREATE text
    int failed = 0;
    try {
        SQLite::Database from(source, SQLite::OPEN_READONLY);
        SQLite::Statement q(from,
                            "SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                            "ORDER BY name = ?, rowid");
        q.bind(1, record);
        while (q.executeStep()) tables.emplace_back(q.getColumn(0), q.getColumn(1));
        if (!record.empty()) failed += empty(db, record, mode);
        attachScratch(db.db(), source);
    } catch (const std::exception& e) {
        report(mode, db.path(), e.what());
        return failed + 1;
    }
    const end_of_replacement detach{db.db(), true};
    for (const auto& [name, create_sql] : tables) {
        if (name == record && failed > 0) continue;
        try {
            db.writing(name);
            const end_of_replacement end{db.db(), false};
            copyTable(db, name, create_sql);
        } catch (const std::exception& e) {
            ++failed;
            report(mode, db.path(), e.what());
        }
    }
    return failed;
}

namespace {

// Runs `statement` (made from the table's name) on the table `name` when it is there, in a
// transaction of its own; 1 when it failed, as reported.
int alter(database_connection& db, const std::string& name, run_mode mode,
          const std::string& statement) {
    try {
        db.writing(name);
        SQLite::Statement exists(
            db.db(), "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?");
        exists.bind(1, name);
        if (!exists.executeStep()) return 0;
        exists.reset();
        SQLite::Transaction transaction(db.db());
        db.db().exec(statement);
        transaction.commit();
    } catch (const std::exception& e) {
        report(mode, db.path(), e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int empty(database_connection& db, const std::string& name, run_mode mode) {
    return alter(db, name, mode, "DELETE FROM main." + name);
}

int drop(database_connection& db, const std::string& name, run_mode mode) {
    return alter(db, name, mode, "DROP TABLE main." + name);
}

}  // namespace table_replacement
