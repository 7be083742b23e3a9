/*
 * Walks a capture record by record and feeds each packet into the statistics store.
 * collect_statistics drives the pass: a first walk over the file gives the record total and the
 * time span, from which the interval length follows, and a second walk closes intervals and hands
 * each record to process_record. That takes a short path for plain frames; other records are
 * decoded into a libtins chain and end in process_network_layer. Both paths share the address text
 * caches and the protocol names, and must count the same frame alike.
 */
#include "pcap_processor.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <optional>

#include "driver_output.h"
#include "tcp_checksum.h"
#include "utilities.h"

pcap_processor::pcap_processor(std::string path, std::string tests) : filePath(std::move(path)) {
    stats.setDoTests(tests == "True");
}

// Succeeds for whatever stat can reach, directories and pipes included, so true does not mean the
// path can be opened or read as a capture.
bool pcap_processor::file_exists(const std::string& filePath) {
    struct stat st {};
    return ::stat(filePath.c_str(), &st) == 0;
}

void pcap_processor::process_record(const capture_record& record) {
    // Counted before any decoding, so a record that fails to decode still has its place in the
    // packet count. The process_packets overloads do not do this themselves.
    stats.incrementPacketCount();
    // A record the capture cut short counts the length it had on the wire.
    const bool cut = record.len > record.caplen;
    // The plain-frame reader is tried first; an empty optional sends the record on to the general
    // decoder. A record with len 1500 and caplen 96 is cut and counts 1500 bytes, while an uncut
    // one counts the size the reader found in the frame.
    if (const std::optional<plain_frame> frame =
            read_plain_frame(record.link_type, record.data, record.caplen)) {
        process_plain_frame(*frame, cut ? record.len : frame->size, record.timestamp);
        return;
    }
    const decoded_packet packet =
        decode_link_layer(record.link_type, record.data, record.caplen, seeThroughVlan);
    // Runs for decoded and undecoded records alike; a cause of none adds nothing. Plain frames
    // have returned by now, as their IPv4 layer is counted.
    noIpFrames.count(packet.cause);
    if (packet.pdu) {
        process_packets(packet, cut ? record.len : packet.size, record.timestamp);
    } else {
        // The outermost header cannot be parsed: the packet still counts, with its size.
        stats.addPacketSize(cut ? record.len : record.caplen);
        ++undecodedPackets;
    }
}

void pcap_processor::no_ip_counts::count(packet_view::no_ip_cause cause) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a new cause is added.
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

// The packet must hold a PDU, since it is dereferenced at once. The size is that of the whole
// chain, and network_bytes keeps its default of UINT32_MAX, so the datagram counts as wholly
// captured when its checksum is considered.
void pcap_processor::process_packets(const Tins::Packet& pkt) {
    const Tins::PDU* pdu = pkt.pdu();
    process_packets(*pdu, pdu->size(), to_microseconds(pkt.timestamp()));
}

namespace {

// The protocol names of the protocol table, hashed once.
struct protocol_names {
    // These strings must stay declared before the hashed names: members are initialised in
    // declaration order, and named() reads the strings.
    const std::string ipv4 = "IPv4", ipv6 = "IPv6", tcp = "TCP", udp = "UDP", icmp = "ICMP",
                      icmpv6 = "ICMPv6";
    const hashed_text IPv4 = named(ipv4), IPv6 = named(ipv6), TCP = named(tcp), UDP = named(udp),
                      ICMP = named(icmp), ICMPv6 = named(icmpv6);

    static hashed_text named(const std::string& text) {
        hashed_text h = hashed(text);
        h.id = new_text_id();
        return h;
    }
};
// The static is built on the first call and lives until the program ends, so each name is hashed
// and given its id just once.
const protocol_names& protocols() {
    static const protocol_names names;
    return names;
}

// Whether the IPv4 datagram is held whole in the `captured` bytes from its header on. A
// total length of 0 (segmentation offload) counts as whole.
bool datagram_captured(const Tins::IP& ip, std::uint32_t captured) {
    // With a total length of 1500 and 96 bytes captured from the IP header on, this is false. With
    // captured at UINT32_MAX it is true for every datagram, as the total length has only 16 bits.
    return ip.tot_len() == 0 || ip.tot_len() <= captured;
}

// A hashed_text is later read through its text pointer, so the string given to hashed() needs
// static lifetime rather than that of a temporary.
const std::string& no_text() {
    static const std::string empty;
    return empty;
}

// The empty text, hashed once: the address of packets without an IP layer and the MAC
// address of frames without an Ethernet header.
const hashed_text& no_address() {
    static const hashed_text empty = hashed(no_text());
    return empty;
}

}  // namespace

