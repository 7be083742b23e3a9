#include "pcap_processor.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

#include "utilities.h"

namespace {

// Link types of the files libpcap hands out (DLT values, as pcap_datalink reports them).
constexpr int kDltNull = 0;
constexpr int kDltEthernet = 1;
constexpr int kDltRaw = 12;
constexpr int kDltRawBsd = 14;
constexpr int kDltLinktypeRaw = 101;
constexpr int kDltIeee80211 = 105;
constexpr int kDltLinuxSll = 113;
constexpr int kDltRadiotap = 127;
constexpr int kDltPpi = 192;
constexpr int kDltIpv4 = 228;
constexpr int kDltIpv6 = 229;
constexpr int kDltPktap = 258;
constexpr int kDltLinuxSll2 = 276;

constexpr std::uint32_t kSll2HeaderSize = 20;
constexpr std::uint32_t kSllHeaderSize = 16;

// Microseconds since the epoch of a libpcap timestamp, saturated instead of overflowing.
std::chrono::microseconds to_micros(const timeval& tv) {
    std::int64_t micros = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(tv.tv_sec), std::int64_t{1000000},
                               &micros) ||
        __builtin_add_overflow(micros, static_cast<std::int64_t>(tv.tv_usec), &total)) {
        total = tv.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    }
    return std::chrono::microseconds(total);
}

// An IP header without link layer: the version nibble tells IPv4 from IPv6.
Tins::PDU* decode_raw_ip(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    switch (data[0] >> 4) {
        case 4:
            return new Tins::IP(data, size);
        case 6:
            return new Tins::IPv6(data, size);
        default:
            return nullptr;
    }
}

// Linux cooked v2 rewritten as the v1 header libtins knows: same protocol, packet type,
// hardware type and address, without the interface index.
Tins::PDU* decode_sll2(const std::uint8_t* data, std::uint32_t size) {
    if (size < kSll2HeaderSize) {
        return nullptr;
    }
    std::vector<std::uint8_t> v1(size - kSll2HeaderSize + kSllHeaderSize);
    v1[0] = 0;
    v1[1] = data[10];                  // packet type
    std::memcpy(&v1[2], &data[8], 2);  // ARPHRD type
    v1[4] = 0;
    v1[5] = data[11];                   // address length
    std::memcpy(&v1[6], &data[12], 8);  // address
    std::memcpy(&v1[14], &data[0], 2);  // protocol
    std::memcpy(&v1[16], data + kSll2HeaderSize, size - kSll2HeaderSize);
    return new Tins::SLL(v1.data(), static_cast<std::uint32_t>(v1.size()));
}

// Removes 802.1Q / 802.1ad tags that directly follow the outermost header.
void strip_vlan_tags(Tins::PDU& outer) {
    while (outer.inner_pdu() != nullptr && outer.inner_pdu()->pdu_type() == Tins::PDU::DOT1Q) {
        Tins::PDU* tag = outer.inner_pdu();
        Tins::PDU* inside = tag->release_inner_pdu();
        outer.inner_pdu(inside);  // frees the tag
    }
}

// Layout of classic pcap files: a 24-byte file header, then records of a 16-byte header
// (seconds, microseconds or nanoseconds, captured length, original length) and the bytes.
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint32_t kMagicNanoseconds = 0xa1b23c4d;
// Above this, libpcap treats a snapshot length as unset and substitutes its own.
constexpr std::uint32_t kMaxSimpleSnaplen = 262144;

std::uint32_t load32(const std::uint8_t* p, bool swapped) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap32(v) : v;
}

std::uint16_t load16(const std::uint8_t* p, bool swapped) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap16(v) : v;
}

// How the records of a classic pcap file are stored, from its file header.
struct classic_layout {
    bool swapped = false;  // written in the other byte order
    bool nanoseconds = false;
    std::uint32_t snaplen = 0;
};

