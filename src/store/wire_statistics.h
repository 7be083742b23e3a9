// The wire-true tables' consumer of the pass: every record's view goes to the hosts, the
// flows, the time bins and the capture's record, in bytes on the wire.
#ifndef PCAPSTATS_WIRE_STATISTICS_H
#define PCAPSTATS_WIRE_STATISTICS_H

#include <cstdint>
#include <memory>

#include "decode/packet_view.h"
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

class wire_statistics {
  public:
    explicit wire_statistics(const wire_settings& settings);

    // One record; with labels, of label `label` (an id of labels->names()).
    void add(const packet_view& view, label_statistics::label_id label = 0);
    // Ends the flows and settles the bins once the capture is read; frees what only the
    // pass needed.
    void finish();

    host_table hosts;
    flow_table flows;
    time_bins bins;
    capture_info info;
    // The figures of each label, in a labelled run only.
    std::unique_ptr<label_statistics> labels;
};

#endif  // PCAPSTATS_WIRE_STATISTICS_H
