// The ids of address texts. Two kinds work together:
// - text ids (hashed_text::id), given by the dissection's caches of address texts: a
//   nonzero text id names one text for good, though one text may get several text ids
//   (a cache slot that is filled again gives a new one);
// - address ids (address_ids), given by a store: each distinct text gets one, 0, 1, 2,
//   ..., and the store keys its tables by them.
// record_memo turns the first into the second without a look-up of the text.
#ifndef PCAPSTATS_ADDRESS_IDS_H
#define PCAPSTATS_ADDRESS_IDS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The texts of one store and their ids, 0, 1, 2, ... in the order the texts were first
// seen. An id names its text for as long as the table lives, and no other text ever gets
// it. Each text's std::hash is kept with it: the hash fixes the order in which a map keyed
// by the texts would visit them (see text_map_order).
class address_ids {
  public:
    using id = std::uint32_t;
    static constexpr id none = UINT32_MAX;

    // The id of `text`, whose std::hash is `hash`; a new one when the text is new.
    id intern(const std::string& text, std::size_t hash);
    id intern(const std::string& text) { return intern(text, std::hash<std::string>()(text)); }
    // The id of `text`, or `none` when it has none.
    id find(const std::string& text, std::size_t hash) const;
    id find(const std::string& text) const { return find(text, std::hash<std::string>()(text)); }

    // The text stays where it is for as long as the table lives.
    const std::string& text(id i) const { return texts_[i]; }
    std::size_t hash(id i) const { return hashes_[i]; }
    std::size_t size() const { return hashes_.size(); }

    // Every id once, ordered by the bytes of the texts: the order in which SQLite's BINARY
    // collation, like std::string's comparison, puts them.
    std::vector<id> in_text_order() const;

  private:
    std::size_t slot_of(const std::string& text, std::size_t hash) const;
    void grow();

    std::deque<std::string> texts_;  // a deque keeps each text in place as it grows
    std::vector<std::size_t> hashes_;
    // Open addressing by the texts' hashes, linear probing; `none` marks a free slot.
    std::vector<id> slots_;
};

// A text and its std::hash, worked out once and reused by every table the text is part of
// the key of. The text must outlive the call it is passed to. A nonzero `id` is a text id:
// it promises that the text stays the same for as long as the id is used and that no other
// text ever gets the id (new_text_id gives such ids); the store then finds the text's
// address id in its record_memo instead of looking the text up.
struct hashed_text {
    const std::string* text;
    std::size_t hash;
    std::uint64_t id = 0;
};

// An id never given before in this process.
inline std::uint64_t new_text_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

inline hashed_text hashed(const std::string& text) {
    return {&text, std::hash<std::string>()(text)};
}

// The first 8 bytes of a text as one big-endian word, padded with zeros. Comparing the
// prefixes of two texts gives the texts' order or a tie, never the opposite order: a sort
// that holds them beside its entries reads the texts, scattered over the heap, only on a tie.
inline std::uint64_t text_prefix(const std::string& text) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text.data(), text.size() < sizeof bytes ? text.size() : sizeof bytes);
    std::uint64_t prefix = 0;
    for (unsigned char byte : bytes) prefix = prefix << 8 | byte;
    return prefix;
}

// The address ids of recently seen text ids: the dissection hands over the same few
// addresses packet after packet, with ids of its own. Direct-mapped; an entry is trusted
// only for its own id, and a text id names one text for good, so a hit is always the
// address id the table would give. A copy starts empty, as it may serve another store.
class record_memo {
  public:
    record_memo() = default;
    record_memo(const record_memo&) : record_memo() {}
    record_memo& operator=(const record_memo&) {
        addresses_.assign(kAddresses, remembered_id{});
        return *this;
    }

    // A text id and the address id of its text.
    struct remembered_id {
        std::uint64_t id = 0;
        address_ids::id address = address_ids::none;
    };
    remembered_id& address(std::uint64_t id) {
        remembered_id& r = addresses_[id & (kAddresses - 1)];
        if (r.id != id) r = remembered_id{id};
        return r;
    }