// The layout of a classic pcap file (version 2.4) with a snapshot length libpcap takes as
// it is. Older versions, whose lengths libpcap may swap, and snapshot lengths it would
// replace are left to libpcap.
std::optional<classic_layout> simple_classic_pcap(const std::uint8_t* header) {
    classic_layout layout;
    const std::uint32_t magic = load32(header, false);
    if (magic == kMagicMicroseconds || magic == kMagicNanoseconds) {
        layout.swapped = false;
    } else if (magic == __builtin_bswap32(kMagicMicroseconds) ||
               magic == __builtin_bswap32(kMagicNanoseconds)) {
        layout.swapped = true;
    } else {
        return std::nullopt;
    }
    layout.nanoseconds = load32(header, layout.swapped) == kMagicNanoseconds;
    if (load16(header + 4, layout.swapped) != 2 || load16(header + 6, layout.swapped) != 4) {
        return std::nullopt;
    }
    layout.snaplen = load32(header + 16, layout.swapped);
    if (layout.snaplen == 0 || layout.snaplen > kMaxSimpleSnaplen) {
        return std::nullopt;
    }
    return layout;
}

// Pages behind the reading position are given back in steps of this size, so that the
// mapping does not hold the whole file in the process's resident set.
constexpr std::size_t kReleaseStep = std::size_t{256} << 10;

}  // namespace

capture_reader::capture_reader(const std::string& path, read_path how) : path_(path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw capture_error(path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw capture_error(path + ": is a directory, not a capture file");
    }
    handle_ =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (handle_ == nullptr) {
        throw capture_error(path + ": not a readable pcap or pcapng capture (" + errbuf + ")");
    }
    link_type_ = pcap_datalink(handle_);
    if (how == read_path::mapped_when_simple) {
        map_if_simple();
    }
}

capture_reader::~capture_reader() {
    unmap();
    if (handle_ != nullptr) {
        pcap_close(handle_);
    }
}

// Libpcap keeps the handle: it has read the file header and decided the link type, and it
// takes over at the first record it would not give as stored (cut short, longer than the
// snapshot length). The mapping is of the file libpcap opened, so both see the same file.
// A file cut short by another process while mapped raises SIGBUS on the next access beyond
// its new end; that is accepted as the price of not copying every record.
void capture_reader::map_if_simple() {
    if (path_ == "-") {
        return;  // standard input, for libpcap
    }
    std::FILE* file = pcap_file(handle_);
    struct stat st {};
    if (file == nullptr || ::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(kFileHeaderSize)) {
        return;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    const std::optional<classic_layout> layout = simple_classic_pcap(bytes);
    if (!layout) {
        ::munmap(mapping, size);
        return;
    }
    ::madvise(mapping, size, MADV_SEQUENTIAL);
    map_ = bytes;
    map_size_ = size;
    map_offset_ = kFileHeaderSize;
    map_released_ = 0;
    map_swapped_ = layout->swapped;
    map_nanoseconds_ = layout->nanoseconds;
    map_snaplen_ = layout->snaplen;
}

void capture_reader::unmap() {
    if (map_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
        map_ = nullptr;
    }
}

bool capture_reader::next_mapped() {
    const std::size_t left = map_size_ - map_offset_;
    if (left == 0) {
        // Records written after the file was mapped are libpcap's to read.
        struct stat st {};
        if (::fstat(fileno(pcap_file(handle_)), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > map_size_) {
            return hand_over_to_libpcap();
        }
        return false;
    }
    if (left < kRecordHeaderSize) {
        return hand_over_to_libpcap();
    }
    const std::uint8_t* record = map_ + map_offset_;
    const std::uint32_t caplen = load32(record + 8, map_swapped_);
    if (caplen > map_snaplen_ || left - kRecordHeaderSize < caplen) {
        return hand_over_to_libpcap();
    }
    const std::uint32_t seconds = load32(record, map_swapped_);
    const std::uint32_t fraction = load32(record + 4, map_swapped_);
    // As libpcap fills the header: the fields are signed in the file's own byte order and
    // unsigned once swapped; nanoseconds are divided down to microseconds.
    if (map_swapped_) {
        map_header_.ts.tv_sec = static_cast<time_t>(seconds);
        map_header_.ts.tv_usec = static_cast<suseconds_t>(fraction);
    } else {
        map_header_.ts.tv_sec = static_cast<time_t>(static_cast<std::int32_t>(seconds));
        map_header_.ts.tv_usec = static_cast<suseconds_t>(static_cast<std::int32_t>(fraction));
    }
    if (map_nanoseconds_) {
        map_header_.ts.tv_usec /= 1000;
    }
    map_header_.caplen = caplen;
    map_header_.len = load32(record + 12, map_swapped_);
    serve(&map_header_, record + kRecordHeaderSize);

    // Everything before the page of this record has been handed out and is not needed
    // again; the pages stay in the page cache.
    if (map_offset_ - map_released_ >= kReleaseStep) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t upto = map_offset_ / page * page;
        ::madvise(const_cast<std::uint8_t*>(map_) + map_released_, upto - map_released_,
                  MADV_DONTNEED);
        map_released_ = upto;
    }
    map_offset_ += kRecordHeaderSize + caplen;
    return true;
}

// Libpcap has handed out no record yet. It reads the records served so far
// as they were served, so it skips them and goes on with the record the mapping left,
// giving that record, error or end exactly as it would have in a walk of its own.
bool capture_reader::hand_over_to_libpcap() {
    unmap();
    for (std::uint64_t k = 0; k < records_; ++k) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(handle_, &header, &data);
        if (rc != 1) {
            if (rc == PCAP_ERROR) {
                error_ = pcap_geterr(handle_);
            }
            if (error_.empty()) {
                error_ = "the file changed while it was read";
            }
            return false;
        }
    }
    return next();
}

