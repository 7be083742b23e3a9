#include "decode/dot11_radio.h"

#include <tins/detail/pdu_helpers.h>

#include <algorithm>
#include <cstring>

#include "common/wire_format.h"
#include "decode/ethernet.h"

namespace {

using namespace wire;

constexpr std::uint32_t kRadiotapHeader = 8;
constexpr std::uint32_t kPpiHeader = 8;
constexpr std::uint32_t kRadioMinHeader = 8;
constexpr std::uint32_t kAvsMagicMask = 0xFFFFFFF0u;
constexpr std::uint32_t kAvsMagic = 0x80211000u;
constexpr std::uint32_t kDot11Short = 10;  // frame control, duration, address 1
constexpr std::uint32_t kDot11Header = 24;
constexpr std::uint32_t kDot11Address4 = 6;
constexpr std::uint32_t kDot11QosControl = 2;
constexpr std::uint8_t kDot11Data = 2;
constexpr std::uint8_t kDot11Management = 0;
constexpr std::uint8_t kDot11Protected = 0x40;
constexpr std::uint8_t kDot11Order = 0x80;
constexpr std::uint8_t kDot11QosSubtype = 0x80;  // in the first byte of the frame control
constexpr std::uint32_t kDot11HtControl = 4;

// Where the 802.11 frame starts behind the radio header; `dot11` false when the radio
// header announces another link layer.
struct radio_layout {
    bool damaged = true;
    bool dot11 = true;
    std::uint32_t frame = 0;
};

// The bytes the header of an 802.11 frame needs, from its frame control field.
std::uint32_t dot11_header_size(const std::uint8_t* frame, std::uint32_t size) {
    if (size < 2) {
        return kDot11Short;
    }
    const std::uint8_t type = (frame[0] >> 2) & 0x03;
    if (type == kDot11Management) {
        // libtins reads the subtypes it knows with their whole header, the others (action
        // frames and reserved subtypes) as bare 802.11 headers.
        switch (frame[0] >> 4) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 8:
            case 10:
            case 11:
            case 12:
                return kDot11Header;
            default:
                return kDot11Short;
        }
    }
    if (type != kDot11Data) {
        return kDot11Short;
    }
    std::uint32_t header = kDot11Header;
    if ((frame[1] & 0x03) == 0x03) {  // to and from the distribution system
        header += kDot11Address4;
    }
    if ((frame[0] & kDot11QosSubtype) != 0) {
        header += kDot11QosControl;
    }
    return header;
}