  private:
    static constexpr std::size_t kAddresses = 4096;
    std::vector<remembered_id> addresses_ = std::vector<remembered_id>(kAddresses);
};

// Text forms of recently seen addresses, with their hashes and text ids, keyed by the
// addresses' bytes. libtins' to_string costs more than the rest of a packet's dissection,
// and a capture repeats few distinct addresses. Direct-mapped: a collision only means the
// text is made again, under a new text id.
template <std::size_t N>
class address_text_cache {
  public:
    // The texts of a packet's two addresses; both stay valid until the next call.
    template <class MakeFirst, class MakeSecond>
    std::pair<hashed_text, hashed_text> get_pair(const std::uint8_t* first,
                                                 const std::uint8_t* second, MakeFirst make_first,
                                                 MakeSecond make_second) {
        slot& a = fill(slots_[index(first)], first, make_first);
        slot& b_home = slots_[index(second)];
        // Two addresses of one slot: the second goes to a spare slot, not over the first.
        slot& b = (&b_home == &a && !same(a.key, second)) ? spare_ : b_home;
        fill(b, second, make_second);
        return {{&a.text, a.hash, a.id}, {&b.text, b.hash, b.id}};
    }

    // The slot an address goes to: its bytes taken eight at a time, multiplied, and the top
    // bits of the product.
    static std::size_t index(const std::uint8_t* bytes) {
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < N; i += 8) {
            h = (h ^ word(bytes, i)) * 0x9E3779B97F4A7C15ull;
        }
        return static_cast<std::size_t>(h >> (64 - kSlotBits));
    }

  private:
    static constexpr std::size_t kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // Bytes [i, i + 8) of an address, fewer at its end; loads of a size known here, where a
    // call to memcmp or a loop over the bytes would cost more than the rest of a look-up. A
    // short end is put together in registers: copied piecewise into a word in memory, it
    // would have to be read back before the stores reach the cache.
    static std::uint64_t word(const std::uint8_t* bytes, std::size_t i) {
        const std::size_t n = N - i < 8 ? N - i : 8;
        std::uint64_t w = 0;
        if (n == 8) {
            std::memcpy(&w, bytes + i, 8);
            return w;
        }
        std::size_t at = 0;
        if (n & 4) {
            std::uint32_t v = 0;
            std::memcpy(&v, bytes + i, 4);
            w = v;
            at = 4;
        }
        if (n & 2) {
            std::uint16_t v = 0;
            std::memcpy(&v, bytes + i + at, 2);
            w |= static_cast<std::uint64_t>(v) << (8 * at);
            at += 2;
        }
        if (n & 1) {
            w |= static_cast<std::uint64_t>(bytes[i + at]) << (8 * at);
        }
        return w;
    }
    static bool same(const std::uint8_t* a, const std::uint8_t* b) {
        for (std::size_t i = 0; i < N; i += 8) {
            if (word(a, i) != word(b, i)) return false;
        }
        return true;
    }
    struct slot {
        std::uint8_t key[N];
        bool used = false;
        std::string text;
        std::size_t hash = 0;
        std::uint64_t id = 0;  // new with every new text
    };

    template <class MakeText>
    static slot& fill(slot& s, const std::uint8_t* bytes, MakeText& make_text) {
        if (!s.used || !same(s.key, bytes)) {
            std::memcpy(s.key, bytes, N);
            s.text = make_text();
            s.hash = std::hash<std::string>()(s.text);
            s.id = new_text_id();
            s.used = true;
        }
        return s;
    }

    std::vector<slot> slots_ = std::vector<slot>(kSlots);
    slot spare_;
};

// Records by address id, in blocks that never move: a record stays where it is while the
// table grows, and growing copies nothing.
template <class T>
class id_table {
  public:
    std::size_t size() const { return size_; }
    // Makes ids below `n` valid, entering value-initialised records.
    void grow_to(std::size_t n) {
        if (n <= size_) return;
        while (blocks_.size() * kBlock < n) blocks_.emplace_back(new T[kBlock]());
        size_ = n;
    }
    T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

