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
#include "decode/plain_frame.h"

pcap_processor::pcap_processor(std::string path, std::string tests) : filePath(std::move(path)) {
    stats.setDoTests(tests == "True");
}

bool pcap_processor::file_exists(const std::string& filePath) {
    struct stat st {};
    return ::stat(filePath.c_str(), &st) == 0;
}

void pcap_processor::process_record(const capture_record& record) {
    const bool checksums = stats.getDoTests();
    auto start_view = [&] {
        view = packet_view{};
        view.timestamp = record.timestamp;
        view.captured_length = record.caplen;
        view.wire_length = record.len;
        view.cut = record.len > record.caplen;
    };
    start_view();
    bool undecoded = false;
    if (!read_plain_frame(record.link_type, record.data, record.caplen, checksums, view)) {
        start_view();
        const decoded_packet packet =
            decode_link_layer(record.link_type, record.data, record.caplen, seeThroughVlan);
        if (packet.pdu) {
            view_decoded(packet, record.data + record.caplen - packet.network_bytes, checksums,
                         mode, view);
        } else {
            // No chain to read: the packet still counts, with its size.
            undecoded = true;
            view.cause = packet.cause;
            view.size = record.caplen;
        }
    }
    // A record the capture cut short counts the length it had on the wire.
    if (view.cut) {
        view.size = record.len;
    }
    noIpFrames.count(view.cause);
    dissection.dissect(view, stats);
    if (wire) {
        wire->add(view);
    }
    if (undecoded) {
        ++undecodedPackets;
    }
}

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

void pcap_processor::process_packets(const Tins::Packet& pkt) {
    const Tins::PDU* pdu = pkt.pdu();
    process_packets(*pdu, pdu->size(), to_microseconds(pkt.timestamp()));
}

void pcap_processor::process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp,
                                     std::uint32_t network_bytes) {
    packet_view chain;
    chain.timestamp = timestamp;
    chain.captured_length = sizeCurrentPacket;
    chain.wire_length = sizeCurrentPacket;
    view_chain(pdu_l2, sizeCurrentPacket, network_bytes, nullptr, stats.getDoTests(), mode, chain);
    dissection.dissect(chain, stats);
}

void pcap_processor::process_packets(const decoded_packet& packet, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp) {
    packet_view chain;
    chain.timestamp = timestamp;
    chain.captured_length = sizeCurrentPacket;
    chain.wire_length = sizeCurrentPacket;
    view_decoded(packet, nullptr, stats.getDoTests(), mode, chain);
    chain.size = sizeCurrentPacket;
    dissection.dissect(chain, stats);
}