// The type check is what permits the static_cast below it. The raw address bytes serve as the
// cache key, and the lambdas leave the formatting of the text to get_pair, for when it needs it.
std::pair<hashed_text, hashed_text> pcap_processor::ethernet_macs(const Tins::PDU& pdu_l2) {
    if (pdu_l2.pdu_type() != Tins::PDU::ETHERNET_II) {
        return {no_address(), no_address()};
    }
    const auto& eth = static_cast<const Tins::EthernetII&>(pdu_l2);
    const Tins::EthernetII::address_type src = eth.src_addr();
    const Tins::EthernetII::address_type dst = eth.dst_addr();
    return macTexts.get_pair(
        src.begin(), dst.begin(), [&] { return src.to_string(); }, [&] { return dst.to_string(); });
}

void pcap_processor::process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp,
                                     std::uint32_t network_bytes) {
    // The texts below live in the caches until the next packet; the store copies what it
    // keeps.
    const auto macs = ethernet_macs(pdu_l2);
    // Raw-IP link types have no link header: the outermost PDU is the network layer.
    const Tins::PDU::PDUType outer_type = pdu_l2.pdu_type();
    // Only the layer directly under the link header is taken. A VLAN tag there becomes pdu_l3
    // itself, so the IP header behind it is not counted through this overload. A frame with no
    // inner layer gives null, which process_network_layer accepts.
    const Tins::PDU* pdu_l3 = (outer_type == Tins::PDU::IP || outer_type == Tins::PDU::IPv6)
                                  ? &pdu_l2
                                  : pdu_l2.inner_pdu();
    process_network_layer(pdu_l3, macs.first, macs.second, sizeCurrentPacket, timestamp,
                          network_bytes);
}

void pcap_processor::process_packets(const decoded_packet& packet, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp) {
    // When has_mac is false, packet.pdu is dereferenced and must be set; process_record makes sure
    // of that before it calls. The network layer comes from the decoder, not from pdu's direct
    // child, since tags may lie between them when they are seen through.
    const auto macs =
        packet.has_mac ? macTexts.get_pair(
                             packet.mac_src.data(), packet.mac_dst.data(),
                             [&] { return Tins::HWAddress<6>(packet.mac_src.data()).to_string(); },
                             [&] { return Tins::HWAddress<6>(packet.mac_dst.data()).to_string(); })
                       : ethernet_macs(*packet.pdu);
    process_network_layer(packet.network, macs.first, macs.second, sizeCurrentPacket, timestamp,
                          packet.network_bytes);
}

