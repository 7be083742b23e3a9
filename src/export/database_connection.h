// The export's connection to the statistics database: how it is opened and set up, the waits
// for another connection's lock and their line, and the settings of the scratch databases
// the tables are built in. Every setting of SQLite the export makes is in this file's source.
#ifndef PCAPSTATS_DATABASE_CONNECTION_H
#define PCAPSTATS_DATABASE_CONNECTION_H

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <memory>
#include <string>

// One connection that writes the database, open for as long as the object lives: every
// table of an export goes in through it, one after another.
class database_connection {
  public:
    // Opens the file at `path` read-write, creating it when missing, with the busy timeout
    // of statistics_db::setBusyTimeout. Throws SQLite::Exception when it cannot.
    explicit database_connection(const std::string& path);
    database_connection(const database_connection&) = delete;
    database_connection& operator=(const database_connection&) = delete;

    SQLite::Database& db() { return *db_; }
    // Where the scratch databases go: next to the database, on the same file system.
    const std::string& directory() const { return directory_; }

    // The table the steps from now on write: a wait for a lock says so on its line, once.
    void writing(const std::string& table);
    // The text encoding of the database (a scratch database must have the same to be
    // attached to it); empty when the database cannot be read now.
    std::string encoding();
    // The page cache of `schema` ("main" or an attached scratch database) for one table's
    // replacement. Set for each replacement rather than at opening: the pragma reads the
    // schema, and a database that is locked or damaged then fails the table, as any other
    // step would.
    void setCacheForReplacement(const std::string& schema);

    // A connection to the empty scratch database at `path`, set up to be filled once and
    // thrown away unless complete, in the text `encoding` (empty: SQLite's default).
    static SQLite::Database openScratch(const std::string& path, const std::string& encoding);

    // What a connection's waits for locks know: its file, the table being written (empty
    // when none) and whether a wait has run out.
    struct lock_wait {
        std::string database;
        std::string table;
        std::chrono::milliseconds timeout;
        std::chrono::steady_clock::time_point began;
        bool told = false;  // the line for this table has been written
        bool ran_out = false;
        // Installs the waits as the busy handler of `connection`.
        void waitFor(SQLite::Database& connection);
    };

  private:
    lock_wait waits_;  // declared before the connection, which refers to it
    std::unique_ptr<SQLite::Database> db_;
    std::string directory_;
};

#endif  // PCAPSTATS_DATABASE_CONNECTION_H
