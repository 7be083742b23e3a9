// Address ids: each distinct address text of a store gets a small dense number once, and
// the store keys its tables by those numbers instead of by texts.
#ifndef PCAPSTATS_ADDRESS_IDS_H
#define PCAPSTATS_ADDRESS_IDS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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

  private:
    std::size_t slot_of(const std::string& text, std::size_t hash) const;
    void grow();

    std::deque<std::string> texts_;  // a deque keeps each text in place as it grows
    std::vector<std::size_t> hashes_;
    // Open addressing by the texts' hashes, linear probing; `none` marks a free slot.
    std::vector<id> slots_;
};

// Records by address id, in blocks that never move: a record stays where it is while the
// table grows, and growing copies nothing.
template <class T>
class id_table {
  public:
    std::size_t size() const { return size_; }
    // Makes ids below `n` valid, entering value-initialised records.
    void grow_to(std::size_t n) {
        while (blocks_.size() * kBlock < n) blocks_.emplace_back(new T[kBlock]());
        if (n > size_) size_ = n;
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
    bool rebuilt_ = false;                   // rehashed since list_ was made
    std::vector<std::uint8_t> fresh_;        // by id: scratch of splice_list
};

#endif  // PCAPSTATS_ADDRESS_IDS_H
