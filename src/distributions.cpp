#include "distributions.h"

// A value that fits is in a slot or in the table, never both: it takes the first free
// slot when it comes, and the table only when every slot already holds another value.
// Slots are never freed, so a free slot means the value is new.
void distributions::increment(kind d, address_ids::id address, std::uint32_t value) {
    records_.grow_to(static_cast<std::size_t>(address) + 1);
    record& r = records_[address];
    const slots s = slots_of(d);
    for (int c = s.first; c < s.first + s.count && fits(c, value); ++c) {
        if (r.count[c] == 0) {
            if (c < kWide) {
                r.wide[c] = static_cast<std::uint16_t>(value);
            } else {
                r.narrow[c - kWide] = static_cast<std::uint8_t>(value);
            }
            r.count[c] = 1;
            ++first_[d];
            return;
        }
        if (value_at(r, c) == value) {
            ++r.count[c];
            return;
        }
    }
    ++later_[d][id_counts::key(address, value)];
}

int distributions::count(kind d, address_ids::id address, std::uint32_t value) const {
    if (address < records_.size()) {
        const record& r = records_[address];
        const slots s = slots_of(d);
        for (int c = s.first; c < s.first + s.count && fits(c, value); ++c) {
            if (r.count[c] == 0) return 0;
            if (value_at(r, c) == value) return r.count[c];
        }
    }
    const int* n = later_[d].find(id_counts::key(address, value));
    return n != nullptr ? *n : 0;
}

std::unordered_map<int, int> value_tally::counts() const {
    std::unordered_map<int, int> map = others_;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        for (std::size_t i = 0; i < pages_[p].size(); ++i) {
            if (pages_[p][i] != 0) map.emplace(static_cast<int>(p * kPage + i), pages_[p][i]);
        }
    }
    return map;
}
