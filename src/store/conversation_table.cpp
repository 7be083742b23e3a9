#include "store/conversation_table.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace {

std::uint64_t mix(std::uint64_t h) {
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

constexpr std::uint64_t kFree = 0;
constexpr std::uint64_t kIndexMask = 0xFFFFFFFFull;

// Records are indexed as 1 + their index in 32 bits.
constexpr std::size_t kMaxRecords = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace

static_assert(sizeof(conversation_table::record) == 32,
              "a conversation of one segment takes half a cache line");

// The endpoints in a fixed order, so that both directions hash alike; ordering the two words
// whole keeps (x:1, y:2) and (x:2, y:1) apart, and a conversation of an endpoint with itself
// hashes like any other.
std::uint64_t conversation_table::hash(std::uint64_t x, std::uint64_t y) {
    if (x > y) std::swap(x, y);
    return mix(mix(x) + y);
}

std::size_t conversation_table::find_slot(std::uint64_t x, std::uint64_t y, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = h >> 32;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == kFree) return i;
        if (slot >> 32 != tag) continue;
        const record& r = records_[(slot & kIndexMask) - 1];
        const std::uint64_t a = endpoint(r.a, r.portA), b = endpoint(r.b, r.portB);
        if ((a == x && b == y) || (a == y && b == x)) return i;
    }
}

void conversation_table::add(address_ids::id sender, std::int32_t sport, address_ids::id receiver,
                             std::int32_t dport, std::chrono::microseconds timestamp) {
    if (4 * (records_.size() + 1) > 3 * slots_.size()) grow();
    const std::uint64_t x = endpoint(sender, sport), y = endpoint(receiver, dport);
    const std::uint64_t h = hash(x, y);
    std::uint64_t& slot = slots_[find_slot(x, y, h)];
    if (slot == kFree) {
        const std::size_t n = records_.size();
        if (n >= kMaxRecords) throw std::length_error("too many TCP conversations to index");
        records_.grow_to(n + 1);
        records_[n] = record{sender, sport, receiver, dport, timestamp.count(), 0};
        slot = (h >> 32) << 32 | (n + 1);
        return;
    }
    record& r = records_[(slot & kIndexMask) - 1];
    if (r.delays == 0) {
        // The second segment: the conversation now has delays to keep.
        const std::size_t d = delays_.size();
        delays_.grow_to(d + 1);
        r.delays = static_cast<std::uint32_t>(d + 1);
    }
    // Saturated timestamps can be further apart than 64 bits hold: the difference wraps.
    delays_[r.delays - 1].add(std::chrono::microseconds(
        static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp.count()) -
                                  static_cast<std::uint64_t>(r.last_timestamp))));
    r.last_timestamp = timestamp.count();
}

const conversation_table::record* conversation_table::find(address_ids::id x, std::int32_t portX,
                                                           address_ids::id y,
                                                           std::int32_t portY) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t ex = endpoint(x, portX), ey = endpoint(y, portY);
    const std::uint64_t slot = slots_[find_slot(ex, ey, hash(ex, ey))];
    return slot == kFree ? nullptr : &records_[(slot & kIndexMask) - 1];
}

// The records are walked in their own order, which reads them once and in sequence.
void conversation_table::grow() {
    std::vector<std::uint64_t> slots(slots_.empty() ? 16 : 2 * slots_.size(), kFree);
    slots_.swap(slots);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t n = 0; n < records_.size(); ++n) {
        const record& r = records_[n];
        const std::uint64_t h = hash(endpoint(r.a, r.portA), endpoint(r.b, r.portB));
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (slots_[i] != kFree) i = (i + 1) & mask;
        slots_[i] = (h >> 32) << 32 | (n + 1);
    }
}