void capture_reader::serve(const pcap_pkthdr* header, const std::uint8_t* data) {
    ++records_;
    current_.header = header;
    current_.data = data;
    current_.caplen = header->caplen;
    current_.len = header->len;
    current_.timestamp = to_micros(header->ts);
}

bool capture_reader::next() {
    if (map_ != nullptr) {
        return next_mapped();
    }
    if (handle_ == nullptr || !error_.empty()) {
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
        serve(header, data);
        return true;
    }
    if (rc == PCAP_ERROR) {
        error_ = pcap_geterr(handle_);
        if (error_.empty()) {
            error_ = "read error";
        }
    }
    return false;
}

bool capture_reader::supported_link_type(int dlt) {
    switch (dlt) {
        case kDltNull:
        case kDltEthernet:
        case kDltRaw:
        case kDltRawBsd:
        case kDltLinktypeRaw:
        case kDltIeee80211:
        case kDltLinuxSll:
        case kDltRadiotap:
        case kDltPpi:
        case kDltIpv4:
        case kDltIpv6:
        case kDltPktap:
        case kDltLinuxSll2:
            return true;
        default:
            return false;
    }
}

void capture_reader::require_supported_link_type() const {
    if (!supported_link_type(link_type_)) {
        throw capture_error(path_ + ": link type " + describe_link_type(link_type_) +
                            " is not supported");
    }
}

std::string capture_reader::describe_link_type(int dlt) {
    std::string text = std::to_string(dlt);
    const char* name = pcap_datalink_val_to_name(dlt);
    const char* description = pcap_datalink_val_to_description(dlt);
    if (name != nullptr) {
        text += std::string(" (") + name;
        if (description != nullptr) {
            text += std::string(", ") + description;
        }
        text += ")";
    }
    return text;
}

capture_reader::decoded_packet capture_reader::decode(bool see_through_vlan) const {
    return decode_link_layer(link_type_, current_.data, current_.caplen, see_through_vlan);
}

capture_reader::decoded_packet capture_reader::decode_link_layer(int link_type,
                                                                 const std::uint8_t* data,
                                                                 std::uint32_t size,
                                                                 bool see_through_vlan) {
    std::unique_ptr<Tins::PDU> pdu;
    try {
        switch (link_type) {
            case kDltEthernet:
                if (Tins::Internals::is_dot3(data, size)) {
                    pdu.reset(new Tins::Dot3(data, size));
                } else {
                    pdu.reset(new Tins::EthernetII(data, size));
                }
                break;
            case kDltRaw:
            case kDltRawBsd:
            case kDltLinktypeRaw:
            case kDltIpv4:
            case kDltIpv6:
                pdu.reset(decode_raw_ip(data, size));
                break;
            case kDltPktap:
                pdu.reset(new Tins::PKTAP(data, size));
                break;
            case kDltLinuxSll2:
                pdu.reset(decode_sll2(data, size));
                break;
            default:
                pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
                break;
        }
    } catch (const Tins::exception_base&) {
        // Headers that cannot be parsed: the record still counts, undecoded.
        return {};
    }
    decoded_packet decoded;
    if (pdu) {
        decoded.size = pdu->size();
        if (link_type == kDltLinuxSll2) {
            decoded.size += kSll2HeaderSize - kSllHeaderSize;
        }
        if (see_through_vlan) {
            strip_vlan_tags(*pdu);
        }
        decoded.pdu = std::move(pdu);
    }
    return decoded;
}

