// The timestamp list: per-packet timestamps that answer which entry is closest to a time.
#ifndef PCAPSTATS_TIMESTAMP_LIST_H
#define PCAPSTATS_TIMESTAMP_LIST_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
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
//
// A capture with many addresses has millions of lists, most of them empty or of one entry
// (a spoofed source sends once): such a list is 16 bytes with its entry inline, and only a
// second entry moves everything to one block on the heap. A list moved from is empty.
class timestamp_list {
  public:
    using value_type = std::chrono::microseconds;

    timestamp_list() = default;
    timestamp_list(const timestamp_list& o) : single_(o.single_), rep_(o.rep_) {
        if (const spilled* s = o.heap()) rep_ = reinterpret_cast<std::uintptr_t>(new spilled(*s));
    }
    timestamp_list& operator=(const timestamp_list& o) {
        if (this != &o) *this = timestamp_list(o);
        return *this;
    }
    timestamp_list(timestamp_list&& o) noexcept
        : single_(o.single_), rep_(std::exchange(o.rep_, kEmpty)) {}
    timestamp_list& operator=(timestamp_list&& o) noexcept {
        if (this != &o) {
            delete heap();
            single_ = o.single_;
            rep_ = std::exchange(o.rep_, kEmpty);
        }
        return *this;
    }
    ~timestamp_list() { delete heap(); }

    void push_back(value_type t) {
        if (spilled* s = heap()) {
            s->push_back(t);
        } else if (rep_ == kEmpty) {
            single_ = t;
            rep_ = kOne;
        } else {
            spill(t);
        }
    }
    // Every entry pushed, the dropped ones included.
    std::size_t size() const {
        const spilled* s = heap();
        return s != nullptr ? s->first_kept + s->values.size() : inline_count();
    }
    bool empty() const { return rep_ == kEmpty; }
    // Position of the first entry still kept; the kept entries are values().
    std::size_t first_kept() const {
        const spilled* s = heap();
        return s != nullptr ? s->first_kept : 0;
    }
    std::span<const value_type> values() const {
        if (const spilled* s = heap()) return s->values;
        return {&single_, inline_count()};
    }
    // In non-decreasing order: no kept entry is below an earlier kept one.
    bool ordered() const {
        const spilled* s = heap();
        return s == nullptr || s->ordered();
    }

    // Same result as getClosestIndex over every entry pushed, as long as `ref` is not below
    // a time given to forget_below.
    std::size_t closest_index(value_type ref) const {
        const spilled* s = heap();
        return s != nullptr ? s->closest_index(ref) : 0;
    }

    // No later query is below `floor`: drops the leading entries that cannot be the
    // closest to any such query. An entry below the answer for `floor`, or equal to it
    // and after it, is farther than that answer from every time from `floor` on (or as
    // far and after it), so only the answer and the entries above it stay reachable; the
    // list keeps the entries from the first of them on.
    void forget_below(value_type floor);

    bool operator==(const timestamp_list& o) const {
        const std::span<const value_type> a = values();
        const std::span<const value_type> b = o.values();
        return first_kept() == o.first_kept() && std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    static constexpr std::size_t kBlock = 64;

    // The first position whose prefix maximum (its value and all before) reaches `x`, and
    // the prefix maximum before it when there is a position before it.
    struct reach {
        std::size_t position;
        bool has_before;
        value_type max_before;
    };
    struct run {
        std::uint32_t start;  // in order
        value_type min;
        value_type max;
    };
    // What a search needs beyond the values, made when a list first needs it (past its
    // first block, or at its first entry out of order): most lists stay short and in order.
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

    // A list of two entries or more, or one that dropped entries: never empty.
    struct spilled {
        std::size_t first_kept = 0;  // entries dropped from the front
        std::vector<value_type> values;
        value_type max{0};        // of all values
        std::size_t max_pos = 0;  // the first position holding max
        index_holder search;      // sorted in place by const searches: the pointee is not const
        // Repeating the last query on an unchanged list costs nothing: an interval close
        // asks for each sent-list twice.
        mutable value_type last_query{0};
        mutable std::size_t last_query_size = 0;  // 0: no query yet
        mutable std::size_t last_answer = 0;

        void push_back(value_type t) {
            const std::size_t n = values.size();
            if (n > 0 && n % kBlock == 0) {
                push_back_compact(index().block_max, max);
            }
            if (n == 0 || t > max) {
                max = t;
                max_pos = n;
            } else if (t < max) {
                push_back_compact(index().order, static_cast<std::uint32_t>(n));
            }
            push_back_compact(values, t);
        }
        bool ordered() const { return !search || search->order.empty(); }
        std::size_t closest_index(value_type ref) const {
            if (last_query_size != values.size() || last_query != ref) {
                last_answer = search_closest(ref);
                last_query = ref;
                last_query_size = values.size();
            }
            return first_kept + last_answer;
        }
        search_index& index() {
            if (!search) search.reset(new search_index());
            return *search;
        }
        // The answer among the kept entries, as a position in values.
        std::size_t search_closest(value_type ref) const;
        // `x` must not be above the largest value; `hint` is a position the answer is
        // likely near.
        reach first_reaching(value_type x, std::size_t hint) const;
        void absorb_pending() const;
    };

    // The second entry: both go to the heap.
    void spill(value_type t);
    spilled* heap() const { return rep_ > kOne ? reinterpret_cast<spilled*>(rep_) : nullptr; }
    std::size_t inline_count() const { return rep_ == kOne ? 1 : 0; }

    // kEmpty, kOne (the entry is single_), or the address of the list's spilled block
    // (single_ is then unused); a block's address is never 0 or 1.
    static constexpr std::uintptr_t kEmpty = 0;
    static constexpr std::uintptr_t kOne = 1;
    value_type single_{0};
    std::uintptr_t rep_ = kEmpty;
};
static_assert(sizeof(timestamp_list) == 16, "an empty or one-entry list is two words");

// The list's answer, as the scan gives it for a list of at most INT_MAX entries.
int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem);

#endif  // PCAPSTATS_TIMESTAMP_LIST_H
