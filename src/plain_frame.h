// The frames most captures are made of, read straight from their bytes: Ethernet II,
// IPv4 without options, not fragmented and held whole, carrying a TCP segment or a UDP
// datagram. Decoding one with libtins builds four heap objects and copies the payload; the
// pass only needs a few fields of it. Those fields are taken here exactly as the libtins
// chain would give them; any frame of another shape, or one whose decoding by libtins
// depends on details kept out of here (TCP options it counts in its own way, say), is
// left to link_layer's decoding.
#ifndef PCAPSTATS_PLAIN_FRAME_H
#define PCAPSTATS_PLAIN_FRAME_H

#include <cstdint>
#include <optional>

struct plain_frame {
    static constexpr std::uint8_t kTcp = 6;
    static constexpr std::uint8_t kUdp = 17;

    const std::uint8_t* mac_src = nullptr;  // six bytes each
    const std::uint8_t* mac_dst = nullptr;
    const std::uint8_t* ip_src = nullptr;  // four bytes each, in network order
    const std::uint8_t* ip_dst = nullptr;
    std::uint8_t ttl = 0;
    std::uint8_t tos = 0;
    std::uint8_t protocol = 0;  // kTcp or kUdp
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    // The frame's size as the libtins chain counts it: padded to the 60 bytes of a minimal
    // Ethernet frame, without bytes past the datagram's total length.
    std::uint32_t size = 0;
    // Bytes of the transport layer past its header.
    std::uint32_t payload = 0;

    // TCP only: the SYN flag, the window, and the value of the first MSS option when that
    // option holds exactly two bytes.
    bool syn = false;
    std::uint16_t window = 0;
    std::optional<std::uint16_t> mss;
    // The whole segment, header included.
    const std::uint8_t* segment = nullptr;
    std::uint32_t segment_length = 0;
};

// The fields of a frame of link type `link_type` (a DLT value) when it is plain as above;
// nothing otherwise.
std::optional<plain_frame> read_plain_frame(int link_type, const std::uint8_t* data,
                                            std::uint32_t size);

#endif  // PCAPSTATS_PLAIN_FRAME_H
