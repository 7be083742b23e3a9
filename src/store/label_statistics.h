// The wire-true figures of each label of a labelled run (--labels): packets, bytes, flows and
// hosts of each label over the capture, per time bin, and the mixes of values its packets
// carry (TTL, ToS, MSS, SYN window, destination port, protocol, size, packets per sender),
// from which a report sets each label apart from the others.
#ifndef PCAPSTATS_LABEL_STATISTICS_H
#define PCAPSTATS_LABEL_STATISTICS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/packet_view.h"

class label_statistics {
  public:
    using label_id = std::uint16_t;

    struct totals {
        std::uint64_t packets = 0, bytes = 0, flows = 0, hosts = 0;
        std::optional<std::int64_t> first, last;  // microseconds since the epoch
    };
    struct bin {
        std::uint64_t packets = 0, bytes = 0, flows_started = 0, syn = 0;
    };
    // The value mixes, each counting the IP packets of the label that carry the value: the
    // TTL or hop limit; the ToS byte (IPv4); the MSS option and the window of SYN segments
    // (TCP segments decoded, as the eleven tables count them); the destination port (TCP
    // and UDP); the protocol number; the size on the wire. And "sent": for each number of
    // packets a host sent with the label, how many hosts sent that many.
    enum class dimension : std::uint8_t { ttl, tos, mss, win, dst_port, protocol, size, sent };
    static constexpr dimension kDimensions[] = {
        dimension::ttl,      dimension::tos,      dimension::mss,  dimension::win,
        dimension::dst_port, dimension::protocol, dimension::size, dimension::sent};
    // "ttl", "tos", "mss", "win", "dstPort", "protocol", "size", "sent".
    static const char* dimension_name(dimension d);

    // `names` by label id; bins of `bin_width` microseconds, aligned as the time bins.
    label_statistics(std::vector<std::string> names, std::int64_t bin_width);

    // One record of label `label`. With an IP layer, `src` and `dst` are its host ids, and
    // `flow_started` tells whether it began a flow.
    void add(const packet_view& view, label_id label);
    void add(const packet_view& view, label_id label, std::uint32_t src, std::uint32_t dst,
             bool flow_started);
    // Counts the hosts; frees what only the pass needs.
    void finish();

    const std::vector<std::string>& names() const { return names_; }
    const std::string& name(label_id id) const { return names_[id]; }
    const totals& of(label_id id) const { return totals_[id]; }
    // The bins that hold records of a label, in time order, with their start; within a bin,
    // by label id. Only labels with records in the bin.
    void for_each_bin(
        const std::function<void(std::int64_t start, label_id, const bin&)>& visit) const;
    std::size_t bin_rows() const;
    // The values of dimension `d` of a label with their counts, in value order, after
    // finish(); only values counted.
    void for_each_value(
        label_id label, dimension d,
        const std::function<void(std::uint64_t value, std::uint64_t count)>& visit) const;
    std::size_t value_rows() const;

  private:
    bin& at(std::int64_t timestamp, label_id label);
    void record(const packet_view& view, label_id label);

    std::vector<std::string> names_;
    std::int64_t width_;
    std::vector<totals> totals_;
    // Per label, a bit per host id: the hosts its packets carry.
    std::vector<std::vector<bool>> hosts_;
    // Per bin index, the counts of each label.
    std::unordered_map<std::int64_t, std::vector<bin>> bins_;
    std::int64_t cached_index_ = 0;
    std::vector<bin>* cached_ = nullptr;

    // The value mixes of one label: arrays for the small domains, maps for the rest.
    struct values {
        std::vector<std::uint64_t> ttl = std::vector<std::uint64_t>(256);
        std::vector<std::uint64_t> tos = std::vector<std::uint64_t>(256);
        std::vector<std::uint64_t> protocol = std::vector<std::uint64_t>(256);
        std::vector<std::uint64_t> size = std::vector<std::uint64_t>(kSmallSizes);
        // 65536 once a port is counted; counts past 32 bits go on in dst_port_more.
        std::vector<std::uint32_t> dst_port;
        std::unordered_map<std::uint64_t, std::uint64_t> large_size, mss, win, dst_port_more;
        std::vector<std::uint32_t> sent;  // by host id, during the pass
        std::unordered_map<std::uint64_t, std::uint64_t>
            senders;  // after it: hosts by packets sent
    };
    static constexpr std::size_t kSmallSizes = 2048;
    void count_values(const packet_view& view, label_id label, std::uint32_t src);
    std::vector<values> values_;
};

#endif  // PCAPSTATS_LABEL_STATISTICS_H
