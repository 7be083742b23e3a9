/*
 * Copies addresses, protocol, ports, flags and the checksum verdict out of a parsed libtins chain
 * into a flat packet_view. Both entry points, view_decoded and view_chain, settle the MAC
 * addresses and the cause, then hand the network layer to view_network. That fills the IP fields
 * first, because the transport step after it reads the protocol, fragment state and wholeness they
 * leave in the view. Nothing here resets the view: a field whose layer is absent keeps the value
 * the caller passed in.
 */
#include "decode/chain_view.h"

#include <cstddef>
#include <cstring>

#include "common/wire_format.h"
#include "decode/tcp_checksum.h"

namespace {

using network_kind = packet_view::network_kind;
using transport_kind = packet_view::transport_kind;

// libtins gives addresses as integers already in network order, so copying their bytes unchanged
// stores the octets in wire order, in the first 4 bytes of each address field. A 1500-byte
// datagram of which 96 bytes were captured comes out as not whole.
void view_ipv4(const Tins::IP& ip, std::uint32_t network_bytes, packet_view& view) {
    view.network = network_kind::ipv4;
    const std::uint32_t src = ip.src_addr();
    const std::uint32_t dst = ip.dst_addr();
    std::memcpy(view.ip_src.data(), &src, 4);
    std::memcpy(view.ip_dst.data(), &dst, 4);
    view.ttl = ip.ttl();
    view.tos = ip.tos();
    view.ip_protocol = ip.protocol();
    if (ip.is_fragmented()) {
        view.fragment = true;
        view.first_fragment = ip.fragment_offset() == 0;
        view.fragment_id = ip.id();
    }
    // A total length of 0 (segmentation offload) counts as whole.
    view.datagram_whole = ip.tot_len() == 0 || ip.tot_len() <= network_bytes;
}

// Leaves datagram_whole alone, which view_network consults for IPv4 only. When there are extension
// headers but their bytes are unknown or fewer than 40, the protocol falls back to the fixed
// header's next-header value, since the walk needs that header whole.
void view_ipv6(const Tins::IPv6& ip6, const std::uint8_t* header, std::uint32_t captured,
               packet_view& view) {
    view.network = network_kind::ipv6;
    std::memcpy(view.ip_src.data(), ip6.src_addr().begin(), 16);
    std::memcpy(view.ip_dst.data(), ip6.dst_addr().begin(), 16);
    view.ttl = ip6.hop_limit();
    // Past the extension headers captured whole.
    view.ip_protocol = ip6.headers().empty() || header == nullptr || captured < wire::kIpv6Header
                           ? ip6.next_header()
                           : wire::walk_ipv6_extensions(header, captured).next;
    if (const Tins::IPv6::ext_header* fragment = ip6.search_header(Tins::IPv6::FRAGMENT)) {
        // Offset and flags in two bytes, then the identification in four.
        if (fragment->data_size() >= 6) {
            const std::uint8_t* d = fragment->data_ptr();
            view.fragment = true;
            // The upper 13 bits are the offset in 8-byte units; the mask drops the reserved bits
            // and the more-fragments flag. 0x0001 is thus a first fragment with others behind it,
            // 0x05A9 one that starts at byte 1448.
            view.first_fragment = (wire::be16(d) & 0xFFF8) == 0;
            view.fragment_id = wire::be32(d + 2);
        }
    }
}

void view_tcp(const Tins::TCP& tcp, packet_view& view) {
    view.transport = transport_kind::tcp;
    view.sport = tcp.sport();
    view.dport = tcp.dport();
    // libtins returns 12 flag bits; the cast keeps the low eight.
    view.tcp_flags = static_cast<std::uint8_t>(tcp.flags());
    view.window = tcp.window();
    // Asking for the option first avoids an exception for every segment without it; a
    // malformed option counts like a missing one.
    if (tcp.search_option(Tins::TCP::MSS) != nullptr) {
        try {
            view.mss = tcp.mss();
            // Set after mss() has returned, so a throw leaves has_mss as it was.
            view.has_mss = true;
        } catch (const Tins::malformed_option&) {
        } catch (const Tins::option_not_found&) {
        }
    }
}

// The fields the flows key on, of a transport header libtins left as raw bytes: that of a
// datagram's first fragment, or one the capture cut short or libtins rejected.
void view_raw_transport(const Tins::RawPDU& raw, packet_view& view) {
    if (view.fragment && !view.first_fragment) {
        return;  // no transport header in it
    }
    const Tins::RawPDU::payload_type& bytes = raw.payload();
    constexpr std::size_t kIcmpTypeAndCode = 2, kPorts = 4, kTcpFlagsEnd = 14;
    // The protocol comes from the network step, which must have run first. The finding goes to
    // raw_transport while transport stays `other`, which keeps these headers apart from those
    // libtins parsed.
    switch (view.ip_protocol) {
        case wire::kProtoIcmp:
        case wire::kProtoIcmpv6:
            if (bytes.size() >= kIcmpTypeAndCode) {
                view.raw_transport = view.ip_protocol == wire::kProtoIcmp ? transport_kind::icmp
                                                                          : transport_kind::icmpv6;
                view.icmp_type = bytes[0];
                view.icmp_code = bytes[1];
            }
            break;
        case wire::kProtoTcp:
        case wire::kProtoUdp:
            // Ports need 4 bytes, TCP flags 14: an 8-byte piece of a TCP header yields both ports
            // but leaves tcp_flags untouched.
            if (bytes.size() >= kPorts) {
                const bool tcp = view.ip_protocol == wire::kProtoTcp;
                view.raw_transport = tcp ? transport_kind::tcp : transport_kind::udp;
                view.sport = wire::be16(bytes.data());
                view.dport = wire::be16(bytes.data() + 2);
                if (tcp && bytes.size() >= kTcpFlagsEnd) view.tcp_flags = bytes[13];
            }
            break;
        default:
            break;
    }
}

// The fields of `network`, the layer where the network layer belongs, and of the layer
// inside it.
void view_network(const Tins::PDU& network, std::uint32_t network_bytes,
                  const std::uint8_t* network_header, bool check_checksum, run_mode mode,
                  packet_view& view) {
    const Tins::PDU::PDUType network_type = network.pdu_type();
    if (network_type == Tins::PDU::IP) {
        view_ipv4(static_cast<const Tins::IP&>(network), network_bytes, view);
    } else if (network_type == Tins::PDU::IPv6) {
        view_ipv6(static_cast<const Tins::IPv6&>(network), network_header, network_bytes, view);
    }

    const Tins::PDU* inner = network.inner_pdu();
    if (inner == nullptr) {
        return;
    }
    // size() covers the layer and all inside it, so the difference is what lies behind the
    // transport header: 20 bytes of TCP header with 100 of data give 100. A RawPDU counts its
    // bytes as header and gives 0.
    if (network_type == Tins::PDU::IP) {
        view.transport_payload = static_cast<std::int32_t>(inner->size()) -
                                 static_cast<std::int32_t>(inner->header_size());
    }
    switch (inner->pdu_type()) {
        case Tins::PDU::TCP: {
            const auto& tcp = static_cast<const Tins::TCP&>(*inner);
            view_tcp(tcp, view);
            // A segment of a datagram not wholly captured cannot be checked at all.
            if (check_checksum && network_type == Tins::PDU::IP && view.datagram_whole) {
                // The TCP checksum also covers a pseudo-header with both addresses, which
                // view_ipv4 has stored by now. Where the condition above fails, the verdict keeps
                // its earlier value.
                view.checksum =
                    tcp_checksum_matches(view.ip_src.data(), view.ip_dst.data(), tcp, mode)
                        ? packet_view::checksum_verdict::correct
                        : packet_view::checksum_verdict::incorrect;
            }
            break;
        }
        case Tins::PDU::UDP: {
            const auto& udp = static_cast<const Tins::UDP&>(*inner);
            view.transport = transport_kind::udp;
            view.sport = udp.sport();
            view.dport = udp.dport();
            break;
        }
        case Tins::PDU::ICMP: {
            const auto& icmp = static_cast<const Tins::ICMP&>(*inner);
            view.transport = transport_kind::icmp;
            view.icmp_type = static_cast<std::uint8_t>(icmp.type());
            view.icmp_code = icmp.code();
            break;
        }
        case Tins::PDU::ICMPv6: {
            const auto& icmp = static_cast<const Tins::ICMPv6&>(*inner);
            view.transport = transport_kind::icmpv6;
            view.icmp_type = static_cast<std::uint8_t>(icmp.type());
            view.icmp_code = icmp.code();
            break;
        }
        default:
            view.transport = transport_kind::other;
            // Raw bytes may still hold a readable TCP, UDP or ICMP header; another parsed protocol
            // stays plain `other`.
            if (inner->pdu_type() == Tins::PDU::RAW) {
                view_raw_transport(static_cast<const Tins::RawPDU&>(*inner), view);
            }
            break;
    }
}

void view_ethernet_macs(const Tins::PDU& outer, packet_view& view) {
    if (outer.pdu_type() != Tins::PDU::ETHERNET_II) {
        return;
    }
    const auto& eth = static_cast<const Tins::EthernetII&>(outer);
    view.has_mac = true;
    std::memcpy(view.mac_src.data(), eth.src_addr().begin(), 6);
    std::memcpy(view.mac_dst.data(), eth.dst_addr().begin(), 6);
}

}  // namespace