void pcap_processor::process_network_layer(const Tins::PDU* pdu_l3,
                                           const hashed_text& macAddressSender,
                                           const hashed_text& macAddressReceiver,
                                           std::uint32_t sizeCurrentPacket,
                                           std::chrono::microseconds timestamp,
                                           std::uint32_t network_bytes) {
    const protocol_names& names = protocols();
    // Comes before the null check, so a frame without a network layer still adds its size.
    stats.addPacketSize(sizeCurrentPacket);
    if (pdu_l3 == nullptr) {
        return;
    }
    const Tins::PDU::PDUType pdu_l3_type = pdu_l3->pdu_type();
    // For a layer that is neither IPv4 nor IPv6 both addresses keep this empty text, and whatever
    // the transport switch counts goes under it.
    hashed_text ipAddressSender = no_address();
    hashed_text ipAddressReceiver = no_address();
    if (pdu_l3_type == Tins::PDU::IP) {
        const auto& ip = static_cast<const Tins::IP&>(*pdu_l3);
        const Tins::IPv4Address src = ip.src_addr();
        const Tins::IPv4Address dst = ip.dst_addr();
        const std::uint32_t src_bits = src;
        const std::uint32_t dst_bits = dst;
        const auto texts = ipv4Texts.get_pair(
            reinterpret_cast<const std::uint8_t*>(&src_bits),
            reinterpret_cast<const std::uint8_t*>(&dst_bits), [&] { return src.to_string(); },
            [&] { return dst.to_string(); });
        ipAddressSender = texts.first;
        ipAddressReceiver = texts.second;
        stats.addIpStat_packetSent(ipAddressSender, ipAddressReceiver, sizeCurrentPacket,
                                   timestamp);
        stats.incrementTTLcount(ipAddressSender, ip.ttl());
        stats.incrementToScount(ipAddressSender, ip.tos());
        stats.incrementProtocolCount(ipAddressSender, names.IPv4);
        stats.assignMacAddress(ipAddressSender, macAddressSender);
        stats.assignMacAddress(ipAddressReceiver, macAddressReceiver);
        stats.checkToS(ip.tos());
    } else if (pdu_l3_type == Tins::PDU::IPv6) {
        const auto& ip6 = static_cast<const Tins::IPv6&>(*pdu_l3);
        const Tins::IPv6Address src = ip6.src_addr();
        const Tins::IPv6Address dst = ip6.dst_addr();
        const auto texts = ipv6Texts.get_pair(
            src.begin(), dst.begin(), [&] { return src.to_string(); },
            [&] { return dst.to_string(); });
        ipAddressSender = texts.first;
        ipAddressReceiver = texts.second;
        stats.addIpStat_packetSent(ipAddressSender, ipAddressReceiver, sizeCurrentPacket,
                                   timestamp);
        // The IPv6 hop limit goes into the same count as the IPv4 TTL. The traffic class has no
        // counterpart to the ToS calls of the IPv4 branch.
        stats.incrementTTLcount(ipAddressSender, ip6.hop_limit());
        stats.incrementProtocolCount(ipAddressSender, names.IPv6);
        stats.assignMacAddress(ipAddressSender, macAddressSender);
        stats.assignMacAddress(ipAddressReceiver, macAddressReceiver);
    }

    const Tins::PDU* pdu_l4 = pdu_l3->inner_pdu();
    if (pdu_l4 == nullptr) {
        return;
    }
    const Tins::PDU::PDUType p = pdu_l4->pdu_type();
    // Done for IPv4 only, and before the switch, so it also covers transports that fall to the
    // default case.
    if (pdu_l3_type == Tins::PDU::IP) {
        stats.checkPayload(pdu_l4);
    }
    switch (p) {
        case Tins::PDU::TCP: {
            const auto& tcpPkt = static_cast<const Tins::TCP&>(*pdu_l4);
            // A segment of a datagram not wholly captured cannot be checked at all.
            if (pdu_l3_type == Tins::PDU::IP && stats.getDoTests() &&
                datagram_captured(static_cast<const Tins::IP&>(*pdu_l3), network_bytes)) {
                stats.checkTCPChecksum(*ipAddressSender.text, *ipAddressReceiver.text, tcpPkt);
            }
            stats.incrementProtocolCount(ipAddressSender, names.TCP);
            stats.addConvStat(ipAddressSender, tcpPkt.sport(), ipAddressReceiver, tcpPkt.dport(),
                              timestamp);
            // The window is counted only from segments with SYN set, which takes in both the SYN
            // and the SYN-ACK of a handshake.
            if (tcpPkt.get_flag(Tins::TCP::SYN)) {
                stats.incrementWinCount(ipAddressSender, tcpPkt.window());
            }
            // Asking for the option first avoids an exception for every segment without it;
            // a malformed option counts like a missing one.
            if (tcpPkt.search_option(Tins::TCP::MSS) != nullptr) {
                // Finding the option does not make it readable: mss() throws when its length is
                // wrong. The exception has to stop here, or the port count below would be lost for
                // this segment.
                try {
                    int val = tcpPkt.mss();
                    stats.incrementMSScount(ipAddressSender, val);
                } catch (const Tins::malformed_option&) {
                } catch (const Tins::option_not_found&) {
                }
            }
            stats.incrementPortCount(ipAddressSender, tcpPkt.sport(), ipAddressReceiver,
                                     tcpPkt.dport());
            break;
        }
        case Tins::PDU::UDP: {
            // Unlike TCP, UDP adds ports but no conversation entry.
            const auto& udpPkt = static_cast<const Tins::UDP&>(*pdu_l4);
            stats.incrementProtocolCount(ipAddressSender, names.UDP);
            stats.incrementPortCount(ipAddressSender, udpPkt.sport(), ipAddressReceiver,
                                     udpPkt.dport());
            break;
        }
        case Tins::PDU::ICMP:
            stats.incrementProtocolCount(ipAddressSender, names.ICMP);
            break;
        case Tins::PDU::ICMPv6:
            stats.incrementProtocolCount(ipAddressSender, names.ICMPv6);
            break;
        // Other transports add no protocol count of their own; the IPv4 or IPv6 count made above
        // stands.
        default:
            break;
    }
}

