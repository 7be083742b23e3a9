#include "store/text_map_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

void text_map_order::insert(address_ids::id i, const address_ids& ids) {
    const auto grow = policy_._M_need_rehash(buckets_.size(), count_, 1);
    if (grow.first) rehash(grow.second, ids);
    if (next_.size() <= i) {
        next_.resize(i + 1, kEnd);
        in_.resize(i + 1, false);
    }
    const std::size_t bucket = ids.hash(i) % buckets_.size();
    if (buckets_[bucket] != kEnd) {
        address_ids::id& before = link(buckets_[bucket]);
        next_[i] = before;
        before = i;
    } else {
        next_[i] = head_;
        head_ = i;
        // The bucket that began the list now begins after `i`.
        if (next_[i] != kEnd) buckets_[ids.hash(next_[i]) % buckets_.size()] = i;
        buckets_[bucket] = kHead;
    }
    in_[i] = true;
    ++count_;
    pending_.push_back(i);
}

void text_map_order::rehash(std::size_t buckets, const address_ids& ids) {
    std::vector<address_ids::id> rebuilt(buckets, kEnd);
    address_ids::id p = head_;
    head_ = kEnd;
    std::size_t head_bucket = 0;
    while (p != kEnd) {
        const address_ids::id next = next_[p];
        const std::size_t bucket = ids.hash(p) % buckets;
        if (rebuilt[bucket] == kEnd) {
            next_[p] = head_;
            head_ = p;
            rebuilt[bucket] = kHead;
            if (next_[p] != kEnd) rebuilt[head_bucket] = p;
            head_bucket = bucket;
        } else {
            address_ids::id& before = link(rebuilt[bucket]);
            next_[p] = before;
            before = p;
        }
        p = next;
    }
    buckets_.swap(rebuilt);
    rebuilt_ = true;
    ++generation_;
}

const std::vector<address_ids::id>& text_map_order::list() {
    if (pending_.empty() && !rebuilt_) {
        added_.clear();
        return list_;
    }
    if (rebuilt_ || list_.empty()) {
        rebuild_list();
    } else {
        splice_list();
    }
    position_.resize(next_.size());
    for (std::size_t k = 0; k < list_.size(); ++k) {
        position_[list_[k]] = static_cast<address_ids::id>(k);
    }
    pending_.clear();
    rebuilt_ = false;
    return list_;
}

void text_map_order::drop_list() {
    std::vector<address_ids::id>().swap(list_);
    std::vector<address_ids::id>().swap(position_);
    std::vector<address_ids::id>().swap(pending_);
    std::vector<address_ids::id>().swap(added_);
    std::vector<std::uint8_t>().swap(fresh_);
    rebuilt_ = true;
}

void text_map_order::rebuild_list() {
    added_.clear();
    list_.clear();
    list_.reserve(count_);
    for (address_ids::id i = head_; i != kEnd; i = next_[i]) list_.push_back(i);
}

void text_map_order::splice_list() {
    // The new ids make runs, each right before an entry that was there (or at the end).
    // 1: new; 2: new and after another new one, so not the start of a run.
    fresh_.resize(next_.size(), 0);
    for (address_ids::id x : pending_) fresh_[x] = 1;
    for (address_ids::id x : pending_) {
        if (next_[x] != kEnd && fresh_[next_[x]] != 0) fresh_[next_[x]] = 2;
    }
    struct run {
        std::size_t before;  // position in list_ of the entry after the run
        address_ids::id start;
    };
    std::vector<run> runs;
    for (address_ids::id x : pending_) {
        if (fresh_[x] != 1) continue;
        address_ids::id y = x;
        while (y != kEnd && fresh_[y] != 0) y = next_[y];
        runs.push_back({y == kEnd ? list_.size() : position_[y], x});
    }
    std::sort(runs.begin(), runs.end(),
              [](const run& a, const run& b) { return a.before < b.before; });
    // The runs' ids one run after another, and where each run ends among them.
    std::vector<address_ids::id> ids;
    ids.reserve(pending_.size());
    std::vector<std::size_t> ends;
    ends.reserve(runs.size());
    for (const run& r : runs) {
        for (address_ids::id y = r.start; y != kEnd && fresh_[y] != 0; y = next_[y]) {
            ids.push_back(y);
        }
        ends.push_back(ids.size());
    }
    for (address_ids::id x : pending_) fresh_[x] = 0;
    // In place, from the back: each stretch of entries moves back by the new ids before it,
    // so nothing is copied twice and no second list is made.
    std::size_t from = list_.size();
    if (list_.capacity() < count_) list_.reserve(count_ + count_ / 4);
    list_.resize(count_);
    added_.resize(ids.size());
    std::size_t to = count_;
    for (std::size_t k = runs.size(); k-- > 0;) {
        const std::size_t before = runs[k].before;
        std::copy_backward(list_.begin() + static_cast<std::ptrdiff_t>(before),
                           list_.begin() + static_cast<std::ptrdiff_t>(from),
                           list_.begin() + static_cast<std::ptrdiff_t>(to));
        to -= from - before;
        from = before;
        const std::size_t begin = k > 0 ? ends[k - 1] : 0;
        for (std::size_t m = ends[k]; m-- > begin;) {
            list_[--to] = ids[m];
            added_[m] = static_cast<address_ids::id>(to);
        }
    }
}
