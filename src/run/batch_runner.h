// Stage 8, running (src/run, the top): the command line, one run, batches in child processes,
// the progress line; src/main.cpp only starts it.
//
// Many captures in one command: one child process per capture, up to N at once.
//
// Each capture runs in a child that is this same binary given that one capture (fork and
// exec of /proc/self/exe). A child's database is therefore a single run's database by
// construction; the pass keeps its memory, its crashes and the lines it prints from deep
// inside to itself; and its memory goes back to the system when it ends. Threads would
// share the standard output the pass prints to, and one malformed capture that crashed
// would end all the others.
#ifndef PCAPSTATS_BATCH_RUNNER_H
#define PCAPSTATS_BATCH_RUNNER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report/batch_index.h"

// One capture of a batch and the database it gets.
struct batch_job {
    std::string capture;
    std::string database;
    std::vector<std::string> options = {};  // given to this capture's child only
};

// The database of each capture: its file name with the extension replaced by ".sqlite3",
// or, for captures whose names differ only in their extension, with ".sqlite3" appended;
// in `directory` (the current directory when empty). Throws std::invalid_argument, naming
// both captures, when two of them would write the same database (the same file name in
// two directories, say).
std::vector<batch_job> plan_batch(const std::vector<std::string>& captures,
                                  const std::string& directory);

struct batch_settings {
    // Options given to every child before its "-o DATABASE -- CAPTURE".
    std::vector<std::string> child_options;
    unsigned jobs = 1;
    // One line on standard error: captures done of total and packets per second overall.
    bool progress = false;
    // One line on standard error at the end: captures written, skipped and failed, the
    // packets of those written and the seconds of the whole batch.
    bool summary = true;
    // Called once every capture has ended, with their outcomes in the order of the jobs:
    // also when a signal stopped the batch, before the process stops with it (the index of
    // the reports of the captures that finished).
    std::function<void(const std::vector<batch_outcome>&)> at_end;
};

// Runs the jobs, printing one tab-separated line per capture that succeeds, as it
// finishes: capture, database, packets, hosts, seconds, the names escaped by
// escape_field. A capture its child skipped (--skip-existing) gets the same line, with the
// packets and hosts of the database it has, and a line on standard error that says so. A capture
// that fails does not stop the others; its error lines go to standard error. Returns 0, or 1 when
// any failed; `outcomes`, when given, receives one entry per job, in the order of `jobs`. When
// standard output's reader goes away, the lines stop and the captures still run. On SIGINT or
// SIGTERM no further capture starts, the signal is passed to the running ones, and once they have
// ended the process stops with that signal; a capture whose database was whole by then still gets
// its line.
int run_batch(const std::vector<batch_job>& jobs, const batch_settings& settings,
              std::vector<batch_outcome>* outcomes = nullptr);

// A field of a result line: tab, newline and backslash as \t, \n and \\, so that every
// line has five fields whatever the file names hold; other names are unchanged.
std::string escape_field(const std::string& text);

// The processors this process may run on: the default number of jobs.
unsigned available_cores();

// The channel from a child to the runner: lines of text on a pipe.
struct status_message {
    // skipped: the database was complete and made from this capture already.
    enum kind_t { progress, finished, skipped } kind;
    std::uint64_t packets = 0;  // packets done (progress) or counted (finished, skipped)
    std::uint64_t total = 0;    // packets in the capture (progress)
    std::uint64_t hosts = 0;    // addresses (finished, skipped)
};
std::string format_status(const status_message& message);
std::optional<status_message> parse_status(const std::string& line);

// The child's end of the channel: writes progress a few times a second at most.
class status_writer {
  public:
    explicit status_writer(int fd) : fd_(fd) {}
    void progress(std::uint64_t done, std::uint64_t total);
    void finished(std::uint64_t packets, std::uint64_t hosts);
    void skipped(std::uint64_t packets, std::uint64_t hosts);

  private:
    void send(const status_message& message);
    int fd_;
    std::chrono::steady_clock::time_point last_{};
};

#endif  // PCAPSTATS_BATCH_RUNNER_H
