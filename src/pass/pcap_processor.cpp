/*
 * Runs the statistics pass over one capture with two readers on the same source. The overview walk
 * goes first and yields the record count, the time span and the interval length; the main walk
 * then sends each record through view_record, the dissector and, when present, the wire tables,
 * closing intervals on the way. Warnings gather during the pass and are copied into the capture's
 * record at its end, so that record is filled in last. Counters and the current view are members
 * shared by these steps, and collect_statistics resets the counters at its start.
 */
#include "pass/pcap_processor.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <optional>

#include "common/saturating.h"
#include "common/terminal_text.h"
#include "common/utilities.h"
#include "decode/chain_view.h"
#include "decode/link_layer.h"
#include "decode/record_view.h"
#include "decode/tunnels.h"

// The comparison is exact: "true" or "1" leaves the tests off. The checksum settings of the record
// view and of the wire tables follow the same flag.
pcap_processor::pcap_processor(std::string path, std::string tests) : filePath(std::move(path)) {
    stats.setDoTests(tests == "True");
}

// True for whatever stat can reach, a directory or a pipe included; false also when the path
// cannot be searched.
bool pcap_processor::file_exists(const std::string& filePath) {
    struct stat st {};
    return ::stat(filePath.c_str(), &st) == 0;
}

// Settings are rebuilt for each record from the public option fields. `view` and `tunnel` are
// members overwritten by each call, so what lastView() refers to changes with the next record.
void pcap_processor::process_record(const capture_record& record) {
    view_settings settings;
    settings.see_through_vlan = seeThroughVlan;
    settings.checksums = stats.getDoTests();
    settings.mode = mode;
    settings.see_through_tunnels = seeThroughTunnels;
    const bool decoded = view_record(record, settings, view, &tunnel);
    // Counted only when tunnels are not seen through, as close_pass warns of them. Each kind sets
    // the bit of its enum value: kinds 0 and 2 leave the mask at 5, and a kind met again changes
    // nothing.
    if (tunnel.depth > 0 && !seeThroughTunnels) {
        ++tunnelledPackets;
        for (std::uint8_t k = 0; k < tunnel.depth; ++k) {
            tunnelKindsMet |= 1u << static_cast<unsigned>(tunnel.kinds[k]);
        }
    }
    noIpFrames.count(view.cause);
    dissection.dissect(view, stats);
    // Raised before the label lookup, so that labels->label gets this record's own number, counted
    // from 1.
    ++recordNumber;
    // `wire` is null when the wire tables are off or no pass has made them. The tunnel path is
    // handed on only when tunnels are seen through and the record has one; a run without labels
    // passes kUnlabelledId.
    if (wire) {
        wire->add(view, seeThroughTunnels && tunnel.depth > 0 ? &tunnel : nullptr,
                  labels ? labels->label(recordNumber, view) : record_labels::kUnlabelledId);
    }
    if (!decoded) {
        ++undecodedPackets;
    }
}

// Only `none` adds nothing. There is no default case, so a new cause needs its own case here or it
// goes uncounted.
void pcap_processor::no_ip_counts::count(packet_view::no_ip_cause cause) {
    switch (cause) {
        case packet_view::no_ip_cause::none:
            break;
        case packet_view::no_ip_cause::undecoded:
            ++undecoded;
            break;
        case packet_view::no_ip_cause::vlan_tagged:
            ++vlan_tagged;
            break;
        case packet_view::no_ip_cause::no_ip_layer:
            ++no_ip_layer;
            break;
        case packet_view::no_ip_cause::link_type:
            ++link_type;
            break;
    }
}

// The packet must hold a PDU, as it is dereferenced at once. The PDU's own size stands for the
// packet size.
void pcap_processor::process_packets(const Tins::Packet& pkt) {
    const Tins::PDU* pdu = pkt.pdu();
    process_packets(*pdu, pdu->size(), to_microseconds(pkt.timestamp()));
}