// The store counts what process_packets feeds it for the libtins chain of the same frame
// (Ethernet II, IPv4, TCP or UDP).
void pcap_processor::process_plain_frame(const plain_frame& frame, std::uint32_t sizeCurrentPacket,
                                         std::chrono::microseconds timestamp) {
    const protocol_names& names = protocols();
    const auto macs = macTexts.get_pair(
        frame.mac_src, frame.mac_dst,
        [&] { return Tins::EthernetII::address_type(frame.mac_src).to_string(); },
        [&] { return Tins::EthernetII::address_type(frame.mac_dst).to_string(); });

    std::uint32_t src_bits = 0;
    std::uint32_t dst_bits = 0;
    // Copied bytewise because the addresses may lie unaligned in the frame. The bits stay in
    // network byte order, which is what the IPv4Address constructor takes.
    std::memcpy(&src_bits, frame.ip_src, sizeof src_bits);
    std::memcpy(&dst_bits, frame.ip_dst, sizeof dst_bits);
    const auto texts = ipv4Texts.get_pair(
        frame.ip_src, frame.ip_dst, [&] { return Tins::IPv4Address(src_bits).to_string(); },
        [&] { return Tins::IPv4Address(dst_bits).to_string(); });
    // Plain frames carry TCP or UDP only, so whatever is not TCP is named UDP below.
    const bool tcp = frame.protocol == plain_frame::kTcp;
    plain_packet packet;
    // Borrowed, not copied: the frame belongs to process_record and is gone once that returns.
    packet.frame = &frame;
    packet.sender = texts.first;
    packet.receiver = texts.second;
    packet.macSender = macs.first;
    packet.macReceiver = macs.second;
    packet.network = names.IPv4;
    packet.transport = tcp ? names.TCP : names.UDP;
    packet.size = sizeCurrentPacket;
    packet.timestamp = timestamp;
    // False also for UDP and whenever the tests are off, so false alone does not tell of a bad
    // checksum. The order of the conditions spares the checksum work in those cases.
    packet.checksumMatches =
        tcp && stats.getDoTests() &&
        segment_checksum_matches(frame.ip_src, frame.ip_dst, frame.segment, frame.segment_length);
    stats.addPlainPacket(packet);
}

long double pcap_processor::get_timestamp_mu_sec(int after_packet_number) {
    if (!file_exists(source())) {
        return -1;
    }
    capture_reader reader(source(), capture_reader::read_path::direct_when_simple, filePath);
    // Reads from the start on each call, so the cost grows with the number asked for. Numbers
    // below 1 never match, and the whole file is read before -1 is returned.
    for (int number = 1; reader.next(); ++number) {
        if (number == after_packet_number) {
            return static_cast<long double>(reader.current().timestamp.count() + 1);
        }
    }
    return -1;
}

std::string pcap_processor::merge_pcaps(std::string pcap_path) {
    return merge_captures(filePath, pcap_path);
}

namespace {

// a + b, held at the int64 range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        // A sum overflows only when both operands have the same sign, so the sign of b tells which
        // end was passed: INT64_MAX + 1 gives INT64_MAX, and INT64_MIN + (-1) gives INT64_MIN.
        return b < 0 ? INT64_MIN : INT64_MAX;
    }
    return r;
}

// The same for a - b, where the test on b is reversed: INT64_MIN - 1 gives INT64_MIN, and 0 -
// INT64_MIN gives INT64_MAX.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? INT64_MIN : INT64_MAX;
    }
    return r;
}

}  // namespace

void pcap_processor::warn_if_ended_early(const capture_reader& sniffer) {
    // Two causes count: the reader stopped on an error, or the spool was already known to be
    // short. In the second case the reader itself may have met a regular end of file.
    if (!sniffer.ended_with_error() && inputEndedEarly.empty()) {
        return;
    }
    endedEarly = true;
    // A damaged compressed stream is why its capture's last record is cut short.
    endedEarlyReason = inputEndedEarly.empty() ? sniffer.error_text() : inputEndedEarly;
    std::cerr << "pcapstats: warning: " << filePath << ": capture ends early after record "
              << sniffer.records_read() << " (" << endedEarlyReason
              << "); the statistics cover the records read" << std::endl;
}

