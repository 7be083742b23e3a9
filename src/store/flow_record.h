// One flow of the wire-true tables as the flow table holds it while it is alive and writes
// it to its scratch file once it has ended: 80 bytes, since a flood holds a million of them.
#ifndef PCAPSTATS_FLOW_RECORD_H
#define PCAPSTATS_FLOW_RECORD_H

#include <cstdint>

// Why a flow ended.
enum class flow_end : std::uint8_t { none, idle, active, fin, rst, end };

struct flow_record {
    std::uint64_t id = 0;  // 1, 2, ... in the order their first packets were read; 0 free
    std::int64_t first_seen = 0, last_seen = 0;  // microseconds since the epoch
    std::uint64_t bytes[2] = {0, 0};             // forward (from src), backward
    // A direction that reaches UINT32_MAX packets ends the flow (as `active`).
    std::uint32_t pkts[2] = {0, 0};
    std::uint32_t src = 0, dst = 0;  // host ids: the initiator and the responder
    std::uint32_t syn = 0, fin = 0, rst = 0;
    // TCP and UDP: the ports. ICMP and ICMPv6: the type and code of the first packet in the
    // low bytes; for a query and its replies (kIcmpQuery) the identifier's high and low
    // byte in the high bytes.
    std::uint16_t sport = 0, dport = 0;
    std::uint8_t protocol = 0;
    std::uint8_t flags[2] = {0, 0};  // TCP flag bits each direction sent
    std::uint8_t marks : 5 = 0;      // kFinForward, kFinBackward, kPorts, kIcmpQuery, kLong
    std::uint8_t end_bits : 3 = 0;   // a flow_end
    // The history's letters seen (bit k for letter code k + 1), and the codes of its first
    // four letters, four bits each in the order they came; a longer history is kept by the
    // flow table (kLong).
    std::uint16_t seen = 0;
    std::uint16_t first_letters = 0;

    static constexpr std::uint8_t kFinForward = 1, kFinBackward = 2, kPorts = 4, kIcmpQuery = 8,
                                  kLong = 16;

    flow_end reason() const { return static_cast<flow_end>(end_bits); }
    void set_reason(flow_end r) { end_bits = static_cast<std::uint8_t>(r) & 7u; }
    // Whether its packets carried TCP or UDP ports (not fragments alone).
    bool has_ports() const { return (marks & kPorts) != 0; }
    bool icmp() const { return protocol == 1 || protocol == 58; }
    // The columns srcPort and dstPort: the ports, or ICMP's type and code.
    std::uint16_t src_port() const { return icmp() ? sport & 0xFFu : sport; }
    std::uint16_t dst_port() const { return icmp() ? dport & 0xFFu : dport; }
    bool icmp_query() const { return (marks & kIcmpQuery) != 0; }
    std::uint16_t icmp_id() const {
        return static_cast<std::uint16_t>((sport & 0xFF00u) | (dport >> 8));
    }
};
static_assert(sizeof(flow_record) == 80, "a flood holds a million flows");

#endif  // PCAPSTATS_FLOW_RECORD_H