void pcap_processor::process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp,
                                     std::uint32_t network_bytes) {
    // A local view, so lastView() still gives the last record of process_record. This path leaves
    // the record number, the no-IP counts and the wire tables alone; only the store changes.
    packet_view chain;
    chain.timestamp = timestamp;
    chain.captured_length = sizeCurrentPacket;
    chain.wire_length = sizeCurrentPacket;
    view_chain(pdu_l2, sizeCurrentPacket, network_bytes, nullptr, stats.getDoTests(), mode, chain);
    dissection.dissect(chain, stats);
}

long double pcap_processor::get_timestamp_mu_sec(int after_packet_number) {
    if (!file_exists(source())) {
        return -1;
    }
    // Opens a reader of its own, so a lookup does not move the readers of a pass. The selection is
    // set before the first next(), which makes `number` count kept records only: 3 means the third
    // one kept.
    capture_reader reader(source(), capture_reader::read_path::direct_when_simple, filePath);
    reader.select(selection.get());
    for (int number = 1; reader.next(); ++number) {
        if (number == after_packet_number) {
            // One microsecond past the packet: a timestamp of 1000000 gives 1000001. A number
            // below 1 matches no record, so the loop runs to the end and -1 is returned.
            return static_cast<long double>(reader.current().timestamp.count() + 1);
        }
    }
    return -1;
}

void require_supported_link_type(const capture_reader& reader) {
    if (!supported_link_type(reader.link_type())) {
        throw capture_error(reader.path() + ": link type " +
                            describe_link_type(reader.link_type()) + " is not supported");
    }
}

void pcap_processor::warn_if_ended_early(const capture_reader& sniffer) {
    // Either sign is enough: the reader met an error, or the spooled input was already known to be
    // short although the reader saw a regular end.
    if (!sniffer.ended_with_error() && inputEndedEarly.empty()) {
        return;
    }
    endedEarly = true;
    // A damaged compressed stream is why its capture's last record is cut short.
    endedEarlyReason = inputEndedEarly.empty() ? sniffer.error_text() : inputEndedEarly;
    warn(filePath + ": capture ends early after record " + std::to_string(sniffer.records_seen()) +
         " (" + endedEarlyReason + "); the statistics cover the records read");
}
// Standard error gets the line through terminal_text::escaped, while the kept copy has the text as
// given.
void pcap_processor::warn(const std::string& line) {
    std::cerr << "pcapstats: warning: " << terminal_text::escaped(line) << std::endl;
    warnings.push_back("warning: " + line);
}

// Needs `wire` to exist, and every warning to have been given, since the list is copied here.
void pcap_processor::describe_capture(capture_reader& sniffer, const overview_result& overview,
                                      std::shared_ptr<file_digest> digest) {
    capture_info& info = wire->info;
    info.bad_timestamps = sniffer.bad_timestamps();
    info.tunnels = seeThroughTunnels;
    info.tunnelled = tunnelledPackets;
    if (selection) {
        info.filter = selection->filter();
        info.range_from = selection->from();
        info.range_to = selection->to();
    }
    // The overview walk read the capture to its end; the main walk stops at its last record.
    info.filtered_out = overview.filtered_out;
    info.out_of_range = overview.out_of_range;
    info.file_name = filePath;
    // The pass counts each record's cause once, for its warnings and for this record.
    info.undecoded = noIpFrames.undecoded;
    info.vlan_tagged = noIpFrames.vlan_tagged;
    info.no_ip = noIpFrames.no_ip_layer + noIpFrames.link_type;
    // The digest is finished only when this function is called, not here. It holds its own copy of
    // the path and shares the digest, so it does not refer back to the processor. A runtime_error
    // is rethrown as a capture_error naming the capture, and an empty hash leaves the record's
    // size and hash untouched.
    info.identify_file = [digest = std::move(digest), path = filePath](capture_info& record) {
        file_digest::result done;
        try {
            done = digest->finish();
        } catch (const std::runtime_error& e) {
            throw capture_error(path + ": " + e.what());
        }
        if (done.sha256.empty()) return;
        record.file_bytes = done.bytes;
        record.sha256 = done.sha256;
    };
    info.format = sniffer.format();
    std::vector<int> dlts;
    info.snap_lengths.clear();
    // One entry per interface, in the reader's order and with repeats kept: two interfaces of
    // 65535 and 262144 give "65535,262144".
    for (const capture_reader::interface_info& i : sniffer.interfaces()) {
        dlts.push_back(i.link_type);
        if (!info.snap_lengths.empty()) info.snap_lengths += ',';
        info.snap_lengths += std::to_string(i.snaplen);
    }
    info.link_types = link_type_names(dlts);
    info.options = commandLine;
    info.version = version;
    info.time_zone = local_time_zone(info.first_timestamp.value_or(0));
    const auto started =
        std::chrono::duration_cast<std::chrono::microseconds>(runStarted.time_since_epoch());
    info.run_started = iso8601_utc(started.count());
    info.warnings = warnings;
    if (labels) {
        info.labels_file = labelsFile;
        info.labels_sha256 = labels->sha256();
    }
}

