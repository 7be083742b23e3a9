// The bottom of the stack (src/common): what every stage uses, including nothing else: wire
// numbers and byte loads, saturating arithmetic, signals, guarded output files, the run mode.
//
// How captured bytes are read: loads of the integers stored in them, and the numbers that
// name link types (DLT values, as pcap_datalink reports them), ethertypes and IP protocols.
#ifndef PCAPSTATS_WIRE_FORMAT_H
#define PCAPSTATS_WIRE_FORMAT_H

#include <cstdint>
#include <cstring>

namespace wire {

// A big-endian (network order) 16-bit field.
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// A big-endian 32-bit field.
inline std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// Little-endian fields, as radio headers and PKTAP store them.
inline std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// A field of a file written in this machine's byte order, or in the other one when
// `swapped`.
inline std::uint16_t load16(const std::uint8_t* p, bool swapped) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap16(v) : v;
}
inline std::uint32_t load32(const std::uint8_t* p, bool swapped) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap32(v) : v;
}

// Link types.
constexpr int kDltNull = 0;
constexpr int kDltEthernet = 1;
constexpr int kDltSlip = 8;
constexpr int kDltPpp = 9;
constexpr int kDltFddi = 10;
constexpr int kDltRaw = 12;
constexpr int kDltRawBsd = 14;
constexpr int kDltPppHdlc = 50;
constexpr int kDltLinktypeRaw = 101;
constexpr int kDltChdlc = 104;
constexpr int kDltIeee80211 = 105;
constexpr int kDltFrameRelay = 107;
constexpr int kDltLoop = 108;
constexpr int kDltLinuxSll = 113;
constexpr int kDltPrism = 119;
constexpr int kDltRadiotap = 127;
constexpr int kDltAvs = 163;
constexpr int kDltPpi = 192;
constexpr int kDltIpnet = 226;
constexpr int kDltIpv4 = 228;
constexpr int kDltIpv6 = 229;
constexpr int kDltNflog = 239;
constexpr int kDltPktap = 258;
constexpr int kDltLinuxSll2 = 276;

// Ethertypes.
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinq = 0x88A8;
constexpr std::uint16_t kEtherQinqOld = 0x9100;

// IP protocol numbers (IPv4's protocol, IPv6's next header).
constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoIpv4 = 4;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIpv6 = 41;
constexpr std::uint8_t kProtoIcmpv6 = 58;
constexpr std::uint8_t kIpv6Fragment = 44;
constexpr std::uint8_t kProtoEsp = 50;
constexpr std::uint8_t kProtoAh = 51;
constexpr std::uint8_t kIpv6NoNextHeader = 59;

// Header sizes: the fixed ones, and the least a header of variable size takes.
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kMinimalEthernetFrame = 60;  // without its FCS: shorter frames are padded
constexpr std::uint32_t kDot1qHeader = 4;
constexpr std::uint32_t kLlcSnapHeader = 8;  // 802.2 LLC in unnumbered format, then SNAP
constexpr std::uint32_t kSllHeader = 16;
constexpr std::uint32_t kSll2Header = 20;
constexpr std::uint32_t kLoopbackHeader = 4;
constexpr std::uint32_t kIpv4MinHeader = 20;
constexpr std::uint32_t kIpv6Header = 40;
constexpr std::uint32_t kTcpMinHeader = 20;
constexpr std::uint32_t kUdpHeader = 8;

// The IPv6 extension headers the walk below reads, each (length + 1) * 8 bytes long, as
// libtins reads them. libtins reads ESP (50) and no next header (59) as such headers too and
// goes on into what follows them (encrypted bytes, or none), and reads the authentication
// header (51) by the same rule although its length counts 4-byte words less two (RFC
// 4302), so that it lands inside it: the walk ends at all three, as at any header it does
// not read, and the protocol is that header's number, as in IPv4.
inline bool ipv6_extension(std::uint8_t next) {
    switch (next) {
        case 0:    // hop-by-hop options
        case 43:   // routing
        case 44:   // fragment
        case 60:   // destination options
        case 135:  // mobility
            return true;
        default:
            return false;
    }
}

// The extension headers behind an IPv6 header, as far as they were captured whole.
struct ipv6_extensions {
    std::uint8_t next = 0;  // the next-header value behind the last one walked
    std::uint32_t end = 0;  // where that next header starts, from the IPv6 header on
    bool fragment = false;  // a fragment header is among those walked
    bool cut = false;       // the walk stopped at one the bytes do not hold whole
};

// Walks the extension headers of the IPv6 header at `ip6`, of which `size` bytes (at least
// the fixed header's 40) were captured.
inline ipv6_extensions walk_ipv6_extensions(const std::uint8_t* ip6, std::uint32_t size) {
    ipv6_extensions walk;
    walk.next = ip6[6];
    walk.end = kIpv6Header;
    while (ipv6_extension(walk.next)) {
        const std::uint32_t left = size - walk.end;
        if (left < 2 || (ip6[walk.end + 1] + 1u) * 8 > left) {
            walk.cut = true;
            break;
        }
        walk.fragment = walk.fragment || walk.next == kIpv6Fragment;
        walk.next = ip6[walk.end];
        walk.end += (ip6[walk.end + 1] + 1u) * 8;
    }
    return walk;
}

}  // namespace wire

#endif  // PCAPSTATS_WIRE_FORMAT_H
