// The first bytes of a text as one word, so that sorts of texts read the texts themselves
// only on a tie.
#ifndef PCAPSTATS_TEXT_PREFIX_H
#define PCAPSTATS_TEXT_PREFIX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// The ids 0 .. count - 1 in the order of their texts, `text(id)` giving each one's (unique)
// text. The sort holds the prefixes beside the ids and reads the texts only on a tie.
template <class Id, class Text>
std::vector<Id> ids_in_text_order(std::size_t count, Text text) {
    struct entry {
        std::uint64_t prefix;
        Id id;
    };
    std::vector<entry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Id id = static_cast<Id>(i);
        entries[i] = {text_prefix(text(id)), id};
    }
    std::sort(entries.begin(), entries.end(), [&text](const entry& a, const entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return text(a.id) < text(b.id);
    });
    std::vector<Id> order(count);
    for (std::size_t p = 0; p < count; ++p) order[p] = entries[p].id;
    return order;
}

#endif  // PCAPSTATS_TEXT_PREFIX_H
