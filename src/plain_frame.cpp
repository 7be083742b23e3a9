#include "plain_frame.h"

namespace {

constexpr int kDltEthernet = 1;
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kMinimalFrame = 60;
constexpr std::uint32_t kIpv4Header = 20;
constexpr std::uint32_t kTcpMinHeader = 20;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
// Version 4, a header of five words: no options.
constexpr std::uint8_t kIpv4NoOptions = 0x45;
constexpr std::uint16_t kFragmentBits = 0x3FFF;  // more fragments, fragment offset
constexpr std::uint8_t kSynFlag = 0x02;

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionSackPermitted = 4;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Reads the options of a TCP header of `header_size` bytes into `frame`. False when
// libtins might read them otherwise than as stored: it rejects a length below two or past
// the header, and counts an option of length two as one byte unless it is SACK-permitted
// (whose length must then be two), so that the header it writes back is not the one
// stored. An end-of-list option with more than the padding after it, and a second MSS
// option, are left to libtins as well.
bool read_tcp_options(const std::uint8_t* tcp, std::uint32_t header_size, plain_frame& frame) {
    bool mss_seen = false;
    std::uint32_t at = kTcpMinHeader;
    while (at < header_size) {
        const std::uint8_t kind = tcp[at];
        if (kind == kOptionNop) {
            ++at;
            continue;
        }
        if (kind == kOptionEnd) {
            // Libtins ends the list here. Written back, the header is padded with zeros
            // to whole words: the same bytes when they are what follows, in the last word.
            if (header_size - at >= 4) {
                return false;
            }
            for (; at < header_size; ++at) {
                if (tcp[at] != 0) {
                    return false;
                }
            }
            return true;
        }
        if (at + 1 >= header_size) {
            return false;
        }
        const std::uint32_t length = tcp[at + 1];
        if (length < 2 || length > header_size - at) {
            return false;
        }
        if ((length == 2) != (kind == kOptionSackPermitted)) {
            return false;
        }
        if (kind == kOptionMss) {
            if (mss_seen) {
                return false;
            }
            mss_seen = true;
            if (length == 4) {
                frame.mss = be16(tcp + at + 2);
            }
        }
        at += length;
    }
    return true;
}

}  // namespace

std::optional<plain_frame> read_plain_frame(int link_type, const std::uint8_t* data,
                                            std::uint32_t size) {
    if (link_type != kDltEthernet || size < kEthernetHeader + kIpv4Header ||
        be16(data + 12) != kEtherIpv4) {
        return std::nullopt;
    }
    const std::uint8_t* ip = data + kEthernetHeader;
    const std::uint32_t total_length = be16(ip + 2);
    if (ip[0] != kIpv4NoOptions || total_length < kIpv4Header ||
        total_length > size - kEthernetHeader || (be16(ip + 6) & kFragmentBits) != 0) {
        return std::nullopt;
    }
    plain_frame frame;
    frame.mac_dst = data;
    frame.mac_src = data + 6;
    frame.tos = ip[1];
    frame.ttl = ip[8];
    frame.protocol = ip[9];
    frame.ip_src = ip + 12;
    frame.ip_dst = ip + 16;
    const std::uint32_t frame_size = kEthernetHeader + total_length;
    frame.size = frame_size < kMinimalFrame ? kMinimalFrame : frame_size;

    const std::uint8_t* transport = ip + kIpv4Header;
    const std::uint32_t transport_length = total_length - kIpv4Header;
    if (frame.protocol == plain_frame::kUdp) {
        if (transport_length < kUdpHeader) {
            return std::nullopt;
        }
        frame.sport = be16(transport);
        frame.dport = be16(transport + 2);
        frame.payload = transport_length - kUdpHeader;
        return frame;
    }
    if (frame.protocol != plain_frame::kTcp || transport_length < kTcpMinHeader) {
        return std::nullopt;
    }
    const std::uint32_t header_size = (transport[12] >> 4) * 4u;
    if (header_size < kTcpMinHeader || header_size > transport_length ||
        !read_tcp_options(transport, header_size, frame)) {
        return std::nullopt;
    }
    frame.sport = be16(transport);
    frame.dport = be16(transport + 2);
    frame.syn = (transport[13] & kSynFlag) != 0;
    frame.window = be16(transport + 14);
    frame.payload = transport_length - header_size;
    frame.segment = transport;
    frame.segment_length = transport_length;
    return frame;
}
