// Stage 4, the pass (src/pass, above the store): every record of a capture, in file order,
// into the store, with the interval schedule and the dissect step of every per-packet rule.
//
// The processor that binds one capture to one statistics store: the statistics pass and
// the dissection of each packet.
#ifndef PCAPSTATS_PCAP_PROCESSOR_H
#define PCAPSTATS_PCAP_PROCESSOR_H

#include <tins/tins.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/run_mode.h"
#include "decode/packet_view.h"
#include "decode/tunnels.h"
#include "pass/dissect.h"
#include "read/capture_reader.h"
#include "store/record_labels.h"
#include "store/statistics.h"
#include "store/wire_statistics.h"

// Refuses, with a capture_error naming the file and its link type, a capture whose link type
// is not decoded.
void require_supported_link_type(const capture_reader& reader);

// Binds one capture file to one statistics store.
class pcap_processor {
  public:
    // Tests (conformance checks and entropies) are on only when `tests` is exactly "True".
    pcap_processor(std::string path, std::string tests);

    static bool file_exists(const std::string& filePath);

    // One record into the store, as the pass takes it: its view filled by view_record, then
    // dissected. A record whose outermost header cannot be parsed counts with its size
    // only, and in undecodedPackets.
    void process_record(const capture_record& record);

    // One packet into the store through its libtins chain.
    void process_packets(const Tins::Packet& pkt);
    // The same for a decoded chain whose size and timestamp the caller knows.
    // `network_bytes` is how many bytes were captured from the IP header on: the TCP segment
    // of an IPv4 datagram longer than that is not checksum-checked.
    void process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                         std::chrono::microseconds timestamp,
                         std::uint32_t network_bytes = UINT32_MAX);
    // The view of the last record process_record took.
    const packet_view& lastView() const { return view; }

    // Timestamp of packet `after_packet_number` (from 1, counting the records the selection
    // keeps) in microseconds plus one, or -1 when there is no such packet or no such file.
    long double get_timestamp_mu_sec(int after_packet_number);

    // Merges the capture at `pcap_path` into this one by timestamp; returns the path of
    // the new file written next to this capture. Defined by the merge (src/merge), which it
    // runs.
    std::string merge_pcaps(std::string pcap_path);

    // The statistics pass over the capture. In the fixed driver's mode it prints the
    // fixed driver's lines on standard output ("Loading pcap...", the overview's time, the
    // empty capture's line); otherwise it prints nothing there and warns of an empty capture
    // on standard error.
    void collect_statistics();

    // Writes the store and the wire-true tables to the database; false when some table could
    // not be written (a line names each). Defined by the export (src/export), which it runs.
    bool write_to_database(std::string database_path);

    statistics stats;
    std::string filePath;
    // Where the records are read from when not filePath itself: the spool of a capture that
    // cannot be read twice as it is (standard input, a pipe, a compressed file). Messages
    // still name filePath.
    std::string readPath;
    // Why the spooled bytes end before the capture does (a damaged compressed stream): the
    // pass then ends with the early-end warning, giving this reason.
    std::string inputEndedEarly;

    // Options of the command line.
    run_mode mode = run_mode::fixed_driver;
    bool seeThroughVlan = false;
    // The innermost IP packet inside tunnels is the network layer (--tunnels); tags are
    // seen through inside them.
    bool seeThroughTunnels = false;
    // The records the pass and the timestamp lookup read (--filter, --from, --to); none: all.
    std::shared_ptr<const record_selection> selection;
    // The wire-true tables (flows, time_bins, hosts, capture_info): written unless
    // switched off. A bin width of 0 takes the default for the capture's span.
    bool wireTables = true;
    std::int64_t binWidth = 0;
    flow_table::timeouts flowTimeouts;
    // A labelled run (--labels): the labels file, read, and its path as given. Each record's
    // label goes into the wire-true tables and their figures by label.
    std::shared_ptr<record_labels> labels;
    std::string labelsFile;
    // What the capture_info table tells of the run.
    std::string commandLine;
    std::string version;
    std::chrono::system_clock::time_point runStarted = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point runBegan = std::chrono::steady_clock::now();
    // The second consumer of the pass's views, made by the pass: the wire-true tables.
    std::unique_ptr<wire_statistics> wire;
    // The warning lines of the last pass, as printed.
    std::vector<std::string> warnings;
    // Called during the main walk with packets done and the total, when set.
    std::function<void(std::uint64_t, std::uint64_t)> progress;

    // Outcome of the last pass, for warnings and tests.
    std::uint64_t undecodedPackets = 0;
    // Without --tunnels: the records carrying IP inside an encapsulation, and the kinds met
    // (a bit per tunnel_kind).
    std::uint64_t tunnelledPackets = 0;
    std::uint32_t tunnelKindsMet = 0;
    // The records of the last pass whose IP layer was not counted, by cause.
    struct no_ip_counts {
        std::uint64_t undecoded = 0;    // the outermost header could not be parsed
        std::uint64_t vlan_tagged = 0;  // IP behind 802.1Q/802.1ad tags, without --vlan
        std::uint64_t no_ip_layer = 0;  // decoded, but no IP layer that counts
        std::uint64_t link_type = 0;    // of a link type that carries no IP that is read
        void count(packet_view::no_ip_cause cause);
    };
    no_ip_counts noIpFrames;
    // Time spent closing intervals, which the benchmark sets against the whole pass.
    std::chrono::steady_clock::duration intervalCloseTime{0};
    bool endedEarly = false;
    std::string endedEarlyReason;

  private:
    // Tells on standard error when a walk ended on a read error rather than at the end.
    void warn_if_ended_early(const capture_reader& sniffer);
    // The file the readers open.
    const std::string& source() const { return readPath.empty() ? filePath : readPath; }
    // Warns of the link types the filter does not compile for.
    void warn_of_selection();
    // Prints a warning line on standard error and keeps it for capture_info.
    void warn(const std::string& line);

    // The walks of the pass. The overview walk: what it saw of the capture.
    struct overview_result {
        std::chrono::microseconds first{0};                // the first record's timestamp
        std::chrono::microseconds last_kept{0};            // of the last record it kept, 0 for none
        std::uint64_t records = 0;                         // every record it read
        std::int64_t earliest = 0, latest = 0;             // over every record it read
        std::uint64_t out_of_range = 0, filtered_out = 0;  // the records the selection left out
    };
    overview_result overview_walk(capture_reader& snifferOverview);
    // The wire-true tables' consumer, its bins over the span the overview saw.
    void start_wire_tables(const overview_result& overview);
    // From the current record of `sniffer` on, as many records as the overview read, with
    // the intervals closed on the way; returns how many it took.
    std::uint64_t main_walk(capture_reader& sniffer, const overview_result& overview);
    // The closing of a walked capture: the last interval state and the warnings; `ended` is
    // the walk that knows how the capture ended.
    void close_pass(const capture_reader& ended);
    // Fills in the capture's record; its file's size and digest when the record is written.
    void describe_capture(capture_reader& sniffer, const overview_result& overview,
                          std::shared_ptr<file_digest> digest);
    // Ends the wire-true tables and fills in the capture's record.
    void finish_wire_tables(capture_reader& sniffer, const overview_result& overview,
                            std::shared_ptr<file_digest> digest);

    packet_view view;
    tunnel_path tunnel;  // the last record's encapsulations
    dissector dissection;
    std::uint64_t recordNumber = 0;  // of the last record process_record took, from 1
};

#endif  // PCAPSTATS_PCAP_PROCESSOR_H
