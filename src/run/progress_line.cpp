/*
 * Redraws one terminal line in place: update drops most calls cheaply, and the destructor erases
 * whatever line is still showing.
 */
#include "run/progress_line.h"

#include <cerrno>
#include <cstdio>

// Only multiples of 4096 and the final count get past this test; the clock then limits redraws to
// one per 250 ms, except for the first and the last.
void progress_line::update(std::uint64_t done, std::uint64_t total) {
    // Looking at the clock for every packet would cost more than the line is worth.
    if (closed_ || ((done & 0xFFF) != 0 && done != total)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(250) && done != total) {
        return;
    }
    last_ = now;
    shown_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    // The average rate since construction gives the estimate: 3000 of 9000 packets after 2 s is
    // 1500 packets/s, so 4 s left.
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    const int written = std::fprintf(
        stderr, "\r\033[K%llu of %llu packets (%.0f%%), %.0f packets/s, %.0f s left",
        static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
        total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0, rate, left);
    if ((written < 0 || std::fflush(stderr) != 0) && errno == EPIPE) {
        closed_ = true;
    }
}

progress_line::~progress_line() {
    if (shown_ && !closed_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}