capture_reader::iterator::iterator(capture_reader* reader) : reader_(reader) {
    ++*this;
}

capture_reader::iterator& capture_reader::iterator::operator++() {
    if (reader_ != nullptr) {
        if (reader_->next()) {
            timestamp_ = reader_->current().timestamp;
        } else {
            reader_ = nullptr;
            timestamp_ = std::chrono::microseconds(0);
        }
    }
    return *this;
}

capture_reader::iterator capture_reader::iterator::operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
}

pcap_processor::pcap_processor(std::string path, std::string tests) : filePath(std::move(path)) {
    stats.setDoTests(tests == "True");
}

bool pcap_processor::file_exists(const std::string& filePath) {
    struct stat st {};
    return ::stat(filePath.c_str(), &st) == 0;
}

void pcap_processor::process_packets(const Tins::Packet& pkt) {
    const Tins::PDU* pdu = pkt.pdu();
    process_packets(*pdu, pdu->size(), to_microseconds(pkt.timestamp()));
}

namespace {

// The protocol names of the protocol table, hashed once.
struct protocol_names {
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
const protocol_names& protocols() {
    static const protocol_names names;
    return names;
}

const std::string& no_text() {
    static const std::string empty;
    return empty;
}

// The address of packets without an IP layer, hashed once.
const hashed_text& no_address() {
    static const hashed_text empty = hashed(no_text());
    return empty;
}

}  // namespace

void pcap_processor::process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds timestamp) {
    const protocol_names& names = protocols();
    // The texts below live in the caches until the next packet; the store copies what it
    // keeps.
    const std::string* macAddressSender = &no_text();
    const std::string* macAddressReceiver = &no_text();
    if (pdu_l2.pdu_type() == Tins::PDU::ETHERNET_II) {
        const auto& eth = static_cast<const Tins::EthernetII&>(pdu_l2);
        const Tins::EthernetII::address_type src = eth.src_addr();
        const Tins::EthernetII::address_type dst = eth.dst_addr();
        const auto macs = macTexts.get_pair(
            src.begin(), dst.begin(), [&] { return src.to_string(); },
            [&] { return dst.to_string(); });
        macAddressSender = macs.first.text;
        macAddressReceiver = macs.second.text;
    }
    stats.addPacketSize(sizeCurrentPacket);

    // Raw-IP link types have no link header: the outermost PDU is the network layer.
    const Tins::PDU::PDUType outer_type = pdu_l2.pdu_type();
    const Tins::PDU* pdu_l3 = (outer_type == Tins::PDU::IP || outer_type == Tins::PDU::IPv6)
                                  ? &pdu_l2
                                  : pdu_l2.inner_pdu();
    if (pdu_l3 == nullptr) {
        return;
    }
    const Tins::PDU::PDUType pdu_l3_type = pdu_l3->pdu_type();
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
        stats.assignMacAddress(ipAddressSender, *macAddressSender);
        stats.assignMacAddress(ipAddressReceiver, *macAddressReceiver);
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
        stats.incrementTTLcount(ipAddressSender, ip6.hop_limit());
        stats.incrementProtocolCount(ipAddressSender, names.IPv6);
        stats.assignMacAddress(ipAddressSender, *macAddressSender);
        stats.assignMacAddress(ipAddressReceiver, *macAddressReceiver);
    }

    const Tins::PDU* pdu_l4 = pdu_l3->inner_pdu();
    if (pdu_l4 == nullptr) {
        return;
    }
    const Tins::PDU::PDUType p = pdu_l4->pdu_type();
    if (pdu_l3_type == Tins::PDU::IP) {
        stats.checkPayload(pdu_l4);
    }
    switch (p) {
        case Tins::PDU::TCP: {
            const auto& tcpPkt = static_cast<const Tins::TCP&>(*pdu_l4);
            if (pdu_l3_type == Tins::PDU::IP && stats.getDoTests()) {
                stats.checkTCPChecksum(*ipAddressSender.text, *ipAddressReceiver.text, tcpPkt);
            }
            stats.incrementProtocolCount(ipAddressSender, names.TCP);
            stats.addConvStat(ipAddressSender, tcpPkt.sport(), ipAddressReceiver, tcpPkt.dport(),
                              timestamp);
            if (tcpPkt.get_flag(Tins::TCP::SYN)) {
                stats.incrementWinCount(ipAddressSender, tcpPkt.window());
            }
            // Asking for the option first avoids an exception for every segment without it;
            // a malformed option counts like a missing one.
            if (tcpPkt.search_option(Tins::TCP::MSS) != nullptr) {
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
        default:
            break;
    }
}

long double pcap_processor::get_timestamp_mu_sec(int after_packet_number) {
    if (!file_exists(filePath)) {
        return -1;
    }
    capture_reader reader(filePath);
    for (int number = 1; reader.next(); ++number) {
        if (number == after_packet_number) {
            return static_cast<long double>(reader.current().timestamp.count() + 1);
        }
    }
    return -1;
}

namespace {

// Path of a merged capture: the extension of the base file's name (not of a directory)
// becomes "_<moment>.pcap"; `counter` above 1 is put before ".pcap". A leading dot marks a
// hidden file, not an extension.
std::string merged_capture_path(const std::string& base, const std::string& moment, int counter) {
    const std::size_t name_start = base.find_last_of('/') + 1;  // 0 when there is no '/'
    std::size_t stem_end = base.find_last_of('.');
    if (stem_end == std::string::npos || stem_end <= name_start) {
        stem_end = base.size();
    }
    std::string path = base.substr(0, stem_end) + "_" + moment;
    if (counter > 1) {
        path += "-" + std::to_string(counter);
    }
    return path + ".pcap";
}

// The local time of the merge as it appears in the merged file's name.
std::string merge_moment() {
    std::time_t curr_time = std::time(nullptr);
    std::tm now{};
    localtime_r(&curr_time, &now);
    char buff[64] = {0};
    std::strftime(buff, sizeof buff, "%Y%m%d-%H%M%S", &now);
    return buff;
}

// Writes records unchanged into a new pcap file. The file is created exclusively, so an
// existing capture is never replaced, and it is removed again unless commit() succeeds,
// so that a failed merge leaves no partial output behind.
class merged_capture_writer {
  public:
    merged_capture_writer(const std::string& base_path, int link_type, int snaplen) {
        const std::string moment = merge_moment();
        std::FILE* file = nullptr;
        for (int counter = 1; file == nullptr; ++counter) {
            path_ = merged_capture_path(base_path, moment, counter);
            // "x": O_EXCL, so two merges in the same second cannot take the same name.
            file = std::fopen(path_.c_str(), "wbx");
            const int error = errno;
            if (file == nullptr && (error != EEXIST || counter == kMaxCounter)) {
                throw capture_error(path_ + ": cannot create the merged capture (" +
                                    std::strerror(error) + ")");
            }
        }
        dead_ = pcap_open_dead(link_type, snaplen);
        if (dead_ != nullptr) {
            dumper_ = pcap_dump_fopen(dead_, file);
        }
        if (dumper_ == nullptr) {
            const std::string reason = dead_ != nullptr ? pcap_geterr(dead_) : "out of memory";
            std::fclose(file);
            discard();
            throw capture_error(path_ + ": cannot write the merged capture (" + reason + ")");
        }
    }

    ~merged_capture_writer() {
        if (!committed_) {
            discard();
        }
    }
    merged_capture_writer(const merged_capture_writer&) = delete;
    merged_capture_writer& operator=(const merged_capture_writer&) = delete;

    const std::string& path() const { return path_; }

    void write(const capture_record& record) {
        pcap_dump(reinterpret_cast<u_char*>(dumper_), record.header, record.data);
    }

    // pcap_dump reports nothing, so a full disk only shows in the stream's state here.
    void commit() {
        const bool failed = pcap_dump_flush(dumper_) != 0 || std::ferror(pcap_dump_file(dumper_));
        const int error = errno;
        if (failed) {
            throw capture_error(path_ + ": cannot write the merged capture (" +
                                (error != 0 ? std::strerror(error) : "write error") + ")");
        }
        close();
        committed_ = true;
    }

  private:
    static constexpr int kMaxCounter = 10000;

    void close() {
        if (dumper_ != nullptr) {
            pcap_dump_close(dumper_);
            dumper_ = nullptr;
        }
        if (dead_ != nullptr) {
            pcap_close(dead_);
            dead_ = nullptr;
        }
    }

    void discard() {
        close();
        std::remove(path_.c_str());
    }

    std::string path_;
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    bool committed_ = false;
};

void check_read_to_end(const capture_reader& reader) {
    if (reader.ended_with_error()) {
        throw capture_error(reader.path() + ": read error, merge abandoned (" +
                            reader.error_text() + ")");
    }
}

}  // namespace

// Records are copied as stored, never decoded and rebuilt, so that every byte, length and
// timestamp of both captures survives the merge.
std::string pcap_processor::merge_pcaps(std::string pcap_path) {
    capture_reader base(filePath);
    capture_reader attack(pcap_path);
    if (base.link_type() != attack.link_type()) {
        throw capture_error("cannot merge captures of different link types: " + filePath + " has " +
                            capture_reader::describe_link_type(base.link_type()) + ", " +
                            pcap_path + " has " +
                            capture_reader::describe_link_type(attack.link_type()));
    }
    int snaplen = std::max(pcap_snapshot(base.handle()), pcap_snapshot(attack.handle()));
    if (snaplen <= 0) {
        snaplen = 262144;
    }
    merged_capture_writer writer(filePath, base.link_type(), snaplen);

    // Two-way merge; on equal times the attack record goes first.
    bool base_left = base.next();
    bool attack_left = attack.next();
    while (base_left) {
        if (attack_left && attack.current().timestamp <= base.current().timestamp) {
            writer.write(attack.current());
            attack_left = attack.next();
        } else {
            writer.write(base.current());
            base_left = base.next();
        }
    }
    check_read_to_end(base);
    while (attack_left) {
        writer.write(attack.current());
        attack_left = attack.next();
    }
    check_read_to_end(attack);

    writer.commit();
    return writer.path();
}

namespace {

// a + b, held at the int64 range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b < 0 ? INT64_MIN : INT64_MAX;
    }
    return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? INT64_MIN : INT64_MAX;
    }
    return r;
}

}  // namespace