void view_decoded(const decoded_packet& packet, const std::uint8_t* network_header,
                  bool check_checksum, run_mode mode, packet_view& view) {
    view.cause = packet.cause;
    // Addresses the decoder found take precedence; the outermost PDU is not examined then.
    if (packet.has_mac) {
        view.has_mac = true;
        view.mac_src = packet.mac_src;
        view.mac_dst = packet.mac_dst;
    } else if (packet.pdu) {
        view_ethernet_macs(*packet.pdu, view);
    }
    if (packet.network != nullptr) {
        view_network(*packet.network, packet.network_bytes, network_header, check_checksum, mode,
                     view);
    }
}

void view_chain(const Tins::PDU& outer, std::uint32_t size, std::uint32_t network_bytes,
                const std::uint8_t* network_header, bool check_checksum, run_mode mode,
                packet_view& view) {
    view.size = size;
    view_ethernet_macs(outer, view);
    // Raw-IP link types have no link header: the outermost PDU is the network layer.
    const Tins::PDU::PDUType outer_type = outer.pdu_type();
    const Tins::PDU* network =
        (outer_type == Tins::PDU::IP || outer_type == Tins::PDU::IPv6) ? &outer : outer.inner_pdu();
    if (network == nullptr) {
        view.cause = packet_view::no_ip_cause::no_ip_layer;
        return;
    }
    const Tins::PDU::PDUType network_type = network->pdu_type();
    if (network_type != Tins::PDU::IP && network_type != Tins::PDU::IPv6) {
        // An IP packet inside such a tag is not opened: view_network below takes it for the layer
        // inside the network layer and sets the transport to `other`.
        view.cause = network_type == Tins::PDU::DOT1Q ? packet_view::no_ip_cause::vlan_tagged
                                                      : packet_view::no_ip_cause::no_ip_layer;
    }
    // Whatever holds the network layer's place: a transport layer under another header
    // counts too, with empty addresses.
    view_network(*network, network_bytes, network_header, check_checksum, mode, view);
}
