// The capture's own record for the wire-true tables: the file it came from, what its
// records were, and the run that read it.
#ifndef PCAPSTATS_CAPTURE_INFO_H
#define PCAPSTATS_CAPTURE_INFO_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "decode/packet_view.h"

struct capture_info {
    std::string file_name;
    std::optional<std::uint64_t> file_bytes;
    std::optional<std::string> sha256;  // of the file as read
    // The two above, when their digest is still being made as the export begins: called
    // once, by the writer of this record, which the export writes last, so that the other
    // tables go in while the digest ends. Fills them in, or throws.
    std::function<void(capture_info&)> identify_file;
    std::string format;      // pcap, pcap-ns or pcapng
    std::string link_types;  // of each interface, comma-separated
    std::string snap_lengths;

    std::uint64_t records = 0, cut = 0, out_of_order = 0;
    // By cause, from the pass's one count (the processor fills them in at the end).
    std::uint64_t undecoded = 0, no_ip = 0, vlan_tagged = 0;
    std::optional<std::int64_t> first_timestamp, last_timestamp;  // microseconds, UTC

    std::int64_t bin_width = 0, flow_idle = 0, flow_active = 0;  // microseconds
    std::string options;                                         // the command line
    std::string time_zone;  // that of the local-time texts of the other tables
    std::string version;
    std::string run_started;  // ISO 8601 UTC
    double run_seconds = 0;
    std::vector<std::string> warnings;
    // Records whose timestamp the file cannot mean (capture_record::timestamp_valid).
    std::uint64_t bad_timestamps = 0;
    // What the run selected: the filter expression (empty: none) and the time range's
    // bounds (microseconds), and how many records each left out.
    std::string filter;
    std::optional<std::int64_t> range_from, range_to;
    std::uint64_t filtered_out = 0, out_of_range = 0;
    // Whether IP inside tunnels was read (--tunnels), and without it, how many records
    // carry IP inside an encapsulation.
    bool tunnels = false;
    std::uint64_t tunnelled = 0;
    // A labelled run: the labels file as given, and the SHA-256 of its bytes.
    std::optional<std::string> labels_file, labels_sha256;

    // Counts one record.
    void count(const packet_view& view) {
        const std::int64_t ts = view.timestamp.count();
        if (records > 0 && ts < previous_) ++out_of_order;
        previous_ = ts;
        ++records;
        if (view.cut) ++cut;
        first_timestamp = first_timestamp ? std::min(*first_timestamp, ts) : ts;
        last_timestamp = last_timestamp ? std::max(*last_timestamp, ts) : ts;
    }

  private:
    std::int64_t previous_ = 0;
};

// "2024-03-01T12:00:00.000359Z": microseconds since the epoch in ISO 8601, UTC. Outside
// the years 0 to 9999 the text is the number of microseconds.
std::string iso8601_utc(std::int64_t micros);

// The zone local-time texts are written in at `micros`: the TZ setting when there is one,
// the zone's abbreviation and its offset from UTC ("Europe/Berlin: CET (UTC+01:00)").
std::string local_time_zone(std::int64_t micros);

// Link types by name ("EN10MB,LINUX_SLL2") from DLT values, numbers where libpcap has no
// name.
std::string link_type_names(const std::vector<int>& dlts);

#endif  // PCAPSTATS_CAPTURE_INFO_H