void pcap_processor::warn_if_ended_early(const capture_reader& sniffer) {
    if (!sniffer.ended_with_error()) {
        return;
    }
    endedEarly = true;
    endedEarlyReason = sniffer.error_text();
    std::cerr << "pcapstats: warning: " << filePath << ": capture ends early after record "
              << sniffer.records_read() << " (" << endedEarlyReason
              << "); the statistics cover the records read" << std::endl;
}

void pcap_processor::collect_statistics() {
    if (!file_exists(filePath)) {
        return;
    }
    undecodedPackets = 0;
    intervalCloseTime = std::chrono::nanoseconds(0);
    endedEarly = false;
    endedEarlyReason.clear();

    std::cout << "Loading pcap..." << std::endl;
    capture_reader sniffer(filePath);
    capture_reader snifferOverview(filePath);
    sniffer.require_supported_link_type();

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
    std::cout << "empty loop: " << static_cast<double>(overview_us.count()) * 1e-6 << " sec"
              << std::endl;

    const std::int64_t captureDuration = saturating_sub(lastpkt.count(), firstTimestamp.count());
    if (!has_packets) {
        std::cout << "ERROR: PCAP file is empty!"
                  << "\n";
        warn_if_ended_early(sniffer);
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
            intervalCloseTime += std::chrono::steady_clock::now() - closeStart;
            barrier = saturating_add(barrier, timeInterval);
            intervalStartTimestamp = lastPktTimestamp;
        }
        stats.incrementPacketCount();
        capture_reader::decoded_packet packet = sniffer.decode(seeThroughVlan);
        if (packet.pdu) {
            process_packets(*packet.pdu, packet.size, lastPktTimestamp);
        } else {
            // Headers that cannot be parsed: the packet still counts, with what was captured.
            stats.addPacketSize(record.caplen);
            ++undecodedPackets;
        }
        lastProcessedPacket = Tins::Timestamp(lastPktTimestamp);
        ++done;
        if (progress) {
            progress(done, totalPackets);
        }
    } while (sniffer.next());

    warn_if_ended_early(sniffer);
    if (undecodedPackets > 0) {
        std::cerr << "pcapstats: warning: " << filePath << ": " << undecodedPackets
                  << " packet(s) could not be decoded; they count with their captured length only"
                  << std::endl;
    }
    stats.setTimestampLastPacket(lastProcessedPacket);
}

void pcap_processor::write_to_database(std::string database_path) {
    stats.writeToDatabase(database_path);
}
