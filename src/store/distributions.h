// The per-address distributions of a store: how often each address sent each TTL, ToS,
// MSS, window and protocol, and used each port in either direction.
#ifndef PCAPSTATS_DISTRIBUTIONS_H
#define PCAPSTATS_DISTRIBUTIONS_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/address_ids.h"
#include "store/id_counts.h"
#include "store/id_table.h"

// Counts keyed by (distribution, address id, value). Most addresses bring one value of
// each distribution, and a spoofed source brings nothing else: so the first value of
// each (the first two protocols) and its count are kept in one record per address, and
// only later values go to a flat table per distribution. A new address then fills one
// record of 44 bytes instead of entering a key in seven tables far apart in memory.
// An entry exists once its value was counted, and its count only grows.
class distributions {
  public:
    enum kind { ttl, tos, mss, win, protocol, port_out, port_in };
    static constexpr int kKinds = 7;

    // Adds one to the count of `value` for `address` in distribution `d`. A value that fits
    // is in a slot or in the table, never both: it takes the first free slot when it comes,
    // and the table only when every slot already holds another value. Slots are never
    // freed, so a free slot means the value is new. Inline: the pass calls it with `d`
    // known, which leaves one or two slots to look at.
    void increment(kind d, address_ids::id address, std::uint32_t value) {
        records_.grow_to(static_cast<std::size_t>(address) + 1);
        record& r = records_[address];
        const slots s = slots_of(d);
        for (int c = s.first; c < s.first + s.count && fits(c, value); ++c) {
            if (r.count[c] == 0) {
                if (c < kSixteenBitSlots) {
                    r.wide[c] = static_cast<std::uint16_t>(value);
                } else {
                    r.narrow[c - kSixteenBitSlots] = static_cast<std::uint8_t>(value);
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
        count_later(d, address, value);
    }
    // The count of `value` for `address` in `d`, 0 when it was never counted.
    int count(kind d, address_ids::id address, std::uint32_t value) const;
    // The number of (address, value) entries of `d`.
    std::size_t size(kind d) const { return first_[d] + later_[d].size(); }

    // Calls f(address, value, count) for every entry of `d`, in no particular order.
    template <class F>
    void for_each(kind d, F&& f) const {
        const slots s = slots_of(d);
        for (std::size_t a = 0; a < records_.size(); ++a) {
            const record& r = records_[a];
            for (int c = s.first; c < s.first + s.count; ++c) {
                if (r.count[c] == 0) break;  // slots fill in order
                f(static_cast<address_ids::id>(a), value_at(r, c), r.count[c]);
            }
        }
        later_[d].for_each([&](std::uint64_t key, int n) {
            f(id_counts::address_of(key), id_counts::value_of(key), n);
        });
    }

    // The entries of one distribution, address by address, for writing them in the order of
    // a table's key: `place[a]` is where address a comes, and within an address the values
    // come in the order of `value_place[v]` (by value when none is given). The addresses
    // must be asked for in the order of their places.
    class in_order {
      public:
        in_order(const distributions& counts, kind d, const std::vector<std::uint32_t>& place,
                 const std::vector<std::uint32_t>* value_place = nullptr);
        struct entry {
            std::uint32_t value;
            int count;
        };
        // The entries of `address`, valid until the next call.
        const std::vector<entry>& of(address_ids::id address);

      private:
        std::uint32_t value_rank(std::uint32_t value) const {
            return value_place_ != nullptr ? (*value_place_)[value] : value;
        }
        const distributions& counts_;
        const kind kind_;
        const std::vector<std::uint32_t>& place_;
        const std::vector<std::uint32_t>* value_place_;
        // The later values of every address, sorted by (place, value's place).
        struct later {
            std::uint32_t place;
            std::uint32_t value;
            int count;
        };
        std::vector<later> later_;
        std::size_t next_ = 0;
        std::vector<entry> entries_;
    };

  private:
    // Slots 0-3 hold 16-bit values (MSS, window, port out, port in), 4-7 8-bit ones (TTL,
    // ToS, two protocol ids): the widths of the header fields. A value too wide for its
    // slot goes to the table. A count of 0 marks a free slot.
    static constexpr int kSixteenBitSlots = 4;
    struct record {
        std::uint16_t wide[kSixteenBitSlots];
        std::uint8_t narrow[8 - kSixteenBitSlots];
        int count[8];
    };
    struct slots {
        int first;
        int count;
    };
    static slots slots_of(kind d) {
        switch (d) {
            case mss:
                return {0, 1};
            case win:
                return {1, 1};
            case port_out:
                return {2, 1};
            case port_in:
                return {3, 1};
            case ttl:
                return {4, 1};
            case tos:
                return {5, 1};
            case protocol:
                return {6, 2};
        }
        return {0, 0};
    }
    static bool fits(int c, std::uint32_t value) {
        return value <= (c < kSixteenBitSlots ? 0xFFFFu : 0xFFu);
    }
    static std::uint32_t value_at(const record& r, int c) {
        return c < kSixteenBitSlots ? r.wide[c] : r.narrow[c - kSixteenBitSlots];
    }

    // One more for (address, value) in the table of `d`.
    void count_later(kind d, address_ids::id address, std::uint32_t value);

    id_table<record> records_;
    std::size_t first_[kKinds] = {};  // entries in the records, by distribution
    id_counts later_[kKinds];
};

// How often each value of one field came, over all addresses, and how many distinct values
// came. The values of the 8- and 16-bit header fields are counted in a flat array, in
// pages made on first use; any other value in a map.
class value_tally {
  public:
    void increment(int value) {
        int& n = counter(value);
        if (n++ == 0) ++distinct_;
    }
    std::size_t size() const { return distinct_; }
    // The counts keyed by value: a copy.
    std::unordered_map<int, int> counts() const;

  private:
    static constexpr int kPageBits = 8;
    static constexpr int kPage = 1 << kPageBits;
    static constexpr int kFlat = 1 << 16;
    int& counter(int value) {
        if (value < 0 || value >= kFlat) return others_[value];
        std::vector<int>& page = pages_[static_cast<std::size_t>(value >> kPageBits)];
        if (page.empty()) page.resize(kPage);
        return page[static_cast<std::size_t>(value & (kPage - 1))];
    }

    std::vector<std::vector<int>> pages_ = std::vector<std::vector<int>>(kFlat / kPage);
    std::unordered_map<int, int> others_;
    std::size_t distinct_ = 0;
};

#endif  // PCAPSTATS_DISTRIBUTIONS_H
