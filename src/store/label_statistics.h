// The wire-true figures of each label of a labelled run (--labels): packets, bytes, flows and
// hosts of each label over the capture, and per time bin.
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
};

#endif  // PCAPSTATS_LABEL_STATISTICS_H
