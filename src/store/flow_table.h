// The flows of the wire-true tables: the IP packets of a capture grouped by protocol,
// addresses and ports, split where a flow ends (an idle gap, the active timeout, an RST,
// FIN from both sides). Live flows sit in a compact open-addressing table; a flow that has
// ended for good goes to a scratch file and its place is reused, so that memory follows
// the flows alive at one time, not every flow of the capture.
#ifndef PCAPSTATS_FLOW_TABLE_H
#define PCAPSTATS_FLOW_TABLE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/packet_view.h"

// When a flow ends for want of packets, and at the latest; microseconds.
struct flow_timeouts {
    std::int64_t idle = 120'000'000;
    std::int64_t active = 1'800'000'000;
};

class flow_table {
  public:
    enum class end_reason : std::uint8_t { none, idle, active, fin, rst, end };
    static const char* reason_text(end_reason r);

    // 88 bytes: a flood holds a million of them.
    struct flow {
        std::uint64_t id = 0;  // 1, 2, ... in the order their first packets were read; 0 free
        std::int64_t first_seen = 0, last_seen = 0;  // microseconds since the epoch
        std::uint64_t bytes[2] = {0, 0};             // forward (from src), backward
        // A direction that reaches UINT32_MAX packets ends the flow (as `active`).
        std::uint32_t pkts[2] = {0, 0};
        std::uint32_t src = 0, dst = 0;  // host ids: the initiator and the responder
        std::uint32_t tunnel = 0;        // the tunnel it was read inside (0: none)
        std::uint32_t syn = 0, fin = 0, rst = 0;
        std::uint16_t sport = 0, dport = 0;  // ICMP: type and code
        std::uint8_t protocol = 0;
        std::uint8_t flags[2] = {0, 0};  // TCP flag bits each direction sent
        std::uint8_t marks = 0;          // kFinForward, kFinBackward, kPorts, kLabelMixed
        end_reason reason = end_reason::none;
        // In a labelled run: the label of its first packet.
        std::uint16_t label = 0;

        static constexpr std::uint8_t kFinForward = 1, kFinBackward = 2, kPorts = 4,
                                      kLabelMixed = 8;
        // Whether its packets carried TCP or UDP ports (not fragments alone).
        bool has_ports() const { return (marks & kPorts) != 0; }
        // Whether its packets carried more than one label.
        bool label_mixed() const { return (marks & kLabelMixed) != 0; }
    };

    using timeouts = flow_timeouts;

    explicit flow_table(timeouts t = {});
    ~flow_table();
    flow_table(const flow_table&) = delete;
    flow_table& operator=(const flow_table&) = delete;

    // One IP packet from host `src` to host `dst`, `view` telling the rest, read inside the
    // tunnel `tunnel` (0: none), of label `label` in a labelled run; true when it began a
    // flow. Flows of different tunnels stay apart, also where their inner addresses and
    // ports are the same.
    bool add(const packet_view& view, std::uint32_t src, std::uint32_t dst,
             std::uint32_t tunnel = 0, std::uint16_t label = 0);

    // Ends the flows still alive: `fin` or `rst` for those closed so, `idle` for those
    // silent past the idle timeout at the capture's latest timestamp, `end` for the rest.
    void finish();

    // Every flow, after finish(), in the order they ended (the flows alive at the end last).
    // Throws std::runtime_error when the scratch file cannot be read back.
    void for_each(const std::function<void(const flow&)>& visit) const;
    std::uint64_t flows() const { return next_id_ - 1; }
    std::size_t live() const { return live_; }

  private:
    struct fragment_key {
        std::uint32_t src, dst, ident, tunnel;
        std::uint8_t protocol;
        bool operator==(const fragment_key&) const = default;
    };
    struct fragment_hash {
        std::size_t operator()(const fragment_key& k) const;
    };
    struct fragment_entry {
        std::uint32_t index;
        std::uint64_t id;
        std::int64_t timestamp;
    };

    std::uint32_t find_or_place(std::uint32_t src, std::uint32_t dst, std::uint16_t sp,
                                std::uint16_t dp, std::uint8_t protocol, bool ports_are_endpoints,
                                std::uint32_t tunnel, bool& found);
    std::uint32_t allocate();
    void start(flow& f, std::uint32_t src, std::uint32_t dst, std::uint16_t sp, std::uint16_t dp,
               std::uint8_t protocol, std::uint32_t tunnel);
    void spill(const flow& f);
    void grow_index();
    void rebuild_index(std::size_t capacity);
    // Writes out the flows that no later packet can join, and frees their places.
    void sweep();

    timeouts timeouts_;
    std::vector<flow> pool_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> index_;  // pool index plus one; 0 is empty
    std::size_t live_ = 0;
    std::uint64_t next_id_ = 1;
    std::int64_t latest_ = INT64_MIN;
    std::int64_t next_sweep_ = INT64_MIN;
    std::unordered_map<fragment_key, fragment_entry, fragment_hash> fragments_;

    std::FILE* scratch_ = nullptr;
    std::uint64_t spilled_ = 0;
    bool finished_ = false;
};

#endif  // PCAPSTATS_FLOW_TABLE_H
