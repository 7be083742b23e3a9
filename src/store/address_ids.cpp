/*
 * Interns address texts through a hash table whose slots hold only ids; the texts and their hashes
 * sit in id order beside it.
 */
#include "store/address_ids.h"

#include "store/text_prefix.h"

std::size_t address_ids::slot_of(const std::string& text, std::size_t hash) const {
    // Masking replaces a modulo because the size is a power of two: with 64 slots, hash 130 starts
    // at 2. The loop ends only if some slot is free.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const id i = slots_[s];
        if (i == none || (hashes_[i] == hash && texts_[i] == text)) return s;
    }
}

address_ids::id address_ids::find(const std::string& text, std::size_t hash) const {
    if (slots_.empty()) return none;
    return slots_[slot_of(text, hash)];
}

address_ids::id address_ids::intern(const std::string& text, std::size_t hash) {
    // At most half full, so that probes stay short.
    if (2 * (hashes_.size() + 1) > slots_.size()) grow();
    id& slot = slots_[slot_of(text, hash)];
    if (slot == none) {
        slot = static_cast<id>(hashes_.size());
        texts_.push_back(text);
        hashes_.push_back(hash);
    }
    return slot;
}

void address_ids::grow() {
    std::vector<id> bigger(slots_.empty() ? 64 : 2 * slots_.size(), none);
    const std::size_t mask = bigger.size() - 1;
    for (id i = 0; i < hashes_.size(); ++i) {
        // The stored texts are distinct, so no comparison is needed.
        std::size_t s = hashes_[i] & mask;
        while (bigger[s] != none) s = (s + 1) & mask;
        bigger[s] = i;
    }
    slots_.swap(bigger);
}

std::vector<address_ids::id> address_ids::in_text_order() const {
    return ids_in_text_order<id>(size(), [this](id i) -> const std::string& { return texts_[i]; });
}
