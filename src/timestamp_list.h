// The timestamp list: per-packet timestamps that answer which entry is closest to a time.
#ifndef PCAPSTATS_TIMESTAMP_LIST_H
#define PCAPSTATS_TIMESTAMP_LIST_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
//
// A list may be told that no later query is below a time (forget_below): it then drops the
// leading entries that can no longer be the answer to any such query, whatever is pushed
// later, and keeps its positions: size() and the answers count every entry pushed.
class timestamp_list {
  public:
    using value_type = std::chrono::microseconds;

    void push_back(value_type t) {
        const std::size_t n = values_.size();
        if (n > 0 && n % kBlock == 0) {
            push_back_compact(search().block_max, max_);
        }
        if (n == 0 || t > max_) {
            max_ = t;
            max_pos_ = n;
        } else if (t < max_) {
            push_back_compact(search().order, static_cast<std::uint32_t>(n));
        }
        push_back_compact(values_, t);
    }
    // Every entry pushed, the dropped ones included.
    std::size_t size() const { return first_kept_ + values_.size(); }
    bool empty() const { return size() == 0; }
    // Position of the first entry still kept; the kept entries are values().
    std::size_t first_kept() const { return first_kept_; }
    const std::vector<value_type>& values() const { return values_; }
    // In non-decreasing order: no kept entry is below an earlier kept one.
    bool ordered() const { return !search_ || search_->order.empty(); }

    // Same result as getClosestIndex over every entry pushed, as long as `ref` is not below
    // a time given to forget_below.
    // Repeating the last query on an unchanged list costs nothing: an interval close asks
    // for each sent-list twice.
    std::size_t closest_index(value_type ref) const {
        if (last_query_size_ != values_.size() || last_query_ != ref) {
            last_answer_ = search_closest(ref);
            last_query_ = ref;
            last_query_size_ = values_.size();
        }
        return first_kept_ + last_answer_;
    }

    // No later query is below `floor`: drops the leading entries that cannot be the
    // closest to any such query. An entry below the answer for `floor`, or equal to it
    // and after it, is farther than that answer from every time from `floor` on (or as
    // far and after it), so only the answer and the entries above it stay reachable; the
    // list keeps the entries from the first of them on.
    void forget_below(value_type floor);

    bool operator==(const timestamp_list& o) const {
        return first_kept_ == o.first_kept_ && values_ == o.values_;
    }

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
    // The answer among the kept entries, as a position in values_.
    std::size_t search_closest(value_type ref) const;

    std::size_t first_kept_ = 0;  // entries dropped from the front
    std::vector<value_type> values_;
    value_type max_{0};        // of all values; meaningless while empty
    std::size_t max_pos_ = 0;  // the first position holding max_
    // What a search needs beyond the values, made when a list first needs it (past its
    // first block, or at its first entry out of order): most lists of a capture with many
    // addresses stay short and in order.
    struct run {
        std::uint32_t start;  // in order
        value_type min;
        value_type max;
    };
    struct search_index {
        std::vector<value_type> block_max;  // [b]: maximum of the first (b + 1) * kBlock values
        // Positions of the entries below an earlier one. Those before `indexed` are sorted
        // by (value, position) in consecutive runs; the rest are pending, in position order.
        std::vector<std::uint32_t> order;
        std::vector<run> runs;
        std::size_t indexed = 0;
    };
    // A copy of a list copies its index.
    struct index_holder : std::unique_ptr<search_index> {
        index_holder() = default;
        index_holder(const index_holder& o)
            : std::unique_ptr<search_index>(o ? std::make_unique<search_index>(*o) : nullptr) {}
        index_holder& operator=(const index_holder& o) {
            if (this != &o) reset(o ? new search_index(*o) : nullptr);
            return *this;
        }
        index_holder(index_holder&&) noexcept = default;
        index_holder& operator=(index_holder&&) noexcept = default;
    };
    search_index& search() {
        if (!search_) search_.reset(new search_index());
        return *search_;
    }
    index_holder search_;  // sorted in place by const searches: the pointee is not const
    mutable value_type last_query_{0};
    mutable std::size_t last_query_size_ = 0;  // 0: no query on a non-empty list yet
    mutable std::size_t last_answer_ = 0;
};

// The list's answer, as the scan gives it for a list of at most INT_MAX entries.
int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem);

#endif  // PCAPSTATS_TIMESTAMP_LIST_H
