// The first byte picks the link type (its top bit: see through VLAN tags and tunnels); the
// rest is the packet as captured. Below 0x60 (without the top bit), one of the six link
// types of the first seeds; from 0x60 on, the link types with a header of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "pass/pcap_processor.h"
#include "store/wire_statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const int kLinkTypes[] = {1, 113, 276, 12, 228, 229};
    static const int kHeaderLinkTypes[] = {0,   8,   9,   50,  104, 105, 107, 108,
                                           119, 127, 163, 192, 226, 239, 258};
    const unsigned pick = data[0] & 0x7Fu;
    const int link_type = pick < 0x60
                              ? kLinkTypes[pick % 6]
                              : kHeaderLinkTypes[(pick - 0x60) % std::size(kHeaderLinkTypes)];
    const bool vlan = (data[0] & 0x80) != 0;
    const std::uint8_t* packet = data + 1;
    const auto length = static_cast<std::uint32_t>(size - 1);

    // One store per input keeps runs independent; tests on exercises every check.
    pcap_processor processor("fuzz", "True");
    const std::chrono::microseconds t0(1700000000000000);
    processor.seeThroughVlan = vlan;
    processor.seeThroughTunnels = vlan;
    // The wire-true tables too, with an idle timeout the third copy's gap exceeds, so that
    // flows end both by time and at the end.
    wire_settings settings;
    settings.bin_width = 1000;
    settings.timeouts.idle = 2'000'000;
    settings.checksums = true;
    processor.wire = std::make_unique<wire_statistics>(settings);
    static const std::int64_t kOffsets[] = {0, 1000, 5'000'000};
    for (int k = 0; k < 3; ++k) {
        capture_record record;
        record.timestamp = t0 + std::chrono::microseconds(kOffsets[k]);
        record.data = packet;
        record.caplen = length;
        record.len = length;
        record.link_type = link_type;
        processor.process_record(record);
        processor.stats.addIntervalStat(500, t0, t0 + std::chrono::microseconds(kOffsets[k] + 500));
    }
    processor.stats.getStatsForIP("10.0.0.1");
    processor.wire->finish();
    // Every IP packet is one flow's and one host's: the two tables must agree.
    std::uint64_t in_flows = 0, sent = 0;
    processor.wire->flows.for_each(
        [&in_flows](const flow_table::flow& f) { in_flows += f.pkts[0] + f.pkts[1]; });
    for (const host_table::host& h : processor.wire->hosts.hosts()) sent += h.pkts_sent;
    if (in_flows != sent) __builtin_trap();
    return 0;
}
