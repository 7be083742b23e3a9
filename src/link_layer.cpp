#include "link_layer.h"

#include <pcap/pcap.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>

#include <cstring>
#include <vector>

namespace {

// Link types of the files libpcap hands out (DLT values, as pcap_datalink reports them).
constexpr int kDltNull = 0;
constexpr int kDltEthernet = 1;
constexpr int kDltRaw = 12;
constexpr int kDltRawBsd = 14;
constexpr int kDltLinktypeRaw = 101;
constexpr int kDltIeee80211 = 105;
constexpr int kDltLinuxSll = 113;
constexpr int kDltRadiotap = 127;
constexpr int kDltPpi = 192;
constexpr int kDltIpv4 = 228;
constexpr int kDltIpv6 = 229;
constexpr int kDltPktap = 258;
constexpr int kDltLinuxSll2 = 276;

constexpr std::uint32_t kSll2HeaderSize = 20;
constexpr std::uint32_t kSllHeaderSize = 16;

// An IP header without link layer: the version nibble tells IPv4 from IPv6.
Tins::PDU* decode_raw_ip(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    switch (data[0] >> 4) {
        case 4:
            return new Tins::IP(data, size);
        case 6:
            return new Tins::IPv6(data, size);
        default:
            return nullptr;
    }
}

// Linux cooked v2 rewritten as the v1 header libtins knows: same protocol, packet type,
// hardware type and address, without the interface index.
Tins::PDU* decode_sll2(const std::uint8_t* data, std::uint32_t size) {
    if (size < kSll2HeaderSize) {
        return nullptr;
    }
    std::vector<std::uint8_t> v1(size - kSll2HeaderSize + kSllHeaderSize);
    v1[0] = 0;
    v1[1] = data[10];                  // packet type
    std::memcpy(&v1[2], &data[8], 2);  // ARPHRD type
    v1[4] = 0;
    v1[5] = data[11];                   // address length
    std::memcpy(&v1[6], &data[12], 8);  // address
    std::memcpy(&v1[14], &data[0], 2);  // protocol
    std::memcpy(&v1[16], data + kSll2HeaderSize, size - kSll2HeaderSize);
    return new Tins::SLL(v1.data(), static_cast<std::uint32_t>(v1.size()));
}

// Removes 802.1Q / 802.1ad tags that directly follow the outermost header.
void strip_vlan_tags(Tins::PDU& outer) {
    while (outer.inner_pdu() != nullptr && outer.inner_pdu()->pdu_type() == Tins::PDU::DOT1Q) {
        Tins::PDU* tag = outer.inner_pdu();
        Tins::PDU* inside = tag->release_inner_pdu();
        outer.inner_pdu(inside);  // frees the tag
    }
}
}  // namespace

bool supported_link_type(int dlt) {
    switch (dlt) {
        case kDltNull:
        case kDltEthernet:
        case kDltRaw:
        case kDltRawBsd:
        case kDltLinktypeRaw:
        case kDltIeee80211:
        case kDltLinuxSll:
        case kDltRadiotap:
        case kDltPpi:
        case kDltIpv4:
        case kDltIpv6:
        case kDltPktap:
        case kDltLinuxSll2:
            return true;
        default:
            return false;
    }
}

std::string describe_link_type(int dlt) {
    std::string text = std::to_string(dlt);
    const char* name = pcap_datalink_val_to_name(dlt);
    const char* description = pcap_datalink_val_to_description(dlt);
    if (name != nullptr) {
        text += std::string(" (") + name;
        if (description != nullptr) {
            text += std::string(", ") + description;
        }
        text += ")";
    }
    return text;
}

decoded_packet decode_link_layer(int link_type, const std::uint8_t* data, std::uint32_t size,
                                 bool see_through_vlan) {
    std::unique_ptr<Tins::PDU> pdu;
    try {
        switch (link_type) {
            case kDltEthernet:
                if (Tins::Internals::is_dot3(data, size)) {
                    pdu.reset(new Tins::Dot3(data, size));
                } else {
                    pdu.reset(new Tins::EthernetII(data, size));
                }
                break;
            case kDltRaw:
            case kDltRawBsd:
            case kDltLinktypeRaw:
            case kDltIpv4:
            case kDltIpv6:
                pdu.reset(decode_raw_ip(data, size));
                break;
            case kDltPktap:
                pdu.reset(new Tins::PKTAP(data, size));
                break;
            case kDltLinuxSll2:
                pdu.reset(decode_sll2(data, size));
                break;
            default:
                pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
                break;
        }
    } catch (const Tins::exception_base&) {
        // Headers that cannot be parsed: the record still counts, undecoded.
        return {};
    }
    decoded_packet decoded;
    if (pdu) {
        decoded.size = pdu->size();
        if (link_type == kDltLinuxSll2) {
            decoded.size += kSll2HeaderSize - kSllHeaderSize;
        }
        if (see_through_vlan) {
            strip_vlan_tags(*pdu);
        }
        decoded.pdu = std::move(pdu);
    }
    return decoded;
}