void pcap_processor::collect_statistics() {
    if (!file_exists(source())) {
        return;
    }
    // The outcome fields are public and outlive a pass, so they are cleared before the readers
    // open; otherwise a second call would add to the counts of the first.
    undecodedPackets = 0;
    tunnelledPackets = 0;
    tunnelKindsMet = 0;
    noIpFrames = no_ip_counts{};
    intervalCloseTime = std::chrono::nanoseconds(0);
    endedEarly = false;
    endedEarlyReason.clear();
    warnings.clear();
    wire.reset();
    recordNumber = 0;

    const bool driver_lines = mode == run_mode::fixed_driver;
    if (driver_lines) {
        std::cout << "Loading pcap..." << std::endl;
    }
    capture_reader sniffer(source(), capture_reader::read_path::direct_when_simple, filePath);
    capture_reader snifferOverview(source(), capture_reader::read_path::direct_when_simple,
                                   filePath);
    require_supported_link_type(sniffer);
    // Both readers get the same selection before their first record. The main walk counts up to
    // the overview's total, which only fits if both keep the same records.
    sniffer.select(selection.get());
    snifferOverview.select(selection.get());
    // Hashed from now on, beside both walks and the export of the other tables.
    std::shared_ptr<file_digest> digest;
    if (wireTables) {
        digest = sniffer.digest_file();
    }

    const bool has_packets = sniffer.next();
    // Must come before overview_walk, which takes the first timestamp from the store. An empty
    // capture gets the default timestamp.
    stats.setTimestampFirstPacket(has_packets ? Tins::Timestamp(sniffer.current().timestamp)
                                              : Tins::Timestamp());
    const overview_result overview = overview_walk(snifferOverview);
    if (wireTables) {
        // Done before the test for an empty capture, so that one gets its wire tables and capture
        // record too.
        start_wire_tables(overview);
    }
    if (!has_packets) {
        if (driver_lines) {
            std::cout << "ERROR: PCAP file is empty!"
                      << "\n";
        } else {
            warn(filePath + ": the capture holds no packets");
        }
        warn_if_ended_early(sniffer);
        warn_of_selection();
        finish_wire_tables(sniffer, overview, digest);
        return;
    }
    // `sniffer` already stands on its first record. When the main walk reaches the overview's
    // count it does not call next() again, so it may not have met a read error that the overview
    // did.
    const std::uint64_t done = main_walk(sniffer, overview);
    // Where the pass stopped at the overview's end, that walk knows how the capture ended.
    close_pass(done == overview.records ? snifferOverview : sniffer);
    finish_wire_tables(sniffer, overview, digest);
}

