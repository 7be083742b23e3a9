// The hash mix of the wire-true tables' open-addressing indexes: one 64-bit word spread
// over all bits, so that the low bits of nearby addresses and ports pick distant slots.
#ifndef PCAPSTATS_HASH_MIX_H
#define PCAPSTATS_HASH_MIX_H

#include <cstdint>

inline std::uint64_t hash_mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

#endif  // PCAPSTATS_HASH_MIX_H
