#include "decode/loopback_raw_ip.h"

#include <tins/detail/pdu_helpers.h>
#include <tins/loopback.h>

#include "common/wire_format.h"
#include "decode/ethernet.h"

namespace {

using namespace wire;

constexpr std::uint32_t kLoopbackInet = 2;
constexpr std::uint32_t kLoopbackLlc = 26;

// Whether the bytes hold the IP header they start with, as far as its length tells: what
// libtins would reject anyway, found without its exception, which costs more than decoding a
// record.
bool raw_ip_header_held(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return false;
    }
    switch (data[0] >> 4) {
        case 4: {
            const std::uint32_t header_size = (data[0] & 0x0Fu) * 4;
            return size >= kIpv4MinHeader && header_size >= kIpv4MinHeader && header_size <= size;
        }
        case 6:
            return size >= kIpv6Header;
        default:
            return false;
    }
}

// An IP header without link layer, held by the bytes: the version nibble tells IPv4 from IPv6.
Tins::PDU* decode_raw_ip(const std::uint8_t* data, std::uint32_t size) {
    switch (data[0] >> 4) {
        case 4:
            return new Tins::IP(data, size);
        case 6:
            return new Tins::IPv6(data, size);
        default:
            return nullptr;
    }
}

// The same by the tolerant parsers, for an IP header the bytes hold.
// The address family of a loopback header as libtins reads it: in this machine's byte order.
std::uint32_t host_order_family(const std::uint8_t* header) {
    return load32(header, false);
}

pdu_ptr raw_ip_tolerant(const std::uint8_t* data, std::uint32_t size) {
    switch (data[0] >> 4) {
        case 4:
            return ipv4_tolerant(data, size);
        case 6:
            return ipv6_tolerant(data, size);
        default:
            return nullptr;
    }
}

// BSD loopback: the address family in host byte order, as libtins reads it; libtins
// dissects IPv4 and LLC and keeps anything else as raw payload.
pdu_ptr loopback_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return nullptr;
    }
    const std::uint32_t family = host_order_family(data);
    // Built rather than parsed: libtins parses an IPv4 layer after the header even when no
    // byte follows it.
    auto header = std::make_unique<Tins::Loopback>();
    header->family(family);
    const std::uint8_t* inside = data + kLoopbackHeader;
    const std::uint32_t left = size - kLoopbackHeader;
    pdu_ptr inner;
    if (family == kLoopbackInet) {
        inner = inner_by_ip_protocol(kProtoIpv4, inside, left);
    } else if (family == kLoopbackLlc) {
        inner = llc_tolerant(inside, left);
    } else {
        inner = raw_payload(inside, left);
    }
    return enclose(pdu_ptr(std::move(header)), std::move(inner));
}

// --- BSD loopback carrying IPv6 ---------------------------------------------------------
//
// AF_INET6 is 24, 28 or 30 depending on the system that wrote the file, and the family is
// in that system's byte order (LOOP: always big-endian, though some writers did otherwise).

bool inet6_family(std::uint32_t family) {
    return family == 24 || family == 28 || family == 30;
}

enum class loopback_family : std::uint8_t { ipv4, ipv6, other };

loopback_family family_of(std::uint32_t family) {
    if (family == kLoopbackInet || __builtin_bswap32(family) == kLoopbackInet) {
        return loopback_family::ipv4;
    }
    if (inet6_family(family) || inet6_family(__builtin_bswap32(family))) {
        return loopback_family::ipv6;
    }
    return loopback_family::other;
}

// A loopback header and the IP packet its family announces; without one, raw payload.
pdu_ptr loopback_with(std::uint32_t family, loopback_family kind, const std::uint8_t* data,
                      std::uint32_t size) {
    auto header = std::make_unique<Tins::Loopback>();
    header->family(family);
    const std::uint8_t* inside = data + kLoopbackHeader;
    const std::uint32_t left = size - kLoopbackHeader;
    pdu_ptr inner;
    if (kind != loopback_family::other && left > 0) {
        inner = network_layer(kind == loopback_family::ipv6, inside, left);
    }
    if (!inner) {
        inner = raw_payload(inside, left);
    }
    return enclose(pdu_ptr(std::move(header)), std::move(inner));
}

// Whether a NULL record is one libtins does not read on its own: IPv6, or IPv4 written in
// the other byte order.
bool loopback_beyond_libtins(const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return false;
    }
    const std::uint32_t family = host_order_family(data);
    return family != kLoopbackInet && family_of(family) != loopback_family::other;
}

pdu_ptr decode_loopback(int link_type, const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return nullptr;
    }
    const std::uint32_t family = link_type == kDltLoop ? be32(data) : host_order_family(data);
    return loopback_with(family, family_of(family), data, size);
}

}  // namespace

pdu_ptr raw_ip_chain(int, const std::uint8_t* data, std::uint32_t size) {
    if (!raw_ip_header_held(data, size)) {
        return nullptr;
    }
    try {
        return pdu_ptr(decode_raw_ip(data, size));
    } catch (const Tins::exception_base&) {
    }
    // A layer libtins rejects: the layers above it still count.
    return raw_ip_tolerant(data, size);
}

pdu_ptr loopback_chain(int link_type, const std::uint8_t* data, std::uint32_t size) {
    // Checked here rather than by libtins: its exception costs more than decoding a record.
    if (size < kLoopbackHeader) {
        return nullptr;
    }
    try {
        if (link_type == kDltLoop || loopback_beyond_libtins(data, size)) {
            return decode_loopback(link_type, data, size);
        }
        return pdu_ptr(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
    } catch (const Tins::exception_base&) {
    }
    return link_type == kDltNull ? loopback_tolerant(data, size) : nullptr;
}