radio_layout radio_header(int link_type, const std::uint8_t* data, std::uint32_t size) {
    radio_layout layout;
    switch (link_type) {
        case kDltIeee80211:
            if (size == 0) {
                return layout;
            }
            break;
        case kDltRadiotap: {
            if (size < kRadiotapHeader) {
                return layout;
            }
            const std::uint32_t length = le16(data + 2);
            if (length < kRadiotapHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            break;
        }
        case kDltPpi: {
            if (size < kPpiHeader) {
                return layout;
            }
            const std::uint32_t length = le16(data + 2);
            if (length < kPpiHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            layout.dot11 = le32(data + 4) == static_cast<std::uint32_t>(kDltIeee80211);
            break;
        }
        case kDltAvs:
        case kDltPrism: {
            // Prism captures hold AVS headers too; AVS lengths are big-endian, Prism's are
            // in the order of the host that wrote them.
            if (size < kRadioMinHeader) {
                return layout;
            }
            const bool avs = (be32(data) & kAvsMagicMask) == kAvsMagic;
            std::uint32_t length = avs ? be32(data + 4) : le32(data + 4);
            if (!avs && (length < kRadioMinHeader || length > size)) {
                length = be32(data + 4);
            }
            if (length < kRadioMinHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            break;
        }
        default:
            return layout;
    }
    const std::uint32_t left = size - layout.frame;
    if (layout.dot11 && left != 0 && left < dot11_header_size(data + layout.frame, left)) {
        return layout;
    }
    layout.damaged = false;
    return layout;
}

// The IP packet of an unprotected 802.11 data frame, behind its LLC/SNAP header: where it
// starts in the frame and whether it is IPv6; `at` is 0 when the frame carries none.
struct dot11_network {
    std::uint32_t at = 0;
    bool ipv6 = false;
};

// Whether a data frame carries an HT control field: a QoS data frame with its order bit set.
bool has_ht_control(const std::uint8_t* frame, std::uint32_t size) {
    return size >= 2 && ((frame[0] >> 2) & 0x03) == kDot11Data &&
           (frame[0] & kDot11QosSubtype) != 0 && (frame[1] & kDot11Order) != 0;
}

dot11_network dot11_ip(const std::uint8_t* frame, std::uint32_t size) {
    dot11_network network;
    if (size < 2 || ((frame[0] >> 2) & 0x03) != kDot11Data || (frame[1] & kDot11Protected) != 0 ||
        (frame[0] & 0x40) != 0) {  // the subtypes without data
        return network;
    }
    std::uint32_t header = dot11_header_size(frame, size);
    if (has_ht_control(frame, size)) {
        header += kDot11HtControl;
    }
    if (size < header + kLlcSnapHeader || !is_snap_ip(frame + header)) {
        return network;
    }
    network.at = header + kLlcSnapHeader;
    network.ipv6 = be16(frame + header + 6) == kEtherIpv6;
    return network;
}

void set_dot11_macs(decoded_packet& decoded, const std::uint8_t* frame) {
    decoded.has_mac = true;
    std::memcpy(decoded.mac_dst.data(), frame + 4, 6);   // address 1: the receiver
    std::memcpy(decoded.mac_src.data(), frame + 10, 6);  // address 2: the transmitter
}

// The IP layer libtins found under an 802.11 data frame's LLC/SNAP header, with the
// frame's addresses; null when there is none.
const Tins::PDU* dot11_network_layer(const Tins::PDU& outer, decoded_packet& decoded) {
    for (const Tins::PDU* pdu = &outer; pdu != nullptr; pdu = pdu->inner_pdu()) {
        const Tins::PDU::PDUType type = pdu->pdu_type();
        if (type != Tins::PDU::DOT11_DATA && type != Tins::PDU::DOT11_QOS_DATA) {
            continue;
        }
        const auto& frame = static_cast<const Tins::Dot11Data&>(*pdu);
        const Tins::PDU* inner = frame.inner_pdu();
        if (inner == nullptr || inner->pdu_type() != Tins::PDU::SNAP || frame.wep() != 0) {
            return nullptr;
        }
        const auto& snap = static_cast<const Tins::SNAP&>(*inner);
        if (!snap_carries_ethertype(snap.dsap(), snap.ssap(), snap.control(), snap.org_code()) ||
            !is_network_layer(snap.inner_pdu())) {
            return nullptr;
        }
        decoded.has_mac = true;
        const Tins::Dot11::address_type receiver = frame.addr1();
        const Tins::Dot11::address_type transmitter = frame.addr2();
        std::copy(receiver.begin(), receiver.end(), decoded.mac_dst.begin());
        std::copy(transmitter.begin(), transmitter.end(), decoded.mac_src.begin());
        return snap.inner_pdu();
    }
    return nullptr;
}

// A record whose layers libtins rejects below a sound radio and 802.11 header: the headers
// count as raw bytes, and the IP packet of a data frame as above.
decoded_packet dot11_tolerant(const radio_layout& layout, const std::uint8_t* data,
                              std::uint32_t size) {
    const std::uint8_t* frame = data + layout.frame;
    const std::uint32_t left = size - layout.frame;
    const dot11_network network = layout.dot11 ? dot11_ip(frame, left) : dot11_network{};
    pdu_ptr ip = network.at != 0
                     ? network_layer(network.ipv6, frame + network.at, left - network.at)
                     : nullptr;
    decoded_packet decoded = ip ? around_network_layer(std::move(ip), layout.frame + network.at,
                                                       left - network.at, data, size)
                                : without_network_layer(data, size);
    if (layout.dot11 && left >= kDot11Header && ((frame[0] >> 2) & 0x03) == kDot11Data) {
        set_dot11_macs(decoded, frame);
    }
    return decoded;
}

}  // namespace

decoded_packet decode_dot11(int link_type, const std::uint8_t* data, std::uint32_t size, bool) {
    const radio_layout layout = radio_header(link_type, data, size);
    if (layout.damaged) {
        return undecoded();
    }
    pdu_ptr pdu;
    decoded_packet decoded;
    try {
        if (link_type == kDltAvs || link_type == kDltPrism) {
            // libtins knows neither header: it counts as raw bytes before the frame.
            pdu = std::make_unique<Tins::RawPDU>(data, layout.frame);
            if (size > layout.frame) {
                pdu->inner_pdu(Tins::Dot11::from_bytes(data + layout.frame, size - layout.frame));
            }
        } else {
            pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
        }
        if (!pdu) {
            return undecoded();
        }
        const std::uint32_t ip_bytes = bytes_from_network_layer(*pdu, 0, size);
        end_ipv6_walk(pdu, data + size - ip_bytes, ip_bytes);
        // A radiotap header's size looks up its flags field, which throws when that field
        // is malformed.
        decoded.size = pdu->size();
    } catch (const Tins::exception_base&) {
        return dot11_tolerant(layout, data, size);
    }
    decoded.network = dot11_network_layer(*pdu, decoded);
    if (decoded.network == nullptr && layout.dot11 &&
        has_ht_control(data + layout.frame, size - layout.frame)) {
        // libtins knows no HT control field: it reads it as the start of the payload and finds
        // no LLC/SNAP header behind it. The IP packet is read from the bytes instead, and the
        // record keeps the size libtins gave its chain.
        decoded_packet mended = dot11_tolerant(layout, data, size);
        if (mended.network != nullptr) {
            mended.size = decoded.size;
            return mended;
        }
    }
    if (decoded.network != nullptr) {
        decoded.network_bytes = bytes_from_network_layer(*pdu, 0, size);
    } else {
        decoded.cause = packet_view::no_ip_cause::no_ip_layer;
    }
    decoded.pdu = std::move(pdu);
    return decoded;
}