pcap_processor::overview_result pcap_processor::overview_walk(capture_reader& snifferOverview) {
    overview_result overview;
    overview.first = to_microseconds(stats.getTimestampFirstPacket());
    // The overview walk keeps packets 1, 2, 12, 22, ...; its duration sets the interval length.
    const auto t1 = std::chrono::steady_clock::now();
    for (auto it = snifferOverview.begin(); it != snifferOverview.end();) {
        // Overwritten at each step, so the last kept packet remains. With 15 records that is
        // packet 12, whose time sets the interval length, while `earliest` and `latest` span all
        // 15.
        overview.last_kept = *it;
        snifferIteratorIncrement(it);
    }
    const auto t2 = std::chrono::steady_clock::now();
    overview.records = snifferOverview.records_read();
    const auto overview_us = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1);
    if (mode == run_mode::fixed_driver) {
        std::cout << "empty loop: " << static_cast<double>(overview_us.count()) * 1e-6 << " sec"
                  << std::endl;
    }
    // The walk has read every record, though it kept only some: the span of all of them
    // sets the width of the time bins.
    overview.earliest = snifferOverview.earliest_timestamp().count();
    overview.latest = snifferOverview.latest_timestamp().count();
    overview.out_of_range = snifferOverview.out_of_range();
    overview.filtered_out = snifferOverview.filtered_out();
    return overview;
}

void pcap_processor::start_wire_tables(const overview_result& overview) {
    const std::int64_t earliest = overview.earliest;
    const std::int64_t latest = overview.latest;
    wire_settings settings;
    settings.timeouts = flowTimeouts;
    settings.checksums = stats.getDoTests();
    settings.bin_width = binWidth > 0 ? binWidth : time_bins::default_width(earliest, latest);
    if (binWidth > 0) {
        // Only a width the user gave is checked; exactly kMaxBins bins still pass. The message
        // offers a width computed for that limit, and the throw comes before `wire` is made.
        const std::uint64_t bins = time_bins::bin_count(earliest, latest, binWidth);
        if (bins > time_bins::kMaxBins) {
            throw bin_width_error("--bin " + time_bins::width_text(binWidth) + " makes " +
                                  std::to_string(bins) + " bins over the capture, more than " +
                                  std::to_string(time_bins::kMaxBins) + "; --bin " +
                                  time_bins::width_text(time_bins::default_width(
                                      earliest, latest, time_bins::kMaxBins)) +
                                  " fits");
        }
    }
    wire = std::make_unique<wire_statistics>(settings);
    if (labels) {
        // Resolved against the first record's timestamp in file order, which need not be the
        // earliest one. The label figures share the bin width of the wire tables.
        labels->resolve(overview.first.count(), latest);
        wire->labels = std::make_unique<label_statistics>(labels->names(), settings.bin_width);
    }
}

// Expects next() to have succeeded once already, because the loop takes the current record before
// it asks for another.
std::uint64_t pcap_processor::main_walk(capture_reader& sniffer, const overview_result& overview) {
    const int timeIntervalsNum = 100;
    const std::chrono::microseconds firstTimestamp = overview.first;
    std::chrono::microseconds intervalStartTimestamp = firstTimestamp;
    // Negative when the last kept packet is stamped before the first; the interval length then
    // becomes 0, just as for no span.
    const std::int64_t captureDuration =
        saturating_sub(overview.last_kept.count(), firstTimestamp.count());
    // A capture whose overview spans no time still has packets: they are all counted, with
    // no interval closed, as for any overview shorter than 100 microseconds.
    const std::int64_t timeInterval = captureDuration > 0 ? captureDuration / timeIntervalsNum : 0;
    std::int64_t barrier = timeInterval;

    Tins::Timestamp lastProcessedPacket;
    std::uint64_t done = 0;
    do {
        const capture_record& record = sniffer.current();
        const std::chrono::microseconds lastPktTimestamp = record.timestamp;
        const std::int64_t currentCaptureDuration =
            saturating_sub(lastPktTimestamp.count(), firstTimestamp.count());
        // Tested before the packet is processed, so the packet that crosses the barrier falls into
        // the next interval. At most one interval closes per packet: with a length of 10, a packet
        // at 35 moves the barrier from 10 to 20, and the next one at 36 closes again and moves it
        // to 30.
        if (currentCaptureDuration > barrier && barrier > 0) {
            const auto closeStart = std::chrono::steady_clock::now();
            stats.addIntervalStat(timeInterval, intervalStartTimestamp, lastPktTimestamp);
            // Every later close starts at a packet past this barrier.
            stats.forgetTimestampsBefore(std::chrono::microseconds(
                saturating_add(firstTimestamp.count(), saturating_add(barrier, 1))));
            intervalCloseTime += std::chrono::steady_clock::now() - closeStart;
            barrier = saturating_add(barrier, timeInterval);
            intervalStartTimestamp = lastPktTimestamp;
        }
        // Its number in the file, those a selection left out counted too.
        recordNumber = sniffer.records_read() + sniffer.out_of_range() + sniffer.filtered_out() - 1;
        process_record(record);
        lastProcessedPacket = Tins::Timestamp(lastPktTimestamp);
        ++done;
        if (progress) {
            progress(done, overview.records);
        }
        // A capture still being written has more records now than the overview saw; they
        // would fall past the intervals its duration set.
    } while (done < overview.records && sniffer.next());
    // The last packet in file order, which in an unsorted capture need not carry the latest time.
    stats.setTimestampLastPacket(lastProcessedPacket);
    return done;
}

