#include "common/wire_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// The walk reads the extension headers it knows, as far as they were captured whole; ESP,
// no next header and any header it does not read end it, their number the protocol.
TEST(WireFormat, Ipv6ExtensionWalkEndsAtWhatItDoesNotRead) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> after;  // the bytes after the fixed header
        std::uint8_t first;               // its next-header field
        std::uint32_t captured;           // bytes after the fixed header that were captured
        std::uint8_t next;
        std::uint32_t end;
        bool fragment;
        bool cut;
    };
    // Hop-by-hop (8 bytes) then a fragment header (8 bytes) then UDP.
    const std::vector<std::uint8_t> two = {44, 0, 1, 4, 0, 0, 0, 0, 17, 0, 0, 1, 0, 0, 0, 9};
    // ESP: an SPI whose first byte would read as TCP, its second as a length.
    const std::vector<std::uint8_t> esp = {6, 1, 0, 1, 0, 0, 0, 1, 0xAA, 0xBB};
    const std::vector<Case> cases = {
        {"Udp", {}, 17, 0, 17, 40, false, false},
        {"HopByHopAndFragment", two, 0, 16, 17, 56, true, false},
        {"SecondHeaderCut", two, 0, 12, 44, 48, false, true},
        {"LengthByteMissing", two, 0, 1, 0, 40, false, true},
        {"Esp", esp, wire::kProtoEsp, 10, wire::kProtoEsp, 40, false, false},
        {"HopByHopThenEsp",
         {50, 0, 1, 4, 0, 0, 0, 0, 6, 1, 0, 1},
         0,
         12,
         wire::kProtoEsp,
         48,
         false,
         false},
        {"NoNextHeader", esp, wire::kIpv6NoNextHeader, 10, wire::kIpv6NoNextHeader, 40, false,
         false},
        {"Unknown", esp, 253, 10, 253, 40, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> ip6(40, 0);
        ip6[0] = 0x60;
        ip6[6] = c.first;
        ip6.insert(ip6.end(), c.after.begin(), c.after.end());
        const wire::ipv6_extensions walk = wire::walk_ipv6_extensions(ip6.data(), 40 + c.captured);
        EXPECT_EQ(walk.next, c.next);
        EXPECT_EQ(walk.end, c.end);
        EXPECT_EQ(walk.fragment, c.fragment);
        EXPECT_EQ(walk.cut, c.cut);
    }
}
