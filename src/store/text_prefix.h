// The first bytes of a text as one word, so that sorts of texts read the texts themselves
// only on a tie.
#ifndef PCAPSTATS_TEXT_PREFIX_H
#define PCAPSTATS_TEXT_PREFIX_H

#include <cstdint>
#include <cstring>
#include <string>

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

#endif  // PCAPSTATS_TEXT_PREFIX_H