    id_table() = default;
    id_table(const id_table& o) { *this = o; }
    id_table& operator=(const id_table& o) {
        if (this == &o) return *this;
        blocks_.clear();
        size_ = 0;
        grow_to(o.size_);
        for (std::size_t i = 0; i < o.size_; ++i) (*this)[i] = o[i];
        return *this;
    }
    id_table(id_table&&) noexcept = default;
    id_table& operator=(id_table&&) noexcept = default;

  private:
    static constexpr std::size_t kBlock = 4096;
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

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

// The order in which an std::unordered_map keyed by texts visits its keys, kept for the
// ids of the texts. Float sums over such a map round after every term, so their last bits
// depend on this order; a walk over map nodes, though, waits on memory at every node. The
// order follows from the keys' hashes and the history of the insertions alone: this
// list is the standard library's (libstdc++) table of unique keys done over arrays
// of ids, with its rehash policy, the same bucket choice (hash modulo bucket count), the
// same place for each new key (first in its bucket; a bucket that was empty goes to the
// front) and the same rebuild on a rehash.
class text_map_order {
  public:
    // Enters `i`, which must not be in yet, as the map would enter its text.
    void insert(address_ids::id i, const address_ids& ids);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(address_ids::id i) const { return i < in_.size() && in_[i]; }

    // The ids in the map's order.
    class const_iterator {
      public:
        const_iterator(const text_map_order* order, address_ids::id at) : order_(order), at_(at) {}
        address_ids::id operator*() const { return at_; }
        const_iterator& operator++() {
            at_ = order_->next_[at_];
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

      private:
        const text_map_order* order_;
        address_ids::id at_;
    };
    const_iterator begin() const { return const_iterator(this, head_); }
    const_iterator end() const { return const_iterator(this, kEnd); }

    // Calls f(id) for every id in the map's order.
    template <class F>
    void for_each(F&& f) const {
        for (address_ids::id i = head_; i != kEnd; i = next_[i]) f(i);
    }

    // The ids in the map's order as one array. Following the links waits on memory at
    // every id, so the array is kept and, unless the table was rebuilt since, only the
    // ids entered since are spliced in: a new id goes right before the entry that follows
    // it, and the entries already there keep their order.
    const std::vector<address_ids::id>& list();
    // Frees the array list() keeps and its positions; the next list() makes them again.
    void drop_list();
    // Where the ids new in the last list() are in it, in order; empty when that list was
    // made from scratch.
    const std::vector<address_ids::id>& added() const { return added_; }
    // Where `i` is in list(), for an id of the list list() last returned.
    address_ids::id position(address_ids::id i) const { return position_[i]; }
    // Counts the times the order was made again from scratch, on a rehash. Between two,
    // the ids of a list keep their order in every later list, new ids in between.
    std::size_t generation() const { return generation_; }

  private:
    static constexpr address_ids::id kEnd = address_ids::none;
    // In a bucket: its first entry follows the list's head.
    static constexpr address_ids::id kHead = address_ids::none - 1;

    // The link that leads to the entry after `before` (an id or kHead).
    address_ids::id& link(address_ids::id before) {
        return before == kHead ? head_ : next_[before];
    }
    void rehash(std::size_t buckets, const address_ids& ids);

    void rebuild_list();
    void splice_list();

    address_ids::id head_ = kEnd;
    std::vector<address_ids::id> next_;  // by id
    std::vector<bool> in_;               // by id
    // For each bucket, kEnd when it is empty, else what its first entry follows.
    std::vector<address_ids::id> buckets_ = std::vector<address_ids::id>(1, kEnd);
    std::size_t count_ = 0;
    std::__detail::_Prime_rehash_policy policy_;

    std::vector<address_ids::id> list_;
    std::vector<address_ids::id> position_;  // by id: where it is in list_
    std::vector<address_ids::id> pending_;   // entered since list_ was made
    std::vector<address_ids::id> added_;     // see added()
    bool rebuilt_ = false;                   // rehashed since list_ was made
    std::size_t generation_ = 0;
    std::vector<std::uint8_t> fresh_;  // by id: scratch of splice_list
};

#endif  // PCAPSTATS_ADDRESS_IDS_H