void pcap_processor::close_pass(const capture_reader& ended) {
    warn_if_ended_early(ended);
    stats.endIntervals();
    if (undecodedPackets > 0) {
        warn(filePath + ": " + std::to_string(undecodedPackets) +
             " packet(s) could not be decoded; they count with their size only");
    }
    if (noIpFrames.vlan_tagged > 0) {
        warn(filePath + ": " + std::to_string(noIpFrames.vlan_tagged) +
             " frame(s) carry IP behind VLAN tags; their IP layer counts only with --vlan");
    }
    if (tunnelledPackets > 0) {
        std::string kinds;
        // Reads back the bits process_record set, so each kind is named once, in enum order,
        // however many records carried it.
        for (int k = 0; k < kTunnelKinds; ++k) {
            if ((tunnelKindsMet & (1u << k)) == 0) continue;
            if (!kinds.empty()) kinds += ", ";
            kinds += tunnel_kind_name(static_cast<tunnel_kind>(k));
        }
        warn(filePath + ": " + std::to_string(tunnelledPackets) + " record(s) carry IP inside " +
             kinds + "; the tables count their outer layers, --tunnels counts the inner IP");
    }
    if (const std::uint64_t bad = ended.bad_timestamps(); bad > 0) {
        warn(filePath + ": " + std::to_string(bad) +
             " record(s) have a timestamp the file cannot mean (a fraction of one second or "
             "more, or a time outside the years 0 to 9999); they count at their seconds plus "
             "fraction, held within those years");
    }
    warn_of_selection();
}

void pcap_processor::warn_of_selection() {
    if (!selection) {
        return;
    }
    for (const auto& [dlt, why] : selection->uncompiled()) {
        warn(filePath + ": --filter does not compile for link type " + describe_link_type(dlt) +
             " (" + why + "); its records are left out");
    }
}

// Also runs for an empty capture. The label check comes first so that its warning still reaches
// the capture's record, and the tables are finished before that record is filled in.
void pcap_processor::finish_wire_tables(capture_reader& sniffer, const overview_result& overview,
                                        std::shared_ptr<file_digest> digest) {
    // A record file made for another capture would label the wrong records. Its records
    // are numbered in file order, those a selection leaves out included.
    const std::uint64_t records = overview.records + overview.out_of_range + overview.filtered_out;
    if (wire && labels && labels->kind() == record_labels::file_kind::records &&
        labels->last_record() != records) {
        warn(labelsFile + " labels records up to " + std::to_string(labels->last_record()) +
             ", but " + filePath + " holds " + std::to_string(records) +
             " records: is it the labels file of this capture?");
    }
    if (wire) {
        wire->finish();
        describe_capture(sniffer, overview, std::move(digest));
    }
}
