// One line of progress on standard error, redrawn a few times a second, erased at the end.
#ifndef PCAPSTATS_PROGRESS_LINE_H
#define PCAPSTATS_PROGRESS_LINE_H

#include <chrono>
#include <cstdint>

class progress_line {
  public:
    progress_line() = default;
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line();

    // DONE of TOTAL packets read.
    void update(std::uint64_t done, std::uint64_t total);

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
    bool closed_ = false;  // standard error's reader has gone: no more lines
};

#endif  // PCAPSTATS_PROGRESS_LINE_H
