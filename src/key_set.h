// Compact open-addressing tables of 64-bit keys: a set, and a map to 32-bit counts. The
// wire-true tables keep one entry per host pair, per host and port, per bin and host: a
// million of each on a flood, where a node-based container costs five times the bytes.
#ifndef PCAPSTATS_KEY_SET_H
#define PCAPSTATS_KEY_SET_H

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace key_tables {

inline std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Linear probing over a power-of-two array, at most half full; a stored key is never 0,
// so the keys are kept one above their value (the key ~0 is not storable).
template <typename Slot, typename KeyOf>
class probe_table {
  public:
    probe_table() = default;
    ~probe_table() { std::free(slots_); }
    probe_table(const probe_table&) = delete;
    probe_table& operator=(const probe_table&) = delete;
    probe_table(probe_table&& o) noexcept { swap(o); }
    probe_table& operator=(probe_table&& o) noexcept {
        probe_table moved(std::move(o));
        swap(moved);
        return *this;
    }

    std::size_t size() const { return size_; }
    // The slot of `key`, inserted with the rest zero when missing; `added` tells which.
    Slot& find_or_add(std::uint64_t key, bool& added) {
        if ((size_ + 1) * 2 > capacity_) grow();
        const std::uint64_t stored = key + 1;
        std::size_t i = mix(stored) & (capacity_ - 1);
        for (;;) {
            Slot& s = slots_[i];
            const std::uint64_t k = KeyOf::get(s);
            if (k == stored) {
                added = false;
                return s;
            }
            if (k == 0) {
                KeyOf::set(s, stored);
                ++size_;
                added = true;
                return s;
            }
            i = (i + 1) & (capacity_ - 1);
        }
    }
    // Calls visit(key, slot) for every entry, in no order.
    template <typename Visit>
    void for_each(Visit visit) const {
        for (std::size_t i = 0; i < capacity_; ++i) {
            const std::uint64_t k = KeyOf::get(slots_[i]);
            if (k != 0) visit(k - 1, slots_[i]);
        }
    }
    void clear() {
        std::free(slots_);
        slots_ = nullptr;
        capacity_ = 0;
        size_ = 0;
    }

  private:
    void swap(probe_table& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(capacity_, o.capacity_);
        std::swap(size_, o.size_);
    }
    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
        // calloc leaves the zero pages of a large table untouched until they are used.
        Slot* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (slots == nullptr) throw std::bad_alloc();
        for (std::size_t i = 0; i < capacity_; ++i) {
            const std::uint64_t k = KeyOf::get(slots_[i]);
            if (k == 0) continue;
            std::size_t j = mix(k) & (capacity - 1);
            while (KeyOf::get(slots[j]) != 0) j = (j + 1) & (capacity - 1);
            slots[j] = slots_[i];
        }
        std::free(slots_);
        slots_ = slots;
        capacity_ = capacity;
    }

    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

struct set_slot {
    std::uint64_t key;
};
struct set_key {
    static std::uint64_t get(const set_slot& s) { return s.key; }
    static void set(set_slot& s, std::uint64_t k) { s.key = k; }
};

// Key and count in 12 bytes.
struct __attribute__((packed, aligned(4))) count_slot {
    std::uint64_t key;
    std::uint32_t count;
};
struct count_key {
    static std::uint64_t get(const count_slot& s) { return s.key; }
    static void set(count_slot& s, std::uint64_t k) { s.key = k; }
};

}  // namespace key_tables

// A set of 64-bit keys.
class key_set {
  public:
    // True when `key` was not in the set before.
    bool insert(std::uint64_t key) {
        bool added = false;
        table_.find_or_add(key, added);
        return added;
    }
    std::size_t size() const { return table_.size(); }
    void clear() { table_.clear(); }

  private:
    key_tables::probe_table<key_tables::set_slot, key_tables::set_key> table_;
};

// A count per 64-bit key. Counts stop at UINT32_MAX rather than wrapping; a wider count is
// more packets than one key of these tables sees.
class key_counts {
  public:
    void increment(std::uint64_t key) { add(key, 1); }
    void add(std::uint64_t key, std::uint32_t n) {
        bool added = false;
        key_tables::count_slot& s = table_.find_or_add(key, added);
        s.count = n > UINT32_MAX - s.count ? UINT32_MAX : s.count + n;
    }
    std::size_t size() const { return table_.size(); }
    // Calls visit(key, count) for every key, in no order.
    template <typename Visit>
    void for_each(Visit visit) const {
        table_.for_each(
            [&](std::uint64_t key, const key_tables::count_slot& s) { visit(key, s.count); });
    }
    void clear() { table_.clear(); }

  private:
    key_tables::probe_table<key_tables::count_slot, key_tables::count_key> table_;
};

#endif  // PCAPSTATS_KEY_SET_H
