// Ctrl-C and SIGTERM during a run: the process stops at once, and a database it was
// creating does not outlive an export that did not finish.
#ifndef PCAPSTATS_INTERRUPT_H
#define PCAPSTATS_INTERRUPT_H

#include <signal.h>

#include <string>

namespace interrupt {

// Installs the handlers of SIGINT and SIGTERM. Until `begin_export`, a signal ends the
// process at once: nothing has been written. Every stop ends the way an uncaught signal
// does, so the caller's shell sees exit status 128 + the signal (130 for Ctrl-C).
void install();

// The export into a database that existed before the run starts: a signal waits for the
// export to end, so that each table is either the old one or the new one (a second signal
// stops at once; SQLite's journal then restores the table being written). A database the
// run creates is an output_file instead, which a signal removes.
void begin_export();

// Holds SIGINT and SIGTERM back for its lifetime, so that creating a file and registering
// it with remove_on_stop happen as one step.
class held_back {
  public:
    held_back();
    ~held_back();
    held_back(const held_back&) = delete;
    held_back& operator=(const held_back&) = delete;

  private:
    sigset_t previous_;
};

// The export has ended. A signal that waited stops the process now.
void end_export();

// For a process that runs others: SIGINT and SIGTERM are only counted, and interrupt the
// system call under way (poll, read) so that the caller sees them at once.
void install_counting();
// Signals counted so far, and the last of them (0 when none).
int signals_counted();
int last_signal();

// A file that a stop removes, such as a scratch file of an export under way; safe to call
// from any thread. Returns a handle for `forget`, or -1 when too many files are registered
// already (that file is then not removed by a stop).
int remove_on_stop(const std::string& path);
// The file of `handle` (a result of remove_on_stop; -1 is ignored) is no longer removed.
void forget(int handle);

// Ends the process as `signal_number` would have without a handler, after removing the files
// given to remove_on_stop.
[[noreturn]] void stop_with(int signal_number);

}  // namespace interrupt

#endif  // PCAPSTATS_INTERRUPT_H
