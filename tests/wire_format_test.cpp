#include "common/wire_format.h"

#include <gtest/gtest.h>

#include <cstdint>

// Network order reads the first byte as the highest; a stored field reads in this
// machine's order, or in the other one when swapped.
TEST(WireFormat, LoadsReadEachByteInItsPlace) {
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(wire::be16(bytes), 0x1234);
    EXPECT_EQ(wire::be16(bytes + 3), 0x789A);
    EXPECT_EQ(wire::be32(bytes), 0x12345678u);
    EXPECT_EQ(wire::be32(bytes + 1), 0x3456789Au);
    EXPECT_EQ(wire::le16(bytes), 0x3412);
    EXPECT_EQ(wire::le32(bytes + 1), 0x9A785634u);
    // Swapped on a little-endian machine is the big-endian reading, and the other way round.
    const bool little = wire::load16(bytes, false) == 0x3412;
    EXPECT_EQ(wire::load16(bytes, little), 0x1234);
    EXPECT_EQ(wire::load32(bytes, little), 0x12345678u);
    EXPECT_EQ(wire::load32(bytes, !little), 0x78563412u);
    EXPECT_EQ(wire::load32(bytes + 1, little), 0x3456789Au);
}

TEST(WireFormat, Ipv6ExtensionHeadersAreThoseLibtinsReads) {
    int extensions = 0;
    for (int next = 0; next < 256; ++next) {
        if (wire::ipv6_extension(static_cast<std::uint8_t>(next))) ++extensions;
    }
    EXPECT_EQ(extensions, 8);
    for (std::uint8_t next : {0, 43, 44, 50, 51, 59, 60, 135}) {
        EXPECT_TRUE(wire::ipv6_extension(next)) << int(next);
    }
    for (std::uint8_t next : {wire::kProtoTcp, wire::kProtoUdp, std::uint8_t{58}}) {
        EXPECT_FALSE(wire::ipv6_extension(next)) << int(next);
    }
}
