#include "common/interrupt.h"

#include <signal.h>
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
constexpr std::size_t kPathMax = 4096 + 16;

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
        case exporting:
            if (waiting_signal.exchange(signal_number) == 0) {
                return;
            }
            interrupt::stop_with(signal_number);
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
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = flags;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

namespace interrupt {

void install() {
    set_handlers(on_signal, SA_RESTART);
}

void begin_export() {
    current_phase.store(exporting);
}

held_back::held_back() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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

void stop_with(int signal_number) {
    remove_stop_files();
    ::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal_number);
    _exit(128 + signal_number);
}

}  // namespace interrupt
