// Stage 2, decoding (src/decode, above reading): a record's bytes, by its link type, into one
// packet view, through the plain-frame reader or libtins and its adapter; the TCP checksum.
//
// One packet as the pass's consumers see it, whichever reader filled it (the plain-frame
// reader or the libtins adapter): its link and network addresses, the fields of its
// network and transport headers, and what the record itself says (sizes, cut short,
// decoded or not). Filled in place for every record, so it holds bytes and numbers only:
// nothing in it allocates, and nothing outlives the record it was filled from.
#ifndef PCAPSTATS_PACKET_VIEW_H
#define PCAPSTATS_PACKET_VIEW_H

#include <array>
#include <chrono>
#include <cstdint>

struct packet_view {
    enum class network_kind : std::uint8_t { none, ipv4, ipv6 };
    enum class transport_kind : std::uint8_t { none, tcp, udp, icmp, icmpv6, other };
    enum class checksum_verdict : std::uint8_t { unchecked, correct, incorrect };
    // Why a record has no network layer in the view.
    enum class no_ip_cause : std::uint8_t {
        none,         // it has one
        undecoded,    // the outermost header could not be parsed
        vlan_tagged,  // 802.1Q or 802.1ad tagged, and tags are not seen through
        no_ip_layer,  // decoded, but carries no IP (ARP, STP, LLDP, management frames, ...)
        link_type,    // of a link type that carries no IP layer that is read
    };

    // The record.
    std::chrono::microseconds timestamp{0};
    std::uint32_t captured_length = 0;  // bytes in the file
    std::uint32_t wire_length = 0;      // the record's original length
    // The size the eleven tables count: the decoded chain's size for a record captured
    // whole, the original length for one the capture cut short.
    std::uint32_t size = 0;
    bool cut = false;  // original length above the captured length
    no_ip_cause cause = no_ip_cause::none;

    // Link layer: the sender's and receiver's MAC addresses, when the link has them.
    bool has_mac = false;
    std::array<std::uint8_t, 6> mac_src{};
    std::array<std::uint8_t, 6> mac_dst{};

    // Network layer. Addresses in network order; IPv4 uses the first four bytes.
    network_kind network = network_kind::none;
    std::array<std::uint8_t, 16> ip_src{};
    std::array<std::uint8_t, 16> ip_dst{};
    std::uint8_t ttl = 0;  // the hop limit for IPv6
    std::uint8_t tos = 0;  // IPv4 only
    // The protocol number of the transport layer: IPv4's protocol, or the next header after
    // IPv6's extension headers.
    std::uint8_t ip_protocol = 0;
    // A fragment of a datagram: its identification, and whether it is the first one (the
    // only one that holds the transport header).
    bool fragment = false;
    bool first_fragment = false;
    std::uint32_t fragment_id = 0;
    // Whether the IPv4 datagram is held whole in the bytes captured (a total length of 0,
    // segmentation offload, counts as whole).
    bool datagram_whole = true;

    // Transport layer, when its header was captured and parsed.
    transport_kind transport = transport_kind::none;
    std::uint16_t sport = 0;  // TCP and UDP
    std::uint16_t dport = 0;
    std::uint8_t icmp_type = 0;  // ICMP and ICMPv6
    std::uint8_t icmp_code = 0;
    std::uint8_t tcp_flags = 0;  // as in the TCP header: FIN 0x01, SYN 0x02, RST 0x04, ...
    // A transport header libtins left as raw bytes (a datagram's first fragment, a header
    // cut short or rejected) whose fields the flows key on were captured: TCP's and UDP's
    // ports stand in sport and dport (TCP's flags in tcp_flags, 0 when they were not
    // captured), ICMP's type and code in icmp_type and icmp_code. `transport` stays `other`:
    // the eleven tables count the layer as not decoded.
    transport_kind raw_transport = transport_kind::none;
    std::uint16_t window = 0;
    bool has_mss = false;  // the first MSS option, when it is well formed
    std::uint16_t mss = 0;
    // Bytes past the header of the layer above IPv4, for the payload check; -1 when IPv4
    // carries no layer that was decoded.
    std::int32_t transport_payload = -1;
    // The TCP checksum's verdict, when tests are on and the datagram was captured whole.
    checksum_verdict checksum = checksum_verdict::unchecked;

    // The transport layer the flows and bins go by: the decoded one, or the one read from
    // raw bytes.
    transport_kind flow_transport() const {
        return raw_transport != transport_kind::none ? raw_transport : transport;
    }

    // Field by field: the two readers fill the same view of the same frame.
    bool operator==(const packet_view&) const = default;

    static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                                  kUrg = 0x20;
};

#endif  // PCAPSTATS_PACKET_VIEW_H
