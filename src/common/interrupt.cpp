#include "common/interrupt.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

enum phase : int { reading, exporting, exported };

// Read by the handlers: lock-free atomics, and buffers filled before the phase that uses them.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> current_phase{reading};
std::atomic<int> waiting_signal{0};
std::atomic<int> counted_signals{0};
std::atomic<int> counted_last{0};
// The batch runner of a child (0 in any other run): once it has gone, nobody waits for an
// export to end, and a signal stops the child at once.
std::atomic<pid_t> runner_pid{0};
// The thread that installed the handlers, the one that writes the database: a stop runs
// there, so that no write of SQLite's goes on after its files were removed.
std::atomic<pid_t> main_thread{0};
// Set once a stop removes the files: one registered after that is removed at once.
std::atomic<bool> stopping{false};
// The held_back sections under way on all threads, and on this one: a stop waits for the
// others, so that a file another thread has just made is registered, and removed, too.
std::atomic<int> held_sections{0};
thread_local int held_here = 0;
constexpr std::size_t kPathMax = 4096 + 16;

// The signals that stop a run, each with the same clean-up: Ctrl-C, kill, the terminal or
// the SSH session going away, and Ctrl-\.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void add_stop_signals(sigset_t& set) {
    for (const int s : kStopSignals) sigaddset(&set, s);
}

// SIGHUP and SIGQUIT that were ignored when the program started stay ignored: nohup, and the
// shell for a background job, ask for that.
bool left_ignored(int signal_number) {
    if (signal_number != SIGHUP && signal_number != SIGQUIT) return false;
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Files a stop removes. A slot is free, being filled, or holds a path to remove.
enum slot_state : int { slot_free, slot_filling, slot_ready };
constexpr int kStopFiles = 32;
std::atomic<int> stop_file_state[kStopFiles];
char stop_file_path[kStopFiles][kPathMax];

void remove_stop_files() {
    for (int i = 0; i < kStopFiles; ++i) {
        if (stop_file_state[i].load() == slot_ready) unlink(stop_file_path[i]);
    }
}

pid_t this_thread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// A signal that came to another thread (one building a scratch table, or reading ahead for
// the digest) goes on to the main thread, which then stops the run.
bool passed_to_main_thread(int signal_number) {
    const pid_t main = main_thread.load();
    if (main == 0 || this_thread() == main) return false;
    ::syscall(SYS_tgkill, ::getpid(), main, signal_number);
    return true;
}

void on_signal(int signal_number) {
    if (passed_to_main_thread(signal_number)) return;
    switch (current_phase.load()) {
        case exporting: {
            // A child whose runner has gone (SIGTERM from PR_SET_PDEATHSIG) ends with it.
            const pid_t runner = runner_pid.load();
            const bool orphaned = runner != 0 && ::getppid() != runner;
            if (!orphaned && waiting_signal.exchange(signal_number) == 0) {
                return;
            }
            interrupt::stop_with(signal_number);
        }
        default:
            interrupt::stop_with(signal_number);
    }
}

void count_signal(int signal_number) {
    counted_last.store(signal_number);
    counted_signals.fetch_add(1);
}

void set_handlers(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // One handler at a time: the second signal must see the first one's bookkeeping.
    add_stop_signals(action.sa_mask);
    action.sa_flags = flags;
    for (const int s : kStopSignals) {
        if (!left_ignored(s)) sigaction(s, &action, nullptr);
    }
}

}  // namespace

namespace interrupt {

void install() {
    main_thread.store(this_thread());
    set_handlers(on_signal, SA_RESTART);
}

void begin_export() {
    current_phase.store(exporting);
}

void end_with_runner(pid_t runner) {
    runner_pid.store(runner);
}

void reset_before_exec() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kStopSignals) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaction(s, &action, nullptr);
        }
    }
}

held_back::held_back() {
    sigset_t set;
    sigemptyset(&set);
    add_stop_signals(set);
    sigprocmask(SIG_BLOCK, &set, &previous_);
    held_sections.fetch_add(1);
    ++held_here;
    if (stopping.load()) {
        // A stop is removing the files on the main thread: this one makes none now, and the
        // process ends in a moment.
        --held_here;
        held_sections.fetch_sub(1);
        for (;;) ::pause();
    }
}

held_back::~held_back() {
    --held_here;
    held_sections.fetch_sub(1);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void end_export() {
    current_phase.store(exported);
    if (const int signal_number = waiting_signal.load()) {
        stop_with(signal_number);
    }
}

void install_counting() {
    set_handlers(count_signal, 0);
}

int signals_counted() {
    return counted_signals.load();
}

int last_signal() {
    return counted_last.load();
}

int remove_on_stop(const std::string& path) {
    if (path.size() >= kPathMax) return -1;
    for (int i = 0; i < kStopFiles; ++i) {
        int expected = slot_free;
        if (stop_file_state[i].compare_exchange_strong(expected, slot_filling)) {
            std::memcpy(stop_file_path[i], path.c_str(), path.size() + 1);
            stop_file_state[i].store(slot_ready);
            // A stop under way on the main thread may have passed this slot already.
            if (stopping.load()) ::unlink(path.c_str());
            return i;
        }
    }
    return -1;
}

void forget(int handle) {
    if (handle >= 0 && handle < kStopFiles) stop_file_state[handle].store(slot_free);
}

bool is_stop_signal(int signal_number) {
    for (const int s : kStopSignals) {
        if (s == signal_number) return true;
    }
    return false;
}

void stop_with(int signal_number) {
    stopping.store(true);
    // Another thread between making a file and registering it finishes first (a few system
    // calls; never waited for longer than two seconds).
    const struct timespec step { 0, 1000000 };
    for (int waited = 0; held_sections.load() > held_here && waited < 2000; ++waited) {
        ::nanosleep(&step, nullptr);
    }
    remove_stop_files();
    // SIGQUIT's default action writes a core file: after a clean stop there is nothing to
    // debug, and the status stays the signal's.
    if (signal_number == SIGQUIT) {
        const struct rlimit none {};
        setrlimit(RLIMIT_CORE, &none);
    }
    ::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal_number);
    _exit(128 + signal_number);
}

}  // namespace interrupt
