#include "decode/plain_frame.h"

#include <cstring>

#include "common/wire_format.h"
#include "decode/tcp_checksum.h"

namespace {

using namespace wire;

// Version 4, a header of five words: no options.
constexpr std::uint8_t kIpv4NoOptions = 0x45;
constexpr std::uint16_t kFragmentBits = 0x3FFF;  // more fragments, fragment offset

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionSackPermitted = 4;

// Reads the options of a TCP header of `header_size` bytes into `view`. False when
// libtins might read them otherwise than as stored: it rejects a length below two or past
// the header, and counts an option of length two as one byte unless it is SACK-permitted
// (whose length must then be two), so that the header it writes back is not the one
// stored. An end-of-list option with more than the padding after it, and a second MSS
// option, are left to libtins as well.
bool read_tcp_options(const std::uint8_t* tcp, std::uint32_t header_size, packet_view& view) {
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
                view.has_mss = true;
                view.mss = be16(tcp + at + 2);
            }
        }
        at += length;
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> read_plain_frame(int link_type, const std::uint8_t* data,
                                              std::uint32_t size, bool check_checksum,
                                              packet_view& view) {
    if (link_type != kDltEthernet || size < kEthernetHeader + kIpv4MinHeader ||
        be16(data + 12) != kEtherIpv4) {
        return std::nullopt;
    }
    const std::uint8_t* ip = data + kEthernetHeader;
    const std::uint32_t total_length = be16(ip + 2);
    if (ip[0] != kIpv4NoOptions || total_length < kIpv4MinHeader ||
        total_length > size - kEthernetHeader || (be16(ip + 6) & kFragmentBits) != 0) {
        return std::nullopt;
    }
    const std::uint8_t protocol = ip[9];
    const std::uint8_t* transport = ip + kIpv4MinHeader;
    const std::uint32_t transport_length = total_length - kIpv4MinHeader;
    if (protocol == kProtoUdp) {
        if (transport_length < kUdpHeader) {
            return std::nullopt;
        }
        view.transport = packet_view::transport_kind::udp;
        view.transport_payload = static_cast<std::int32_t>(transport_length - kUdpHeader);
    } else {
        if (protocol != kProtoTcp || transport_length < kTcpMinHeader) {
            return std::nullopt;
        }
        const std::uint32_t header_size = (transport[12] >> 4) * 4u;
        if (header_size < kTcpMinHeader || header_size > transport_length ||
            !read_tcp_options(transport, header_size, view)) {
            return std::nullopt;
        }
        view.transport = packet_view::transport_kind::tcp;
        view.tcp_flags = transport[13];
        view.window = be16(transport + 14);
        view.transport_payload = static_cast<std::int32_t>(transport_length - header_size);
        if (check_checksum) {
            view.checksum = segment_checksum_matches(ip + 12, ip + 16, transport, transport_length)
                                ? packet_view::checksum_verdict::correct
                                : packet_view::checksum_verdict::incorrect;
        }
    }
    view.sport = be16(transport);
    view.dport = be16(transport + 2);

    view.has_mac = true;
    std::memcpy(view.mac_dst.data(), data, 6);
    std::memcpy(view.mac_src.data(), data + 6, 6);
    view.network = packet_view::network_kind::ipv4;
    std::memcpy(view.ip_src.data(), ip + 12, 4);
    std::memcpy(view.ip_dst.data(), ip + 16, 4);
    view.tos = ip[1];
    view.ttl = ip[8];
    view.ip_protocol = protocol;
    view.datagram_whole = true;
    const std::uint32_t frame_size = kEthernetHeader + total_length;
    return frame_size < kMinimalEthernetFrame ? kMinimalEthernetFrame : frame_size;
}
