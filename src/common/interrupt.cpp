#include "common/interrupt.h"

#include <signal.h>
#include <sys/resource.h>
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

void on_signal(int signal_number) {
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
}

held_back::~held_back() {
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
