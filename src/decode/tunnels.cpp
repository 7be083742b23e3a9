#include "decode/tunnels.h"

#include <cstring>

#include "common/wire_format.h"

namespace {

using wire::be16;
using wire::be32;

constexpr std::uint16_t kEtherMplsUnicast = 0x8847;
constexpr std::uint16_t kEtherMplsMulticast = 0x8848;
constexpr std::uint16_t kEtherPbb = 0x88E7;
constexpr std::uint16_t kEtherTeb = 0x6558;  // transparent Ethernet bridging
constexpr std::uint16_t kEtherErspan2 = 0x88BE;
constexpr std::uint16_t kEtherErspan3 = 0x22EB;
constexpr std::uint8_t kProtoGre = 47;

// One walk over a record's bytes: each step reads one header at `at`, checked against
// `size` first, and moves on to what it carries.
// Bytes from `at` to `limit`; 0 when `at` lies past it.
constexpr std::uint32_t room(std::uint32_t at, std::uint32_t limit) {
    return at <= limit ? limit - at : 0;
}

class walker {
  public:
    walker(const std::uint8_t* data, std::uint32_t size, tunnel_path& path)
        : data_(data), size_(size), path_(path) {}

    // The Ethernet header at `at`, then what its ethertype (after any tags) carries.
    void ethernet(std::uint32_t at, bool see_through_tags) {
        if (room(at, size_) < 14) return;
        if (path_.depth > 0) {
            path_.has_mac = true;
            std::memcpy(path_.mac_dst.data(), data_ + at, 6);
            std::memcpy(path_.mac_src.data(), data_ + at + 6, 6);
        }
        std::uint16_t type = be16(data_ + at + 12);
        at += 14;
        if (type < 0x0600) {
            // 802.3: an LLC/SNAP header may spell the ethertype.
            if (room(at, size_) < 8 || data_[at] != 0xAA || data_[at + 1] != 0xAA ||
                data_[at + 2] != 0x03 || (data_[at + 3] | data_[at + 4] | data_[at + 5]) != 0) {
                return;
            }
            type = be16(data_ + at + 6);
            at += 8;
        }
        ethertype(type, at, see_through_tags);
    }

    void ethertype(std::uint16_t type, std::uint32_t at, bool see_through_tags) {
        while (type == wire::kEtherVlan || type == wire::kEtherQinq ||
               type == wire::kEtherQinqOld) {
            if (room(at, size_) < 4) return;
            const std::uint16_t inside = be16(data_ + at + 2);
            // A backbone tag belongs to the PBB encapsulation it precedes.
            if (!see_through_tags && inside != kEtherPbb) return;
            type = inside;
            at += 4;
        }
        switch (type) {
            case wire::kEtherIpv4:
            case wire::kEtherIpv6:
                ip(at);
                return;
            case kEtherMplsUnicast:
            case kEtherMplsMulticast:
                if (cross(tunnel_kind::mpls)) mpls(at);
                return;
            case kEtherPbb:
                // The I-tag (flags and the 24-bit service instance), then the customer's
                // frame from its destination address on.
                if (room(at, size_) >= 4 && cross(tunnel_kind::pbb)) ethernet(at + 4, true);
                return;
            default:
                return;
        }
    }

    // A label stack, then IPv4 or IPv6 by the first nibble after the bottom label, or an
    // Ethernet frame behind a pseudowire control word (first nibble 0).
    void mpls(std::uint32_t at) {
        for (;;) {
            if (room(at, size_) < 4) return;
            const bool bottom = (data_[at + 2] & 0x01) != 0;
            at += 4;
            if (bottom) break;
        }
        if (room(at, size_) < 1) return;
        switch (data_[at] >> 4) {
            case 4:
            case 6:
                ip(at);
                return;
            case 0:
                ethernet(at + 4, true);
                return;
            default:
                return;
        }
    }

