// The export's scratch databases: hidden files next to the database, one per table under
// construction, that no run leaves behind for long.
#ifndef PCAPSTATS_SCRATCH_FILE_H
#define PCAPSTATS_SCRATCH_FILE_H

#include <cstddef>
#include <string>

#include "common/output_file.h"
#include "export/table_rows.h"

// A file of its own for one table under construction, named ".pcapstats-<table>-XXXXXX" in
// `directory`. It goes when the object goes, whatever happened to it, and when a signal stops
// the run. While it exists its run holds a lock on it, so that the next export into the
// directory can tell the file of a run that died (kill -9, a crash) from a live one.
class scratch_file {
  public:
    // Throws std::system_error when the file cannot be created.
    scratch_file(const std::string& directory, const std::string& table);
    ~scratch_file();
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;

    const std::string& path() const { return file_.path(); }
    // Builds `table` in the file, which must still be empty: a database in the text
    // `encoding` (empty for SQLite's default) that holds the table and its rows. The
    // database it is copied into must have that encoding, or it cannot be attached.
    void build(const table_rows& table, const std::string& encoding);
    // Removes the file (and a journal SQLite may have left beside it) now. Once every
    // connection that needs the file has it open, its name can go.
    void remove();
    // Renames the file to `target`, and lets it stay there. Unless `replace`, `target` must
    // not exist. On failure returns false with errno set (EEXIST when `target` exists) and
    // keeps the file as it was.
    bool commit_as(const std::string& target, bool replace = false);

    // Removes the scratch files in `directory` that no live run holds, with their journals;
    // returns how many it removed. Files it cannot open or lock are left alone.
    static std::size_t remove_stale(const std::string& directory);

  private:
    output_file file_;  // never committed
    int lock_fd_ = -1;
};

#endif  // PCAPSTATS_SCRATCH_FILE_H
