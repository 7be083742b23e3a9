#include "pcap_processor.h"

#include <sys/stat.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>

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
    v1[1] = data[10];                          // packet type
    std::memcpy(&v1[2], &data[8], 2);          // ARPHRD type
    v1[4] = 0;
    v1[5] = data[11];                          // address length
    std::memcpy(&v1[6], &data[12], 8);         // address
    std::memcpy(&v1[14], &data[0], 2);         // protocol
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

}  // namespace

capture_reader::capture_reader(const std::string& path) : path_(path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw capture_error(path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw capture_error(path + ": is a directory, not a capture file");
    }
    handle_ = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO,
                                                      errbuf);
    if (handle_ == nullptr) {
        throw capture_error(path + ": not a readable pcap or pcapng capture (" + errbuf + ")");
    }
    link_type_ = pcap_datalink(handle_);
}

capture_reader::~capture_reader() {
    if (handle_ != nullptr) {
        pcap_close(handle_);
    }
}

bool capture_reader::next() {
    if (handle_ == nullptr || !error_.empty()) {
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
        ++records_;
        current_.header = header;
        current_.data = data;
        current_.caplen = header->caplen;
        current_.len = header->len;
        current_.timestamp = to_micros(header->ts);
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

std::unique_ptr<Tins::PDU> capture_reader::decode(bool see_through_vlan) const {
    const std::uint8_t* data = current_.data;
    const std::uint32_t size = current_.caplen;
    std::unique_ptr<Tins::PDU> pdu;
    try {
        switch (link_type_) {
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
                pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type_, data, size, false));
                break;
        }
    } catch (const Tins::exception_base&) {
        // Headers that cannot be parsed: the record still counts, undecoded.
        return nullptr;
    }
    if (pdu && see_through_vlan) {
        strip_vlan_tags(*pdu);
    }
    return pdu;
}

std::uint32_t capture_reader::packet_size(const Tins::PDU& decoded) const {
    std::uint32_t size = decoded.size();
    if (link_type_ == kDltLinuxSll2) {
        size += kSll2HeaderSize - kSllHeaderSize;
    }
    return size;
}

capture_reader::iterator::iterator(capture_reader* reader) : reader_(reader) { ++*this; }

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

void pcap_processor::process_packets(const Tins::PDU&, std::uint32_t sizeCurrentPacket,
                                     std::chrono::microseconds) {
    stats.addPacketSize(sizeCurrentPacket);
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

std::string pcap_processor::merge_pcaps(std::string) { return {}; }

void pcap_processor::collect_statistics() {}

void pcap_processor::write_to_database(std::string database_path) {
    stats.writeToDatabase(database_path);
}