    // An IP packet whose header is whole; what it carries when that is a tunnel.
    void ip(std::uint32_t at) {
        if (room(at, size_) < 1) return;
        const std::uint8_t version = data_[at] >> 4;
        std::uint8_t protocol = 0;
        std::uint32_t payload = 0, end = size_;
        packet_view::network_kind kind = packet_view::network_kind::none;
        if (version == 4) {
            if (room(at, size_) < 20) return;
            const std::uint32_t header = (data_[at] & 0x0F) * 4u;
            const std::uint32_t total = be16(data_ + at + 2);
            if (header < 20 || room(at, size_) < header || (total != 0 && total < header)) return;
            kind = packet_view::network_kind::ipv4;
            protocol = data_[at + 9];
            payload = at + header;
            if (total != 0 && total < room(at, size_)) end = at + total;
            // A fragment holds only part of what it carries.
            if ((be16(data_ + at + 6) & 0x3FFF) != 0) protocol = 0;
        } else if (version == 6) {
            if (room(at, size_) < 40) return;
            kind = packet_view::network_kind::ipv6;
            const std::uint32_t length = be16(data_ + at + 4);
            if (length != 0 && length < room(at, size_) - 40) end = at + 40 + length;
            // The extension headers, as the decoding walks them; a fragment holds only part
            // of what it carries, and a walk the bytes cut short reaches nothing.
            const wire::ipv6_extensions walk = wire::walk_ipv6_extensions(data_ + at, end - at);
            payload = at + walk.end;
            protocol = walk.fragment || walk.cut ? 0 : walk.next;
        } else {
            return;
        }
        land(at, kind);
        if (path_.depth == tunnel_path::kMaxDepth) return;
        const bool outermost = path_.depth == 0;
        const std::uint32_t before = path_.depth;
        end_ = end;
        switch (protocol) {
            case wire::kProtoIpv4:
            case wire::kProtoIpv6:
                if (cross(tunnel_kind::ipip)) ip_inside(payload, protocol == 4 ? 4 : 6);
                break;
            case kProtoGre:
                gre(payload);
                break;
            case wire::kProtoUdp:
                udp(payload);
                break;
            default:
                break;
        }
        if (outermost && path_.depth > before &&
            path_.outer_network == packet_view::network_kind::none) {
            path_.outer_network = kind;
            const std::uint32_t bytes = kind == packet_view::network_kind::ipv4 ? 4 : 16;
            const std::uint32_t src = kind == packet_view::network_kind::ipv4 ? 12 : 8;
            std::memcpy(path_.outer_src.data(), data_ + at + src, bytes);
            std::memcpy(path_.outer_dst.data(), data_ + at + src + bytes, bytes);
        }
    }

  private:
    // The innermost IP packet read so far.
    void land(std::uint32_t at, packet_view::network_kind kind) {
        path_.ip_offset = at;
        path_.network = kind;
        landed_depth_ = path_.depth;
    }

    // Counts an encapsulation crossed; false past the deepest nesting followed.
    bool cross(tunnel_kind kind) {
        if (path_.depth == tunnel_path::kMaxDepth) return false;
        path_.kinds[path_.depth++] = kind;
        return true;
    }

    // An IP packet that must be of `version`.
    void ip_inside(std::uint32_t at, int version) {
        if (room(at, size_) >= 1 && data_[at] >> 4 == version) ip(at);
    }

    void gre(std::uint32_t at) {
        if (room(at, end_) < 4) return;
        const std::uint16_t flags = be16(data_ + at);
        const std::uint16_t type = be16(data_ + at + 2);
        // Version 0 only (1 is PPTP's), and no source routing.
        if ((flags & 0x0007) != 0 || (flags & 0x4000) != 0) return;
        std::uint32_t header = 4;
        if (flags & 0x8000) header += 4;  // checksum
        if (flags & 0x2000) header += 4;  // key
        const bool sequence = (flags & 0x1000) != 0;
        if (sequence) header += 4;
        if (room(at, end_) < header) return;
        at += header;
        switch (type) {
            case wire::kEtherIpv4:
            case wire::kEtherIpv6:
                if (cross(tunnel_kind::gre)) ip_inside(at, type == wire::kEtherIpv4 ? 4 : 6);
                return;
            case kEtherTeb:
                if (cross(tunnel_kind::gre)) ethernet(at, true);
                return;
            case kEtherMplsUnicast:
            case kEtherMplsMulticast:
                if (cross(tunnel_kind::gre) && cross(tunnel_kind::mpls)) mpls(at);
                return;
            case kEtherErspan2:
                if (!cross(tunnel_kind::gre) || !cross(tunnel_kind::erspan)) return;
                // Type II has an 8-byte header and a sequence number in GRE; type I neither.
                if (sequence) {
                    if (room(at, end_) < 8 || (data_[at] >> 4) != 1) return;
                    at += 8;
                }
                ethernet(at, true);
                return;
            case kEtherErspan3: {
                if (!cross(tunnel_kind::gre) || !cross(tunnel_kind::erspan)) return;
                // 12 bytes, then an 8-byte platform subheader when its O flag is set.
                if (room(at, end_) < 12 || (data_[at] >> 4) != 2) return;
                const bool subheader = (data_[at + 11] & 0x01) != 0;
                at += subheader ? 20 : 12;
                ethernet(at, true);
                return;
            }
            default:
                return;
        }
    }

