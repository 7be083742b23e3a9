// The hosts of the wire-true tables: every IPv4 and IPv6 address the capture's IP packets
// carry, numbered from 0 as first met, with what it sent and received in bytes on the wire.
#ifndef PCAPSTATS_HOST_TABLE_H
#define PCAPSTATS_HOST_TABLE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/packet_view.h"
#include "store/flow_table.h"

class host_table {
  public:
    using id = std::uint32_t;

    struct host {
        std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
        bool ipv6 = false;
        std::uint64_t pkts_sent = 0, pkts_received = 0;
        std::uint64_t bytes_sent = 0, bytes_received = 0;
        std::int64_t first_seen = 0, last_seen = 0;  // microseconds since the epoch
        std::uint32_t flows_initiated = 0, flows_accepted = 0;
    };
    // Known once the pass is over (count_peers_and_ports); kept apart so that the pass
    // holds 80 bytes a host.
    struct reach {
        std::uint32_t peers = 0;      // distinct addresses it sent to or received from
        std::uint32_t dst_ports = 0;  // distinct TCP and UDP ports it sent to
    };

    // The id of the view's source and destination addresses, added when new. The view must
    // have a network layer.
    id source(const packet_view& view) { return intern(view.ip_src, view.network); }
    id destination(const packet_view& view) { return intern(view.ip_dst, view.network); }

    // One IP packet from `src` to `dst`, of `bytes` on the wire at `timestamp`. Returns
    // whether it is the first packet `src` sent and the first `dst` received.
    struct firsts {
        bool first_sent, first_received;
    };
    firsts count(id src, id dst, std::uint32_t bytes, std::int64_t timestamp);

    // A flow began between the initiator `src` and the responder `dst`.
    void flow_started(id src, id dst) {
        ++hosts_[src].flows_initiated;
        ++hosts_[dst].flows_accepted;
    }
    // The peers and destination ports of every host, from the flows once they are all
    // known: every packet belongs to a flow, whose two ends and ports never change. Done
    // once after the pass rather than at every flow's start, when the sets would take their
    // room beside everything the pass holds.
    void count_peers_and_ports(const flow_table& flows);

    std::size_t size() const { return hosts_.size(); }
    const host& operator[](id i) const { return hosts_[i]; }
    // Nothing before count_peers_and_ports.
    reach reach_of(id i) const { return i < reach_.size() ? reach_[i] : reach{}; }
    const std::vector<host>& hosts() const { return hosts_; }
    // The address as text, as inet_ntop writes it.
    std::string text(id i) const;
    // Frees what only the pass needs (the address index).
    void end_pass();

  private:
    id intern(const std::array<std::uint8_t, 16>& address, packet_view::network_kind kind);
    void grow_index();

    std::vector<host> hosts_;
    std::vector<reach> reach_;
    // Open addressing over host ids plus one (0 is empty), at most half full.
    std::vector<std::uint32_t> index_;
};

#endif  // PCAPSTATS_HOST_TABLE_H
