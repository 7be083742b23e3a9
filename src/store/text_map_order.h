// The order in which an std::unordered_map keyed by texts visits its keys, kept over the
// texts' address ids, which the float sums of the export follow to the last bit.
#ifndef PCAPSTATS_TEXT_MAP_ORDER_H
#define PCAPSTATS_TEXT_MAP_ORDER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/address_ids.h"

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

#endif  // PCAPSTATS_TEXT_MAP_ORDER_H
