// The export's connection to the statistics database: how it is opened and set up, the waits
// for another connection's lock and their line, and the settings of the scratch databases
// the tables are built in. Every setting of SQLite the export makes is in this file's source.
#ifndef PCAPSTATS_DATABASE_CONNECTION_H
#define PCAPSTATS_DATABASE_CONNECTION_H

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <memory>
#include <string>

class export_lock;
class scratch_file;

// One connection that writes the database, open for as long as the object lives: every
// table of an export goes in through it, one after another.
class database_connection {
  public:
    // How a database that does not exist yet is made: right under its name, or built apart
    // in a scratch file next to it, without a journal on disk or syncs, and moved into place
    // whole by moveIntoPlace(). A database built apart shows nothing before it is whole, and
    // a run that dies leaves only a scratch file, which the next run removes.
    enum class new_database { in_place, apart };

    // Opens the file at `path` read-write, creating it when missing (as `how` says), with the
    // busy timeout of statistics_db::setBusyTimeout. Throws SQLite::Exception when it cannot,
    // std::system_error when the scratch file cannot be made. `lock`, when given, is the
    // export's writer's lock this run holds on the database: a database of no bytes under it
    // (made by the lock to hold the name) counts as one that does not exist yet, and is
    // replaced by the one built apart, which takes the lock over (moveIntoPlace).
    explicit database_connection(const std::string& path, new_database how = new_database::in_place,
                                 export_lock* lock = nullptr);
    ~database_connection();
    database_connection(const database_connection&) = delete;
    database_connection& operator=(const database_connection&) = delete;

    SQLite::Database& db() { return *db_; }
    // The database's own name, also while it is built apart.
    const std::string& path() const { return waits_.database; }
    bool apart() const { return apart_ != nullptr; }
    // A database built apart into which nothing has gone yet: its first table may come as a
    // copy of a whole scratch database (takeWhole).
    bool untouched() const { return apart_ != nullptr && untouched_; }
    // Something has gone into the database, or has been tried.
    void touched() { untouched_ = false; }
    // Makes this empty database a copy of the database in `scratch`, page by page: a table
    // built apart costs no copy of its rows.
    void takeWhole(const scratch_file& scratch);
    // Closes the connection to the database built apart, has the file on disk and moves it
    // under its own name. Over the empty database of the constructor's `lock`, it takes the
    // lock on the complete file before that file has the name, and keeps it in `lock` (the
    // empty file's lock goes): no other run can take the database between, and those that
    // waited for the empty file find it replaced and wait for this one. False, with the file
    // still apart, when another file has that name (another run's database): apartPath()
    // then names the complete database to copy the tables from. Throws std::system_error
    // when the file cannot be synced or renamed for another reason.
    bool moveIntoPlace();
    // Has the system start writing what the database built apart holds to disk, without
    // waiting: the sync before its move then has little left to wait for (a flood's 660 MB:
    // 0.2 s less).
    void startWriteback();
    const std::string& apartPath() const;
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
    std::string directory_;
    std::unique_ptr<scratch_file> apart_;  // the file of a database built apart
    export_lock* placeholder_ = nullptr;   // the lock on the empty file it replaces
    bool untouched_ = true;
    std::unique_ptr<SQLite::Database> db_;
};

#endif  // PCAPSTATS_DATABASE_CONNECTION_H
