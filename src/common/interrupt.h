// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT during a run: the process stops at once, and a
// database it was creating does not outlive an export that did not finish.
#ifndef PCAPSTATS_INTERRUPT_H
#define PCAPSTATS_INTERRUPT_H

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace interrupt {

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT (the last two only when they
// were not ignored at the start, as under nohup). Until `begin_export`, a signal ends the
// process at once: nothing has been written. Every stop ends the way an uncaught signal
// does, so the caller's shell sees exit status 128 + the signal (130 for Ctrl-C; SIGQUIT
// writes no core file).
void install();

// In a child of a batch runner (`runner`, its parent): once the runner has gone, a signal
// stops the export at once too instead of waiting for it, so that the child does not go on
// writing unseen.
void end_with_runner(pid_t runner);

// Between fork and exec, in the child: the stop signals that are handled get their default
// action back (ignored ones stay ignored). Async-signal-safe.
void reset_before_exec();

// The export into a database that existed before the run starts: a signal waits for the
// export to end, so that each table is either the old one or the new one (a second signal
// stops at once; SQLite's journal then restores the table being written). A database the
// run creates is an output_file instead, which a signal removes.
void begin_export();

// Holds the stop signals back for its lifetime, and a stop that runs on another thread
// meanwhile waits for its end, so that creating a file and registering it with
// remove_on_stop happen as one step.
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

// For a process that runs others: the stop signals are only counted, and interrupt the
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

// Whether `signal_number` is one of the signals that stop a run.
bool is_stop_signal(int signal_number);

// Ends the process as `signal_number` would have without a handler, after removing the files
// given to remove_on_stop.
[[noreturn]] void stop_with(int signal_number);

}  // namespace interrupt

#endif  // PCAPSTATS_INTERRUPT_H
