// The wire-true tables' consumer of the pass: every record's view goes to the hosts, the
// flows, the time bins and the capture's record, in bytes on the wire.
#ifndef PCAPSTATS_WIRE_STATISTICS_H
#define PCAPSTATS_WIRE_STATISTICS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/packet_view.h"
#include "decode/tunnels.h"
#include "store/capture_info.h"
#include "store/flow_table.h"
#include "store/host_table.h"
#include "store/label_statistics.h"
#include "store/time_bins.h"

struct wire_settings {
    std::int64_t bin_width = 1;  // microseconds
    flow_table::timeouts timeouts;
    bool checksums = false;  // whether TCP checksums are checked (--tests)
};

// The tunnels the flows were read inside: the encapsulations crossed and the outermost
// one's two endpoints, in either direction, by a dense id from 1 (0: no tunnel).
class tunnel_table {
  public:
    std::uint32_t id_of(const tunnel_path& path);
    // "gre", "mpls,gre", ... of a tunnel id other than 0.
    const std::string& kinds(std::uint32_t id) const { return kinds_[id - 1]; }

  private:
    std::map<std::string, std::uint32_t> ids_;  // by the kinds and the endpoints' bytes
    std::vector<std::string> kinds_;
};

class wire_statistics {
  public:
    explicit wire_statistics(const wire_settings& settings);

    // One record's view; `tunnel` when the view is of the IP packet inside its tunnels; with
    // labels, of label `label` (an id of labels->names()).
    void add(const packet_view& view, const tunnel_path* tunnel = nullptr,
             label_statistics::label_id label = 0);
    // Ends the flows and settles the bins once the capture is read; frees what only the
    // pass needed.
    void finish();

    host_table hosts;
    flow_table flows;
    time_bins bins;
    capture_info info;
    tunnel_table tunnels;
    // The figures of each label, in a labelled run only.
    std::unique_ptr<label_statistics> labels;
};

#endif  // PCAPSTATS_WIRE_STATISTICS_H
