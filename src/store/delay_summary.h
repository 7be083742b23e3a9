// The delays of one conversation, kept as running sums: enough for their mean, variance
// and extremes exactly, in constant memory whatever the number of packets.
#ifndef PCAPSTATS_DELAY_SUMMARY_H
#define PCAPSTATS_DELAY_SUMMARY_H

#include <chrono>
#include <cstdint>

// Delay figures in microseconds.
struct delay_figures {
    std::int64_t avg = 0;       // the mean, truncated toward zero
    std::int64_t variance = 0;  // mean squared deviation from `avg`, truncated; capped at
                                // the largest 64-bit value
    bool has_delays = false;    // min and max are meaningful
    std::int64_t min = 0;
    std::int64_t max = 0;
};

class delay_summary {
  public:
    void add(std::chrono::microseconds delay) {
        const std::int64_t d = delay.count();
        if (count_ == 0 || d < min_) min_ = d;
        if (count_ == 0 || d > max_) max_ = d;
        ++count_;
        set_sum(sum() + d);
        const unsigned __int128 magnitude = static_cast<unsigned __int128>(
            d < 0 ? -static_cast<__int128>(d) : static_cast<__int128>(d));
        const unsigned __int128 square = magnitude * magnitude;
        const unsigned __int128 low = squares_low() + square;
        squares_[0] = static_cast<std::uint64_t>(low);
        squares_[1] = static_cast<std::uint64_t>(low >> 64);
        squares_[2] += low < square ? 1 : 0;
    }

    std::uint64_t count() const { return count_; }
    __int128 sum() const {
        return static_cast<__int128>((static_cast<unsigned __int128>(sum_[1]) << 64) | sum_[0]);
    }
    std::int64_t min() const { return min_; }
    std::int64_t max() const { return max_; }

    // What the two-pass computation over every delay gives: the truncated mean, then the
    // sum of the squared deviations from it divided by the count with truncation, the sum
    // saturating at 2^128 - 1 and the quotient at the largest 64-bit value.
    delay_figures figures() const;

  private:
    // In 64-bit words, so that a conversation record needs no 16-byte alignment.
    void set_sum(__int128 v) {
        sum_[0] = static_cast<std::uint64_t>(v);
        sum_[1] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(v) >> 64);
    }
    unsigned __int128 squares_low() const {
        return (static_cast<unsigned __int128>(squares_[1]) << 64) | squares_[0];
    }

    std::uint64_t count_ = 0;
    std::int64_t min_ = 0;
    std::int64_t max_ = 0;
    std::uint64_t sum_[2] = {0, 0};  // two's complement, low word first; |sum| < 2^127
    // Sum of the squares, below 2^64 * 2^126: the low 128 bits and the carries out of them.
    std::uint64_t squares_[3] = {0, 0, 0};
};

#endif  // PCAPSTATS_DELAY_SUMMARY_H