    void udp(std::uint32_t at) {
        if (room(at, end_) < 8) return;
        const std::uint16_t sport = be16(data_ + at);
        const std::uint16_t dport = be16(data_ + at + 2);
        at += 8;
        const auto either = [&](std::uint16_t port) { return sport == port || dport == port; };
        if (dport == 4789) {
            vxlan(at);
        } else if (dport == 6081) {
            geneve(at);
        } else if (either(2152)) {
            gtpu(at);
        } else if (either(3544)) {
            teredo(at);
        } else if (either(1701)) {
            l2tp(at);
        }
    }

    // Flags (the I bit: a valid network identifier), reserved, VNI, reserved; Ethernet.
    void vxlan(std::uint32_t at) {
        if (room(at, end_) < 8 || (data_[at] & 0x08) == 0) return;
        if (cross(tunnel_kind::vxlan)) ethernet(at + 8, true);
    }

    // Version and option length (in 4-byte words), flags, protocol type, VNI; then the
    // options and Ethernet (or IP).
    void geneve(std::uint32_t at) {
        if (room(at, end_) < 8 || (data_[at] >> 6) != 0) return;
        const std::uint32_t header = 8 + (data_[at] & 0x3Fu) * 4;
        const std::uint16_t type = be16(data_ + at + 2);
        if (room(at, end_) < header) return;
        at += header;
        if (type == kEtherTeb) {
            if (cross(tunnel_kind::geneve)) ethernet(at, true);
        } else if (type == wire::kEtherIpv4 || type == wire::kEtherIpv6) {
            if (cross(tunnel_kind::geneve)) ip_inside(at, type == wire::kEtherIpv4 ? 4 : 6);
        }
    }

    // GTPv1-U: flags (version 1, protocol type GTP), message type (255: a user datagram),
    // length, TEID; the sequence number, N-PDU number and extension headers when flagged.
    void gtpu(std::uint32_t at) {
        if (room(at, end_) < 8) return;
        const std::uint8_t flags = data_[at];
        if ((flags >> 5) != 1 || (flags & 0x10) == 0 || data_[at + 1] != 255) return;
        std::uint32_t next = at + 8;
        if (flags & 0x07) {
            if (room(next, end_) < 4) return;
            std::uint8_t extension = (flags & 0x04) ? data_[next + 3] : 0;
            next += 4;
            for (int k = 0; extension != 0 && k < 16; ++k) {
                if (room(next, end_) < 1) return;
                const std::uint32_t length = data_[next] * 4u;
                if (length == 0 || room(next, end_) < length) return;
                extension = data_[next + length - 1];
                next += length;
            }
            if (extension != 0) return;
        }
        if (room(next, end_) < 1) return;
        const int version = data_[next] >> 4;
        if ((version == 4 || version == 6) && cross(tunnel_kind::gtpu)) ip_inside(next, version);
    }

    // IPv6 in UDP, after an optional authentication and origin indication.
    void teredo(std::uint32_t at) {
        if (room(at, end_) >= 4 && be16(data_ + at) == 0x0001) {
            // Indicator, client identifier and authentication value lengths, both, a nonce
            // and a confirmation byte.
            const std::uint32_t length = 4u + data_[at + 2] + data_[at + 3] + 9;
            if (room(at, end_) < length) return;
            at += length;
        }
        if (room(at, end_) >= 8 && be16(data_ + at) == 0x0000) at += 8;  // origin indication
        if (room(at, end_) >= 40 && (data_[at] >> 4) == 6 && cross(tunnel_kind::teredo)) {
            ip_inside(at, 6);
        }
    }

