#include "store/timestamp_list.h"

#include <algorithm>
#include <functional>

namespace {

// |a - b| without overflow: the true difference of two signed 64-bit values always fits
// an unsigned 64-bit one.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

// The first i in [0, count) for which pred(i) holds, pred being false and then true along
// the range; count when it never holds. It gallops from `hint` towards the answer and then
// bisects, so a good hint (the interval closes' answers move little from one close to the
// next) costs a few probes near it instead of a bisection of the whole range.
template <class Pred>
std::size_t first_true_around(std::size_t count, std::size_t hint, Pred pred) {
    std::size_t lo = 0;
    std::size_t hi = count;  // the answer is in [lo, hi]; pred(hi) holds unless hi == count
    if (hint >= count || pred(hint)) {
        hi = hint < count ? hint : count;
        for (std::size_t step = 1; step <= hi; step *= 2) {
            if (!pred(hi - step)) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        lo = hint + 1;
        for (std::size_t step = 1; lo + step - 1 < count; step *= 2) {
            const std::size_t probe = lo + step - 1;
            if (pred(probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// std::lower_bound by the search above.
template <class It, class T, class Less = std::less<>>
It lower_bound_around(It first, It last, It hint, const T& value, Less less = Less()) {
    return first +
           static_cast<std::ptrdiff_t>(first_true_around(
               static_cast<std::size_t>(last - first), static_cast<std::size_t>(hint - first),
               [&](std::size_t i) { return !less(first[i], value); }));
}

}  // namespace

int getClosestIndex(const std::vector<std::chrono::microseconds>& v,
                    std::chrono::microseconds refElem) {
    if (v.empty()) return 0;
    std::size_t best = 0;
    auto dist = [&](std::size_t i) { return distance(v[i].count(), refElem.count()); };
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (dist(i) < dist(best)) best = i;
    }
    return static_cast<int>(best);
}

std::size_t timestamp_list::spilled::search_closest(value_type ref) const {
    if (values.empty()) {
        return 0;
    }
    const std::int64_t r = ref.count();
    // Nothing lies above ref: the answer is the first entry holding the largest value
    // (an out-of-order entry is always below an earlier one, so never the largest).
    if (ref >= max) {
        return max_pos;
    }
    // Where the last query's list ended: the closes' next answer is usually near there.
    const std::size_t hint = last_query_size < values.size() ? last_query_size : values.size();

    if (ordered()) {
        auto first = values.begin();
        auto above = lower_bound_around(first, values.end(), first + hint, ref);
        if (above == first) {
            return 0;
        }
        // The nearest smaller value may repeat; its first occurrence is the one to report.
        // Some value is above ref, so `above` is an entry.
        auto below = lower_bound_around(first, above, above - 1, *(above - 1));
        if (distance(below->count(), r) <= distance(above->count(), r)) {
            return static_cast<std::size_t>(below - first);
        }
        return static_cast<std::size_t>(above - first);
    }

    // In-order entries: the first one at or above ref (there is one, as some value is
    // above ref), and the first one holding the largest in-order value below ref.
    const reach above = first_reaching(ref, hint);
    std::size_t best_pos = above.position;
    std::uint64_t best_dist = distance(values[best_pos].count(), r);
    auto consider = [&](std::size_t pos) {
        const std::uint64_t d = distance(values[pos].count(), r);
        if (d < best_dist || (d == best_dist && pos < best_pos)) {
            best_dist = d;
            best_pos = pos;
        }
    };
    if (above.has_before) {
        consider(first_reaching(above.max_before, above.position).position);
    }

    // Out-of-order entries, run by run.
    absorb_pending();
    auto value_less = [this](std::uint32_t p, value_type t) { return values[p] < t; };
    const std::vector<std::uint32_t>& order = search->order;
    const std::vector<run>& runs = search->runs;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const run& span = runs[k];
        // A run all of whose values are farther than the best so far cannot hold the answer.
        const std::uint64_t nearest = r < span.min.count()   ? distance(span.min.count(), r)
                                      : r > span.max.count() ? distance(span.max.count(), r)
                                                             : 0;
        if (nearest > best_dist) {
            continue;
        }
        auto run_begin = order.begin() + span.start;
        auto run_end = k + 1 < runs.size() ? order.begin() + runs[k + 1].start : order.end();
        // Within a run equal values are in position order, so the first of them is the
        // lowest position with that value.
        auto run_above = lower_bound_around(run_begin, run_end, run_end, ref, value_less);
        if (run_above != run_end) {
            consider(*run_above);
        }
        if (run_above != run_begin) {
            consider(*lower_bound_around(run_begin, run_above, run_above - 1,
                                         values[*(run_above - 1)], value_less));
        }
    }
    return best_pos;
}

timestamp_list::reach timestamp_list::spilled::first_reaching(value_type x,
                                                              std::size_t hint) const {
    const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
    // A list of more than one block has its index.
    auto max_through = [&](std::size_t b) { return b + 1 < blocks ? search->block_max[b] : max; };
    // The first block whose maximum so far reaches x; the last block does.
    const std::size_t lo = first_true_around(blocks, hint / kBlock,
                                             [&](std::size_t b) { return max_through(b) >= x; });
    reach found{lo * kBlock, lo > 0, lo > 0 ? search->block_max[lo - 1] : value_type{0}};
    for (;; ++found.position) {
        const value_type v = values[found.position];
        const value_type through = found.has_before && found.max_before > v ? found.max_before : v;
        if (through >= x) {
            return found;
        }
        found.max_before = through;
        found.has_before = true;
    }
}

void timestamp_list::spilled::absorb_pending() const {
    search_index& index = *search;  // a list with entries out of order has one
    std::vector<std::uint32_t>& order = index.order;
    std::vector<run>& runs = index.runs;
    const std::size_t indexed = index.indexed;
    const std::size_t total = order.size();
    if (indexed == total) {
        return;
    }
    auto by_value_then_position = [this](std::uint32_t a, std::uint32_t b) {
        return values[a] < values[b] || (values[a] == values[b] && a < b);
    };
    std::sort(order.begin() + indexed, order.end(), by_value_then_position);
    runs.push_back(
        {static_cast<std::uint32_t>(indexed), values[order[indexed]], values[order.back()]});
    index.indexed = total;

    // Merge like a binary counter: run sizes stay decreasing by more than half from one
    // run to the next, so there are O(log n) runs and every position is moved O(log n)
    // times over the life of the list.
    while (runs.size() >= 2) {
        const run& last = runs[runs.size() - 1];
        run& prev = runs[runs.size() - 2];
        if (2 * (total - last.start) < last.start - prev.start) {
            break;
        }
        std::inplace_merge(order.begin() + prev.start, order.begin() + last.start, order.end(),
                           by_value_then_position);
        prev.min = std::min(prev.min, last.min);
        prev.max = std::max(prev.max, last.max);
        runs.pop_back();
    }
}

void timestamp_list::spill(value_type t) {
    auto s = std::make_unique<spilled>();
    s->push_back(single_);
    s->push_back(t);
    rep_ = reinterpret_cast<std::uintptr_t>(s.release());
}

void timestamp_list::forget_below(value_type floor) {
    spilled* s = heap();
    // One entry is always the answer; a kept list is never empty.
    if (s == nullptr || s->values.size() < 2 || (s->ordered() && s->values.front() >= floor)) {
        return;
    }
    const std::vector<value_type>& values = s->values;
    const std::size_t answer = s->search_closest(floor);
    std::size_t keep = answer;
    // Entries above the answer's value stay reachable wherever they are; in order, none
    // is before the answer.
    if (!s->ordered() && values[answer] < s->max) {
        keep = std::min(keep, s->first_reaching(values[answer] + value_type{1}, answer).position);
    }
    if (keep == 0) {
        return;
    }
    // Rebuilt from the kept entries: the order index and the block maxima are of
    // positions, and an entry out of order only against dropped ones is in order now. The
    // block stays even for one kept entry: it holds the count of the dropped ones.
    auto rest = std::make_unique<spilled>();
    rest->values.reserve(values.size() - keep);
    for (std::size_t i = keep; i < values.size(); ++i) {
        rest->push_back(values[i]);
    }
    rest->first_kept = s->first_kept + keep;
    delete s;
    rep_ = reinterpret_cast<std::uintptr_t>(rest.release());
}

int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem) {
    return static_cast<int>(v.closest_index(refElem));
}
