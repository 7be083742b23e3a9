// The memo of a store that turns the dissection's text ids into the store's address ids
// without a look-up of the text.
#ifndef PCAPSTATS_RECORD_MEMO_H
#define PCAPSTATS_RECORD_MEMO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/address_ids.h"

// The address ids of recently seen text ids. Two kinds of ids work together:
// - text ids (hashed_text::id), given by the dissection's caches of address texts: a
//   nonzero text id names one text for good, though one text may get several text ids
//   (a cache slot that is filled again gives a new one);
// - address ids (address_ids), given by a store: each distinct text gets one, 0, 1, 2,
//   ..., and the store keys its tables by them.
// The memo turns the first into the second without a look-up of the text: the dissection
// hands over the same few addresses packet after packet, with ids of its own.
// Direct-mapped; an entry is trusted only for its own id, and a text id names one text for
// good, so a hit is always the address id the table would give. A copy starts empty, as it
// may serve another store.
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

#endif  // PCAPSTATS_RECORD_MEMO_H