    // An L2TPv2 data message: flags and version, the length, tunnel and session, Ns and
    // Nr, the offset as flagged; then PPP carrying IPv4 (0x0021) or IPv6 (0x0057).
    void l2tp(std::uint32_t at) {
        if (room(at, end_) < 6) return;
        const std::uint16_t flags = be16(data_ + at);
        if ((flags & 0x8000) != 0 || (flags & 0x000F) != 2) return;  // control, or not v2
        std::uint32_t next = at + 2;
        if (flags & 0x4000) next += 2;  // length
        next += 4;                      // tunnel and session identifiers
        if (flags & 0x0800) next += 4;  // Ns, Nr
        if (flags & 0x0200) {
            if (room(next, end_) < 2) return;
            next += 2 + be16(data_ + next);
        }
        if (room(next, end_) < 2) return;
        if (data_[next] == 0xFF && data_[next + 1] == 0x03) next += 2;  // address, control
        if (room(next, end_) < 2) return;
        std::uint16_t protocol = data_[next];
        if (protocol & 0x01) {
            next += 1;  // a compressed protocol field
        } else {
            protocol = be16(data_ + next);
            next += 2;
        }
        if ((protocol == 0x0021 || protocol == 0x0057) && cross(tunnel_kind::l2tp)) {
            ip_inside(next, protocol == 0x0021 ? 4 : 6);
        }
    }

    const std::uint8_t* data_;
    std::uint32_t size_;
    std::uint32_t end_ = 0;  // where the IP packet being read ends
    tunnel_path& path_;
    std::uint8_t landed_depth_ = 0;

  public:
    // How many encapsulations lie outside the innermost IP packet read.
    std::uint8_t landed_depth() const { return landed_depth_; }
};

}  // namespace

const char* tunnel_kind_name(tunnel_kind kind) {
    switch (kind) {
        case tunnel_kind::mpls:
            return "mpls";
        case tunnel_kind::gre:
            return "gre";
        case tunnel_kind::erspan:
            return "erspan";
        case tunnel_kind::vxlan:
            return "vxlan";
        case tunnel_kind::geneve:
            return "geneve";
        case tunnel_kind::gtpu:
            return "gtp-u";
        case tunnel_kind::ipip:
            return "ip-in-ip";
        case tunnel_kind::teredo:
            return "teredo";
        case tunnel_kind::l2tp:
            return "l2tp";
        case tunnel_kind::pbb:
            return "pbb";
    }
    return "?";
}

std::string tunnel_path::kinds_text() const {
    std::string text;
    for (std::uint8_t k = 0; k < depth; ++k) {
        if (k > 0) text += ',';
        text += tunnel_kind_name(kinds[k]);
    }
    return text;
}

std::uint32_t snap_ip_offset(int dlt, const std::uint8_t* data, std::uint32_t size) {
    // Destination, source, length; DSAP, SSAP, control, organisation code, ethertype.
    if (dlt != wire::kDltEthernet || size < 22 + 20 || be16(data + 12) >= 0x0600) return 0;
    const std::uint8_t* llc = data + 14;
    const bool snap = llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 &&
                      llc[4] == 0 && (llc[5] == 0 || llc[5] == 0xF8);
    const std::uint16_t type = be16(llc + 6);
    const int version = data[22] >> 4;
    if (!snap || !((type == wire::kEtherIpv4 && version == 4) ||
                   (type == wire::kEtherIpv6 && version == 6))) {
        return 0;
    }
    return 22;
}

bool find_tunnels(int dlt, const std::uint8_t* data, std::uint32_t size, bool outer_vlan,
                  tunnel_path& path) {
    path = tunnel_path{};
    walker walk(data, size, path);
    switch (dlt) {
        case wire::kDltEthernet:
            walk.ethernet(0, outer_vlan);
            break;
        case wire::kDltRaw:
        case wire::kDltRawBsd:
        case wire::kDltLinktypeRaw:
        case wire::kDltIpv4:
        case wire::kDltIpv6:
            walk.ip(0);
            break;
        case wire::kDltLinuxSll:
            if (size >= 16) walk.ethertype(be16(data + 14), 16, outer_vlan);
            break;
        case wire::kDltLinuxSll2:
            if (size >= 20) walk.ethertype(be16(data), 20, outer_vlan);
            break;
        case wire::kDltNull:
        case wire::kDltLoop:
            if (size >= 4) {
                // The address family, in the capturing machine's byte order for NULL.
                const std::uint32_t family =
                    dlt == wire::kDltLoop ? be32(data) : (data[0] != 0 ? data[0] : data[3]);
                if (family == 2) {
                    walk.ip(4);
                } else if (family == 24 || family == 28 || family == 30) {
                    walk.ip(4);
                }
            }
            break;
        default:
            return false;
    }
    // Only the encapsulations outside the innermost whole IP packet count: one whose
    // inner packet is damaged ends the walk at the packet that carries it.
    path.depth = walk.landed_depth();
    return path.depth > 0 && path.network != packet_view::network_kind::none;
}
