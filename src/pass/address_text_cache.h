// The dissection's caches of address texts: the text forms of recently seen addresses,
// keyed by their bytes, with their hashes and text ids.
#ifndef PCAPSTATS_ADDRESS_TEXT_CACHE_H
#define PCAPSTATS_ADDRESS_TEXT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/hashed_text.h"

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

#endif  // PCAPSTATS_ADDRESS_TEXT_CACHE_H
