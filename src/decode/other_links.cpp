#include "decode/other_links.h"

#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/wire_format.h"
#include "decode/ethernet.h"

namespace {

using namespace wire;

constexpr std::uint32_t kIpnetHeader = 24;
constexpr std::uint8_t kIpnetInet = 2;
constexpr std::uint8_t kIpnetInet6 = 26;
constexpr std::uint32_t kNflogHeader = 4;
constexpr std::uint32_t kNflogTlvHeader = 4;
constexpr std::uint16_t kNflogPayload = 9;
constexpr std::uint32_t kPktapHeader = 108;

// Linux cooked v2 rewritten as the v1 header libtins knows: same protocol, packet type,
// hardware type and address, without the interface index. Empty when the header is cut.
std::vector<std::uint8_t> sll2_as_sll(const std::uint8_t* data, std::uint32_t size) {
    if (size < kSll2Header) {
        return {};
    }
    std::vector<std::uint8_t> v1(size - kSll2Header + kSllHeader);
    v1[0] = 0;
    v1[1] = data[10];                  // packet type
    std::memcpy(&v1[2], &data[8], 2);  // ARPHRD type
    v1[4] = 0;
    v1[5] = data[11];                   // address length
    std::memcpy(&v1[6], &data[12], 8);  // address
    std::memcpy(&v1[14], &data[0], 2);  // protocol
    std::memcpy(&v1[16], data + kSll2Header, size - kSll2Header);
    return v1;
}

pdu_ptr sll_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::SLL>(data, size, kSllHeader, 14);
}

link_header ipnet_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kIpnetHeader) {
        return {};
    }
    return data[1] == kIpnetInet || data[1] == kIpnetInet6 ? ip_from(kIpnetHeader, size) : no_ip();
}

// NFLOG: a header of four bytes, then attributes of a length and a type each, padded to four
// bytes; the IP packet is the payload attribute's value. Lengths and types are in the byte
// order of the host that logged them, which libpcap turns into ours when reading.
link_header nflog_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kNflogHeader) {
        return {};
    }
    std::uint32_t at = kNflogHeader;
    while (at < size && size - at >= kNflogTlvHeader) {
        const std::uint16_t length = load16(data + at, false);
        const std::uint16_t type = load16(data + at + 2, false);
        if (length < kNflogTlvHeader || length > size - at) {
            return {};
        }
        // The two top bits of the type are flags.
        if ((type & 0x3FFF) == kNflogPayload) {
            return {link_header::ip, at + kNflogTlvHeader, length - kNflogTlvHeader};
        }
        at += (length + 3u) & ~3u;
    }
    return no_ip();
}

// FDDI: frame control, destination and source addresses, then for an LLC frame an 802.2
// header, the IP packet behind it under LLC/SNAP.
constexpr std::uint32_t kFddiHeader = 13;
constexpr std::uint8_t kFddiLlcMask = 0xF8;
constexpr std::uint8_t kFddiLlc = 0x50;

link_header fddi_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kFddiHeader) {
        return {};
    }
    if ((data[0] & kFddiLlcMask) != kFddiLlc || size - kFddiHeader < kLlcSnapHeader ||
        !is_snap_ip(data + kFddiHeader)) {
        return no_ip();
    }
    return ip_from(kFddiHeader + kLlcSnapHeader, size);
}

// PKTAP: libtins rejects a header whose length is below its own size or past the record.
bool pktap_header_sound(const std::uint8_t* data, std::uint32_t size) {
    if (size < kPktapHeader) {
        return false;
    }
    const std::uint32_t length = le32(data);
    return length >= kPktapHeader && length <= size;
}

// PKTAP: libtins reads the header alone; the frame behind it is of the link type the header
// names, and counts as it would on its own.
decoded_packet decode_behind_pktap(const std::uint8_t* data, std::uint32_t size,
                                   bool see_through_vlan) {
    const std::uint32_t length = le32(data);
    decoded_packet inner = decode_link_layer(static_cast<int>(le32(data + 8)), data + length,
                                             size - length, see_through_vlan);
    if (!inner.pdu) {
        return without_network_layer(data, size);
    }
    if (!inner.has_mac && inner.pdu->pdu_type() == Tins::PDU::ETHERNET_II) {
        const auto& eth = static_cast<const Tins::EthernetII&>(*inner.pdu);
        const Tins::EthernetII::address_type src = eth.src_addr();
        const Tins::EthernetII::address_type dst = eth.dst_addr();
        std::copy(src.begin(), src.end(), inner.mac_src.begin());
        std::copy(dst.begin(), dst.end(), inner.mac_dst.begin());
        inner.has_mac = true;
    }
    inner.size += length;
    inner.pdu = enclose(std::make_unique<Tins::RawPDU>(data, length), std::move(inner.pdu));
    return inner;
}

}  // namespace

pdu_ptr sll_chain(int link_type, const std::uint8_t* data, std::uint32_t size) {
    // Checked here rather than by libtins: its exception costs more than decoding a record.
    if (size < kSllHeader) {
        return nullptr;
    }
    try {
        return pdu_ptr(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
    } catch (const Tins::exception_base&) {
    }
    // A layer libtins rejects: the layers above it still count.
    return sll_tolerant(data, size);
}

pdu_ptr sll2_chain(int, const std::uint8_t* data, std::uint32_t size) {
    const std::vector<std::uint8_t> v1 = sll2_as_sll(data, size);
    if (v1.empty()) {
        return nullptr;
    }
    const auto v1_size = static_cast<std::uint32_t>(v1.size());
    try {
        return std::make_unique<Tins::SLL>(v1.data(), v1_size);
    } catch (const Tins::exception_base&) {
    }
    return sll_tolerant(v1.data(), v1_size);
}

decoded_packet decode_nflog(int, const std::uint8_t* data, std::uint32_t size, bool) {
    return decode_behind_header(nflog_header(data, size), data, size);
}

decoded_packet decode_ipnet(int, const std::uint8_t* data, std::uint32_t size, bool) {
    return decode_behind_header(ipnet_header(data, size), data, size);
}

decoded_packet decode_fddi(int, const std::uint8_t* data, std::uint32_t size, bool) {
    decoded_packet decoded = decode_behind_header(fddi_header(data, size), data, size);
    if (decoded.cause != packet_view::no_ip_cause::undecoded) {
        // The addresses as the capture holds them, destination first.
        decoded.has_mac = true;
        std::memcpy(decoded.mac_dst.data(), data + 1, 6);
        std::memcpy(decoded.mac_src.data(), data + 7, 6);
    }
    return decoded;
}

decoded_packet decode_pktap(int, const std::uint8_t* data, std::uint32_t size,
                            bool see_through_vlan) {
    if (!pktap_header_sound(data, size)) {
        return undecoded();
    }
    const std::uint32_t inner_type = le32(data + 8);
    if (supported_link_type(static_cast<int>(inner_type)) &&
        inner_type != static_cast<std::uint32_t>(kDltPktap)) {
        return decode_behind_pktap(data, size, see_through_vlan);
    }
    pdu_ptr pdu;
    try {
        pdu = std::make_unique<Tins::PKTAP>(data, size);
    } catch (const Tins::exception_base&) {
    }
    return decoded_chain(std::move(pdu), data, size, 0, see_through_vlan);
}
