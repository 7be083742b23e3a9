#include "pass/address_text_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

// Each byte of an address counts: addresses that differ in any one byte get texts of their
// own, and an address seen again keeps its text id.
template <std::size_t N>
void expectEveryByteToCount() {
    SCOPED_TRACE(N);
    address_text_cache<N> cache;
    std::array<std::uint8_t, N> base{};
    for (std::size_t i = 0; i < N; ++i) base[i] = static_cast<std::uint8_t>(7 * i + 1);
    for (std::size_t p = 0; p < N; ++p) {
        std::array<std::uint8_t, N> other = base;
        other[p] ^= 0x80;
        const std::string name = "other " + std::to_string(p);
        auto base_text = [] { return std::string("base"); };
        auto other_text = [&] { return name; };
        const auto first = cache.get_pair(base.data(), other.data(), base_text, other_text);
        EXPECT_EQ(*first.first.text, "base");
        EXPECT_EQ(*first.second.text, name);
        const auto again = cache.get_pair(base.data(), other.data(), base_text, other_text);
        EXPECT_EQ(again.first.id, first.first.id);
        EXPECT_EQ(again.second.id, first.second.id);
    }
}

TEST(AddressTextCache, EveryByteOfAnAddressCounts) {
    expectEveryByteToCount<4>();
    expectEveryByteToCount<6>();
    expectEveryByteToCount<16>();
}