long double pcap_processor::get_timestamp_mu_sec(int after_packet_number) {
    if (!file_exists(source())) {
        return -1;
    }
    capture_reader reader(source(), capture_reader::read_path::direct_when_simple, filePath);
    for (int number = 1; reader.next(); ++number) {
        if (number == after_packet_number) {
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
    if (!sniffer.ended_with_error() && inputEndedEarly.empty()) {
        return;
    }
    endedEarly = true;
    // A damaged compressed stream is why its capture's last record is cut short.
    endedEarlyReason = inputEndedEarly.empty() ? sniffer.error_text() : inputEndedEarly;
    warn(filePath + ": capture ends early after record " + std::to_string(sniffer.records_read()) +
         " (" + endedEarlyReason + "); the statistics cover the records read");
}
void pcap_processor::warn(const std::string& line) {
    std::cerr << "pcapstats: warning: " << terminal_text::escaped(line) << std::endl;
    warnings.push_back("warning: " + line);
}

void pcap_processor::describe_capture(capture_reader& sniffer,
                                      std::shared_ptr<file_digest> digest) {
    capture_info& info = wire->info;
    info.file_name = filePath;
    // The pass counts each record's cause once, for its warnings and for this record.
    info.undecoded = noIpFrames.undecoded;
    info.vlan_tagged = noIpFrames.vlan_tagged;
    info.no_ip = noIpFrames.no_ip_layer + noIpFrames.link_type;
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
}

void pcap_processor::collect_statistics() {
    if (!file_exists(source())) {
        return;
    }
    undecodedPackets = 0;
    noIpFrames = no_ip_counts{};
    intervalCloseTime = std::chrono::nanoseconds(0);
    endedEarly = false;
    endedEarlyReason.clear();
    warnings.clear();
    wire.reset();

    const bool driver_lines = mode == run_mode::fixed_driver;
    if (driver_lines) {
        std::cout << "Loading pcap..." << std::endl;
    }
    capture_reader sniffer(source(), capture_reader::read_path::direct_when_simple, filePath);
    capture_reader snifferOverview(source(), capture_reader::read_path::direct_when_simple,
                                   filePath);
    require_supported_link_type(sniffer);
    // Hashed from now on, beside both walks and the export of the other tables.
    std::shared_ptr<file_digest> digest;
    if (wireTables) {
        digest = sniffer.digest_file();
    }

    const bool has_packets = sniffer.next();
    stats.setTimestampFirstPacket(has_packets ? Tins::Timestamp(sniffer.current().timestamp)
                                              : Tins::Timestamp());
    const int timeIntervalsNum = 100;
    const std::chrono::microseconds firstTimestamp =
        to_microseconds(stats.getTimestampFirstPacket());
    std::chrono::microseconds intervalStartTimestamp = firstTimestamp;

    // The overview walk keeps packets 1, 2, 12, 22, ...; its duration sets the interval length.
    const auto t1 = std::chrono::steady_clock::now();
    std::chrono::microseconds lastpkt{0};
    for (auto it = snifferOverview.begin(); it != snifferOverview.end();) {
        lastpkt = *it;
        snifferIteratorIncrement(it);
    }
    const auto t2 = std::chrono::steady_clock::now();
    const std::uint64_t totalPackets = snifferOverview.records_read();
    const auto overview_us = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1);
    if (driver_lines) {
        std::cout << "empty loop: " << static_cast<double>(overview_us.count()) * 1e-6 << " sec"
                  << std::endl;
    }

    // The walk has read every record, though it kept only some: the span of all of them
    // sets the width of the time bins.
    const std::int64_t earliest = snifferOverview.earliest_timestamp().count();
    const std::int64_t latest = snifferOverview.latest_timestamp().count();
    if (wireTables) {
        wire_settings settings;
        settings.timeouts = flowTimeouts;
        settings.checksums = stats.getDoTests();
        settings.bin_width = binWidth > 0 ? binWidth : time_bins::default_width(earliest, latest);
        if (binWidth > 0) {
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
    }
    const std::int64_t captureDuration = saturating_sub(lastpkt.count(), firstTimestamp.count());
    if (!has_packets) {
        if (driver_lines) {
            std::cout << "ERROR: PCAP file is empty!"
                      << "\n";
        } else {
            warn(filePath + ": the capture holds no packets");
        }
        warn_if_ended_early(sniffer);
        if (wire) {
            wire->finish();
            describe_capture(sniffer, digest);
        }
        return;
    }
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
        process_record(record);
        lastProcessedPacket = Tins::Timestamp(lastPktTimestamp);
        ++done;
        if (progress) {
            progress(done, totalPackets);
        }
        // A capture still being written has more records now than the overview saw; they
        // would fall past the intervals its duration set.
    } while (done < totalPackets && sniffer.next());

    // Where the pass stopped at the overview's end, that walk knows how the capture ended.
    warn_if_ended_early(done == totalPackets ? snifferOverview : sniffer);
    stats.endIntervals();
    if (undecodedPackets > 0) {
        warn(filePath + ": " + std::to_string(undecodedPackets) +
             " packet(s) could not be decoded; they count with their size only");
    }
    if (noIpFrames.vlan_tagged > 0) {
        warn(filePath + ": " + std::to_string(noIpFrames.vlan_tagged) +
             " frame(s) carry IP behind VLAN tags; their IP layer counts only with --vlan");
    }
    stats.setTimestampLastPacket(lastProcessedPacket);
    if (wire) {
        wire->finish();
        describe_capture(sniffer, digest);
    }
}
