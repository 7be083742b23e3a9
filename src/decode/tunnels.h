// Encapsulations: the IP packet carried inside a record's tunnels (MPLS, GRE and ERSPAN,
// VXLAN, Geneve, GTP-U, IP in IP, Teredo, L2TPv2, PBB), found from the record's bytes. Every
// header is checked against the bytes captured before it is read, and nothing here throws:
// a header that is damaged or cut short ends the walk at the last packet read whole.
#ifndef PCAPSTATS_TUNNELS_H
#define PCAPSTATS_TUNNELS_H

#include <array>
#include <cstdint>
#include <string>

#include "decode/packet_view.h"

enum class tunnel_kind : std::uint8_t {
    mpls,
    gre,
    erspan,
    vxlan,
    geneve,
    gtpu,
    ipip,  // IPv4 or IPv6 in IPv4 or IPv6
    teredo,
    l2tp,
    pbb,
};
constexpr int kTunnelKinds = 10;

// "mpls", "gre", "erspan", "vxlan", "geneve", "gtp-u", "ip-in-ip", "teredo", "l2tp", "pbb".
const char* tunnel_kind_name(tunnel_kind kind);

// The encapsulations crossed on the way to a record's innermost IP packet.
struct tunnel_path {
    static constexpr int kMaxDepth = 8;  // more nesting ends the walk where it is
    std::array<tunnel_kind, kMaxDepth> kinds{};
    std::uint8_t depth = 0;  // how many were crossed, outermost first
    // Where the innermost IP packet starts in the record's bytes, and its version.
    std::uint32_t ip_offset = 0;
    packet_view::network_kind network = packet_view::network_kind::none;
    // The MAC addresses of the last Ethernet header read inside a tunnel, if any.
    bool has_mac = false;
    std::array<std::uint8_t, 6> mac_src{}, mac_dst{};
    // The outermost tunnel's IP endpoints (network order; IPv4 in the first four bytes),
    // when the outermost encapsulation rides on IP; none for MPLS or PBB on Ethernet.
    packet_view::network_kind outer_network = packet_view::network_kind::none;
    std::array<std::uint8_t, 16> outer_src{}, outer_dst{};

    // "mpls,gre" and the like.
    std::string kinds_text() const;
};

// Whether the record, of link type `dlt` (a DLT value), carries an IP packet inside one or
// more encapsulations of the list; `path` then says which and where. Ethernet, raw IP,
// Linux cooked captures and BSD loopback are walked; `outer_vlan` sees through 802.1Q and
// 802.1ad tags before the first encapsulation (inside one, tags are always seen through).
bool find_tunnels(int dlt, const std::uint8_t* data, std::uint32_t size, bool outer_vlan,
                  tunnel_path& path);

// Where the IP packet of an 802.3 frame starts whose LLC/SNAP header spells its ethertype
// (IPv4 or IPv6, RFC 1042 or 802.1H): no tunnel, the frame only says its type so. 0 for
// any other record.
std::uint32_t snap_ip_offset(int dlt, const std::uint8_t* data, std::uint32_t size);

// Whether a record whose view is `view` may carry a tunnel: its IP protocol, its UDP ports
// or, for a frame without IP, that it was read at all. Cheap, for every record.
inline bool may_carry_tunnel(const packet_view& view) {
    if (view.network == packet_view::network_kind::none) {
        return view.cause == packet_view::no_ip_cause::no_ip_layer;
    }
    switch (view.ip_protocol) {
        case 4:   // IPv4 in IP
        case 41:  // IPv6 in IP
        case 47:  // GRE
            return true;
        case 17:
            break;
        default:
            return false;
    }
    for (const std::uint16_t port : {view.dport, view.sport}) {
        switch (port) {
            case 4789:  // VXLAN
            case 6081:  // Geneve
            case 2152:  // GTP-U
            case 3544:  // Teredo
            case 1701:  // L2TP
                return true;
            default:
                break;
        }
    }
    return false;
}

#endif  // PCAPSTATS_TUNNELS_H
