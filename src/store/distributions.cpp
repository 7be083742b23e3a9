/*
 * Covers what the inline counting leaves over: values that found no slot in their address's record
 * go to one table per distribution, and lookups and ordered reads combine both places. An ordered
 * read sorts the table's values once, then moves a single cursor forward through them as addresses
 * are asked for.
 */
#include "store/distributions.h"

#include <algorithm>

void distributions::count_later(kind d, address_ids::id address, std::uint32_t value) {
    ++later_[d][id_counts::key(address, value)];
}

int distributions::count(kind d, address_ids::id address, std::uint32_t value) const {
    if (address < records_.size()) {
        const record& r = records_[address];
        const slots s = slots_of(d);
        for (int c = s.first; c < s.first + s.count && fits(c, value); ++c) {
            // A free slot ends the search without a table lookup, because a fitting value reaches
            // the table only once its slots are full.
            if (r.count[c] == 0) return 0;
            if (value_at(r, c) == value) return r.count[c];
        }
    }
    const int* n = later_[d].find(id_counts::key(address, value));
    return n != nullptr ? *n : 0;
}

// Keeps references to `counts` and both place vectors, so they must outlive this object; `place`
// needs an element for each address with later values.
distributions::in_order::in_order(const distributions& counts, kind d,
                                  const std::vector<std::uint32_t>& place,
                                  const std::vector<std::uint32_t>* value_place)
    : counts_(counts), kind_(d), place_(place), value_place_(value_place) {
    later_.reserve(counts.later_[d].size());
    counts.later_[d].for_each([&](std::uint64_t key, int n) {
        later_.push_back({place[id_counts::address_of(key)], id_counts::value_of(key), n});
    });
    std::sort(later_.begin(), later_.end(), [this](const later& a, const later& b) {
        if (a.place != b.place) return a.place < b.place;
        return value_rank(a.value) < value_rank(b.value);
    });
}

const std::vector<distributions::in_order::entry>& distributions::in_order::of(
    address_ids::id address) {
    entries_.clear();
    if (address < counts_.records_.size()) {
        const record& r = counts_.records_[address];
        const slots s = slots_of(kind_);
        for (int c = s.first; c < s.first + s.count && r.count[c] != 0; ++c) {
            entries_.push_back({value_at(r, c), r.count[c]});
        }
    }
    // The cursor never moves back: asking for place 5 and then place 2 would lose the later values
    // of place 2.
    const std::uint32_t at = place_[address];
    // Later values of addresses that were not asked for are passed over.
    while (next_ < later_.size() && later_[next_].place < at) ++next_;
    const bool slotted = !entries_.empty();
    for (; next_ < later_.size() && later_[next_].place == at; ++next_) {
        entries_.push_back({later_[next_].value, later_[next_].count});
    }
    // The later values are in order already; the slots' values go among them.
    if (slotted && entries_.size() > 1) {
        std::sort(entries_.begin(), entries_.end(), [this](const entry& a, const entry& b) {
            return value_rank(a.value) < value_rank(b.value);
        });
    }
    return entries_;
}

std::unordered_map<int, int> value_tally::counts() const {
    // The map starts with the values outside 0 to 65535, so no flat value meets an existing key;
    // page 31, index 144 becomes 31 * 256 + 144 = 8080.
    std::unordered_map<int, int> map = others_;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        for (std::size_t i = 0; i < pages_[p].size(); ++i) {
            if (pages_[p][i] != 0) map.emplace(static_cast<int>(p * kPage + i), pages_[p][i]);
        }
    }
    return map;
}
