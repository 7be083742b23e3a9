// The TCP conversations of one store, keyed by their endpoints' address ids and ports.
#ifndef PCAPSTATS_CONVERSATION_TABLE_H
#define PCAPSTATS_CONVERSATION_TABLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/address_ids.h"
#include "store/delay_summary.h"
#include "store/id_table.h"

// Every TCP conversation of a capture, both directions of each in one record. Endpoint A is
// the sender of the first segment seen between the two endpoints; a segment in either
// direction counts into the same record.
//
// A scan or a flood from spoofed sources makes a conversation of one segment per packet, and
// such conversations are never written: a record is 32 bytes in blocks that never move, plus
// 8 to 21 bytes of index. The delays, 64 bytes, are kept out of line and made at a
// conversation's second segment.
class conversation_table {
  public:
    struct record {
        address_ids::id a;
        std::int32_t portA;
        address_ids::id b;
        std::int32_t portB;
        std::int64_t last_timestamp;  // microseconds, of the latest segment
        std::uint32_t delays;         // 0 for a single segment, else 1 + its summary's index
    };

    // Counts a segment from (sender, sport) to (receiver, dport) at `timestamp` into the
    // conversation of these two endpoints, entered with the sender as A when it is new.
    // Throws std::length_error when the table holds as many conversations as it can index.
    void add(address_ids::id sender, std::int32_t sport, address_ids::id receiver,
             std::int32_t dport, std::chrono::microseconds timestamp);

    // The conversation of the two endpoints in either direction, or null.
    const record* find(address_ids::id x, std::int32_t portX, address_ids::id y,
                       std::int32_t portY) const;

    std::size_t size() const { return records_.size(); }
    bool empty() const { return size() == 0; }
    // The conversations of two segments or more, the only ones with delays.
    std::size_t with_delays() const { return delays_.size(); }

    // The segments of a conversation: one, and one more for each delay.
    std::int64_t packets(const record& r) const {
        return r.delays == 0 ? 1 : static_cast<std::int64_t>(delays_[r.delays - 1].count()) + 1;
    }
    // The delays from each segment to the next, or null for a single segment.
    const delay_summary* delays(const record& r) const {
        return r.delays == 0 ? nullptr : &delays_[r.delays - 1];
    }

    // Calls f(record) for every conversation, in the order they were entered.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < records_.size(); ++i) f(records_[i]);
    }

  private:
    // An endpoint as one word: address id above, port below.
    static std::uint64_t endpoint(address_ids::id address, std::int32_t port) {
        return static_cast<std::uint64_t>(address) << 32 | static_cast<std::uint32_t>(port);
    }
    // The same for both directions of a conversation.
    static std::uint64_t hash(std::uint64_t x, std::uint64_t y);
    // The slot that holds the conversation of x and y, or the free slot where it goes.
    std::size_t find_slot(std::uint64_t x, std::uint64_t y, std::uint64_t h) const;
    void grow();

    id_table<record> records_;
    id_table<delay_summary> delays_;
    // Open addressing, linear probing; a slot holds the upper half of its record's hash
    // above 1 + the record's index, so that a probe reads a record only when the hashes
    // agree. 0 is a free slot.
    std::vector<std::uint64_t> slots_;
};

#endif  // PCAPSTATS_CONVERSATION_TABLE_H
