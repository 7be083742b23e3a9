// A file the run is writing that must not outlive a run which did not finish it: removed
// unless the run commits it, also when a signal stops the process.
#ifndef PCAPSTATS_OUTPUT_FILE_H
#define PCAPSTATS_OUTPUT_FILE_H

#include <string>
#include <vector>

class output_file {
  public:
    // Guards nothing.
    output_file() = default;
    // Guards `path` and its companions (`path` followed by each suffix, such as SQLite's
    // "-journal"), which the caller has just created or is about to create.
    explicit output_file(std::string path, const std::vector<std::string>& suffixes = {});
    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Removes the files unless they were committed.
    ~output_file();

    // Creates `path`, which must not exist yet, for writing and guards it, in one step that
    // no signal can split (a stop never removes a file another process made). Returns the
    // descriptor, or -1 with errno set; the guard then holds nothing.
    int create(std::string path);

    const std::string& path() const { return path_; }
    bool guarding() const { return !path_.empty(); }

    // The files stay: neither this guard nor a stop removes them any more.
    void commit();
    // Renames the file to `target`, then commits it. Unless `replace`, an existing `target`
    // is left alone and the rename fails with EEXIST. On failure returns false with errno
    // set, and the file is still guarded under its own name.
    bool commit_as(const std::string& target, bool replace);
    // Removes the files now.
    void discard();

  private:
    void release();

    std::string path_;
    std::vector<std::string> companions_;
    std::vector<int> stop_handles_;  // what a stop removes
};

#endif  // PCAPSTATS_OUTPUT_FILE_H