void pcap_processor::collect_statistics() {
    // Returns before the reset below, so with a missing file the outcome of an earlier pass stays
    // in place.
    if (!file_exists(source())) {
        return;
    }
    // Only the outcome fields of this object start over; the store in stats is not cleared here.
    undecodedPackets = 0;
    noIpFrames = no_ip_counts{};
    intervalCloseTime = std::chrono::nanoseconds(0);
    endedEarly = false;
    endedEarlyReason.clear();

    const bool driver_lines = driver_output::lines_shown();
    if (driver_lines) {
        std::cout << "Loading pcap..." << std::endl;
    }
    // Two readers are needed because the overview runs to the end of the file while this one waits
    // on the first record, whose timestamp starts the schedule.
    capture_reader sniffer(source(), capture_reader::read_path::direct_when_simple, filePath);
    capture_reader snifferOverview(source(), capture_reader::read_path::direct_when_simple,
                                   filePath);
    sniffer.require_supported_link_type();

    // This is the first step of the main walk: the loop below begins with current() and calls
    // next() only at its end, so the first record is not skipped.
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
        // Ends as the last record kept, not the last in the file: with 30 records the walk keeps
        // 1, 2, 12 and 22, and the span ends at record 22. Later records can therefore lie beyond
        // the hundredth interval.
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

    // Negative when the last kept timestamp lies before the first; the interval then becomes 0,
    // and none is closed.
    const std::int64_t captureDuration = saturating_sub(lastpkt.count(), firstTimestamp.count());
    if (!has_packets) {
        if (driver_lines) {
            std::cout << "ERROR: PCAP file is empty!"
                      << "\n";
        } else {
            std::cerr << "pcapstats: warning: " << filePath << ": the capture holds no packets"
                      << std::endl;
        }
        // A capture damaged before its first record also ends up here, so both warnings can appear
        // for one file.
        warn_if_ended_early(sniffer);
        return;
    }
    // A capture whose overview spans no time still has packets: they are all counted, with
    // no interval closed, as for any overview shorter than 100 microseconds.
    const std::int64_t timeInterval = captureDuration > 0 ? captureDuration / timeIntervalsNum : 0;
    // The division drops the remainder: a span of 1000050 microseconds gives intervals of 10000. A
    // barrier of 0 turns interval closing off for the whole walk.
    std::int64_t barrier = timeInterval;

    Tins::Timestamp lastProcessedPacket;
    std::uint64_t done = 0;
    do {
        const capture_record& record = sniffer.current();
        const std::chrono::microseconds lastPktTimestamp = record.timestamp;
        const std::int64_t currentCaptureDuration =
            saturating_sub(lastPktTimestamp.count(), firstTimestamp.count());
        // Closing comes before process_record, so the packet that crosses the barrier belongs to
        // the next interval, while one exactly on it stays in the current one. At most one
        // interval closes per packet, even after a gap: with an interval of 1000, a packet at 5000
        // closes one and moves the barrier to 2000, and the next at 5001 closes another.
        if (currentCaptureDuration > barrier && barrier > 0) {
            const auto closeStart = std::chrono::steady_clock::now();
            stats.addIntervalStat(timeInterval, intervalStartTimestamp, lastPktTimestamp);
            // Every later close starts at a packet past this barrier.
            stats.forgetTimestampsBefore(std::chrono::microseconds(
                saturating_add(firstTimestamp.count(), saturating_add(barrier, 1))));
            intervalCloseTime += std::chrono::steady_clock::now() - closeStart;
            // Moved only after the forget step above, which needs the barrier just crossed. Once
            // held at INT64_MAX, it can no longer be exceeded, and closing stops.
            barrier = saturating_add(barrier, timeInterval);
            intervalStartTimestamp = lastPktTimestamp;
        }
        process_record(record);
        // The last packet in file order, which need not have the latest timestamp.
        lastProcessedPacket = Tins::Timestamp(lastPktTimestamp);
        // The loop condition tests this count before calling next(), so no record past the
        // overview's total is read.
        ++done;
        if (progress) {
            progress(done, totalPackets);
        }
        // A capture still being written has more records now than the overview saw; they
        // would fall past the intervals its duration set.
    } while (done < totalPackets && sniffer.next());

    // Where the pass stopped at the overview's end, that walk knows how the capture ended.
    warn_if_ended_early(done == totalPackets ? snifferOverview : sniffer);
    // The packets since the last crossed barrier get no addIntervalStat call in this walk.
    stats.endIntervals();
    // Of the causes for a missing IP layer, undecoded and VLAN-tagged frames are warned about; the
    // other two are only counted in noIpFrames.
    if (undecodedPackets > 0) {
        std::cerr << "pcapstats: warning: " << filePath << ": " << undecodedPackets
                  << " packet(s) could not be decoded; they count with their size only"
                  << std::endl;
    }
    if (noIpFrames.vlan_tagged > 0) {
        std::cerr << "pcapstats: warning: " << filePath << ": " << noIpFrames.vlan_tagged
                  << " frame(s) carry IP behind VLAN tags; their IP layer counts only with --vlan"
                  << std::endl;
    }
    stats.setTimestampLastPacket(lastProcessedPacket);
}

bool pcap_processor::write_to_database(std::string database_path) {
    return stats.writeToDatabase(database_path);
}
