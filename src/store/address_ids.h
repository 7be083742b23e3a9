// The address ids of a store: each distinct address text gets one, 0, 1, 2, ..., and the
// store keys its tables by them.
#ifndef PCAPSTATS_ADDRESS_IDS_H
#define PCAPSTATS_ADDRESS_IDS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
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

#endif  // PCAPSTATS_ADDRESS_IDS_H
