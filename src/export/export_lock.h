// One writer at a time for the whole export of a database: a lock held from the first table
// to capture_info, so that two runs on one database (two overlapping cron runs of a batch)
// never mix their tables, and a check of the database (--skip-existing, a report) sees one
// export whole. The lock is an open file description lock on a byte of the database file
// that SQLite never locks: the kernel releases it with the descriptor, so neither a crash
// nor kill -9 leaves it held, and SQLite's own locks are untouched.
#ifndef PCAPSTATS_EXPORT_LOCK_H
#define PCAPSTATS_EXPORT_LOCK_H

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

// The lock could not be had in time: another pcapstats writes the database.
class export_busy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class export_lock {
  public:
    enum class kind {
        writer,  // one at a time, and no reader meanwhile
        reader,  // any number at once, while no writer holds it
    };

    // Holds nothing.
    export_lock() = default;
    export_lock(export_lock&& other) noexcept;
    export_lock& operator=(export_lock&& other) noexcept;
    export_lock(const export_lock&) = delete;
    export_lock& operator=(const export_lock&) = delete;
    ~export_lock();

    // The writer's lock on the database at `path`, which is created (empty, as SQLite takes
    // a new database) when missing; `on_create` runs right after, with the signals held back,
    // so that the caller can guard the new file before a stop could leave it. Waits at most
    // `timeout` for another holder, calling `on_wait` once when it has to; throws
    // export_busy naming the file when the time runs out, std::runtime_error when the file
    // cannot be opened. created() tells whether this lock made the file.
    static export_lock for_writing(const std::string& path, std::chrono::milliseconds timeout,
                                   const std::function<void()>& on_create = {},
                                   const std::function<void()>& on_wait = {});

    // A reader's lock on the existing database at `path`, as for_writing waits for it;
    // holds nothing when there is no such file (or it cannot be read: SQLite says why).
    static export_lock for_reading(const std::string& path, std::chrono::milliseconds timeout,
                                   const std::function<void()>& on_wait = {});

    // The writer's lock on the database at `path` when no one holds the lock now; holds
    // nothing otherwise (or when there is no such file).
    static export_lock try_for_writing(const std::string& path);

    bool held() const { return fd_ >= 0; }
    bool created() const { return created_; }
    // Whether the lock is held on the file that is at `path` now.
    bool holds(const std::string& path) const;
    // Lets the lock go.
    void release();

  private:
    int fd_ = -1;
    bool created_ = false;
};

#endif  // PCAPSTATS_EXPORT_LOCK_H
