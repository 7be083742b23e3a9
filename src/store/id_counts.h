// Counts keyed by an address id and a 32-bit value, in one flat open-addressed array.
#ifndef PCAPSTATS_ID_COUNTS_H
#define PCAPSTATS_ID_COUNTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/address_ids.h"

// Counts keyed by an address id and a 32-bit value, in one flat array: 12 bytes an entry,
// where a node map takes a node of its own for each. Entries come in with count 0 and
// stay; the order of a walk is the array's, which means nothing.
class id_counts {
  public:
    static std::uint64_t key(address_ids::id address, std::uint32_t value) {
        return static_cast<std::uint64_t>(address) << 32 | value;
    }
    static address_ids::id address_of(std::uint64_t key) {
        return static_cast<address_ids::id>(key >> 32);
    }
    static std::uint32_t value_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

    // The count of `k`, entered with 0 when absent. Valid until the next call.
    int& operator[](std::uint64_t k) {
        if (4 * (size_ + 1) > 3 * slots_.size()) grow();
        slot& s = slots_[find_slot(k)];
        if (s.address == kFree) {
            s.address = address_of(k);
            s.value = value_of(k);
            ++size_;
        }
        return s.count;
    }
    // The count of `k`, or null when absent.
    const int* find(std::uint64_t k) const {
        if (slots_.empty()) return nullptr;
        const slot& s = slots_[find_slot(k)];
        return s.address == kFree ? nullptr : &s.count;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Calls f(key, count) for every entry.
    template <class F>
    void for_each(F&& f) const {
        for (const slot& s : slots_) {
            if (s.address != kFree) f(key(s.address, s.value), s.count);
        }
    }

  private:
    // No address gets the id `none`: a slot with it is free.
    static constexpr address_ids::id kFree = address_ids::none;
    // Two 32-bit halves rather than one 64-bit key: 12 bytes a slot instead of 16.
    struct slot {
        address_ids::id address = kFree;
        std::uint32_t value = 0;
        int count = 0;
    };
    std::size_t find_slot(std::uint64_t k) const {
        const std::size_t mask = slots_.size() - 1;
        const address_ids::id address = address_of(k);
        const std::uint32_t value = value_of(k);
        // Both halves of the key reach the low bits.
        std::uint64_t h = (k ^ (k >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        h ^= h >> 31;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const slot& s = slots_[i];
            if ((s.address == address && s.value == value) || s.address == kFree) return i;
        }
    }
    void grow() {
        std::vector<slot> old(slots_.empty() ? 16 : 2 * slots_.size());
        old.swap(slots_);
        for (const slot& s : old) {
            if (s.address != kFree) slots_[find_slot(key(s.address, s.value))] = s;
        }
    }

    std::vector<slot> slots_;
    std::size_t size_ = 0;
};

#endif  // PCAPSTATS_ID_COUNTS_H
