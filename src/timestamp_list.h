// The timestamp list: per-packet timestamps that answer which entry is closest to a time.
#ifndef PCAPSTATS_TIMESTAMP_LIST_H
#define PCAPSTATS_TIMESTAMP_LIST_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// Index of the entry of `v` closest to `refElem`, the lowest index among equally close
// ones, by a plain scan over the whole sequence; 0 for an empty sequence.
int getClosestIndex(const std::vector<std::chrono::microseconds>& v,
                    std::chrono::microseconds refElem);

// push_back with a growth of a quarter instead of a doubling once a vector is past a few
// cache lines: the per-packet timestamps are most of the memory of a pass, and doubling
// leaves about 44% of them allocated and unused on average, a quarter about 12%.
template <class T>
void push_back_compact(std::vector<T>& v, const T& value) {
    const std::size_t n = v.size();
    if (n == v.capacity()) {
        v.reserve(n < 64 ? (n < 2 ? 2 : 2 * n) : n + n / 4);
    }
    v.push_back(value);
}

// A growable list of timestamps that answers closest-index queries with exactly the
// result of the scan above, in logarithmic time. Captures are nearly in time order, so the
// list is seen as two parts: the entries not below any earlier one (in order by position
// and by value alike, found by a binary search over block maxima) and the few that are
// (out of order, indexed by (value, position) in sorted runs merged like a binary
// counter). While every entry is in order a plain binary search answers.
class timestamp_list {
  public:
    using value_type = std::chrono::microseconds;

    void push_back(value_type t) {
        const std::size_t n = values_.size();
        if (n > 0 && n % kBlock == 0) {
            push_back_compact(block_max_, max_);
        }
        if (n == 0 || t > max_) {
            max_ = t;
            max_pos_ = n;
        } else if (t < max_) {
            push_back_compact(order_, static_cast<std::uint32_t>(n));
        }
        push_back_compact(values_, t);
    }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    value_type operator[](std::size_t i) const { return values_[i]; }
    value_type back() const { return values_.back(); }
    std::vector<value_type>::const_iterator begin() const { return values_.begin(); }
    std::vector<value_type>::const_iterator end() const { return values_.end(); }
    const std::vector<value_type>& values() const { return values_; }
    // In non-decreasing order: no entry is below an earlier one.
    bool ordered() const { return order_.empty(); }

    // Same result as getClosestIndex(values(), ref).
    // Repeating the last query on an unchanged list costs nothing: an interval close asks
    // for each sent-list twice.
    int closest_index(value_type ref) const {
        if (last_query_size_ != values_.size() || last_query_ != ref) {
            last_answer_ = search_closest(ref);
            last_query_ = ref;
            last_query_size_ = values_.size();
        }
        return last_answer_;
    }

    bool operator==(const timestamp_list& o) const { return values_ == o.values_; }

  private:
    static constexpr std::size_t kBlock = 64;

    // The first position whose prefix maximum (its value and all before) reaches `x`, and
    // the prefix maximum before it when there is a position before it. `x` must not be
    // above the largest value; `hint` is a position the answer is likely near.
    struct reach {
        std::size_t position;
        bool has_before;
        value_type max_before;
    };
    reach first_reaching(value_type x, std::size_t hint) const;
    void absorb_pending() const;
    int search_closest(value_type ref) const;

    std::vector<value_type> values_;
    value_type max_{0};                  // of all values; meaningless while empty
    std::size_t max_pos_ = 0;            // the first position holding max_
    std::vector<value_type> block_max_;  // [b]: maximum of the first (b + 1) * kBlock values
    // Positions of the entries below an earlier one. Those before `indexed_` are sorted
    // by (value, position) in consecutive runs; the rest are pending, in position order.
    mutable std::vector<std::uint32_t> order_;
    struct run {
        std::uint32_t start;  // in order_
        value_type min;
        value_type max;
    };
    mutable std::vector<run> runs_;
    mutable std::size_t indexed_ = 0;
    mutable value_type last_query_{0};
    mutable std::size_t last_query_size_ = 0;  // 0: no query on a non-empty list yet
    mutable int last_answer_ = 0;
};

int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem);

#endif  // PCAPSTATS_TIMESTAMP_LIST_H
