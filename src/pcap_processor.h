// Capture processing: the reader every walk over a capture goes through, and the processor
// that binds one capture to one statistics store.
#ifndef PCAPSTATS_PCAP_PROCESSOR_H
#define PCAPSTATS_PCAP_PROCESSOR_H

#include <pcap/pcap.h>
#include <tins/tins.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "statistics.h"

// A capture that cannot be opened, read or used; what() names the file and the reason.
class capture_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One record of a capture file as stored: its bytes, lengths and timestamp.
struct capture_record {
    // Microseconds since the epoch; saturated at the int64 range for absurd values.
    std::chrono::microseconds timestamp{0};
    const std::uint8_t* data = nullptr;
    std::uint32_t caplen = 0;
    std::uint32_t len = 0;
    const pcap_pkthdr* header = nullptr;
};

// Reads the records of a pcap or pcapng file in file order and decodes their link layer.
// All reading of captures goes through here, so that link-layer support and error
// handling live in one place. Libpcap is used directly because libtins' sniffer drops
// records it cannot parse and ends a walk on a read error as if the file had ended.
//
// Records of a classic pcap file are served from a read-only memory mapping instead of
// libpcap's copying reads, for as long as they are whole and within the snapshot length;
// the bytes, lengths and timestamps are the ones libpcap gives. Libpcap reads any other
// file, and takes over at the first record the mapping cannot serve as stored.
class capture_reader {
  public:
    enum class read_path {
        mapped_when_simple,  // the mapping while the records allow it, libpcap otherwise
        libpcap_only,
    };

    // Opens `path`; throws capture_error when it is not a readable capture.
    explicit capture_reader(const std::string& path, read_path how = read_path::mapped_when_simple);
    ~capture_reader();
    capture_reader(const capture_reader&) = delete;
    capture_reader& operator=(const capture_reader&) = delete;

    const std::string& path() const { return path_; }
    int link_type() const { return link_type_; }
    pcap_t* handle() { return handle_; }

    // Reads the next record; false at the end of the file or at a read error.
    bool next();
    const capture_record& current() const { return current_; }
    std::uint64_t records_read() const { return records_; }
    // Whether the records are being served from the memory mapping.
    bool mapped() const { return map_ != nullptr; }

    // True when the walk ended on a read error (a capture cut short, say) rather than at
    // the end of the file; error_text() then tells what libpcap reported.
    bool ended_with_error() const { return !error_.empty(); }
    const std::string& error_text() const { return error_; }

    // Whether records of this link type can be decoded.
    static bool supported_link_type(int dlt);
    // Throws capture_error, naming the file and its link type, unless it can be decoded.
    void require_supported_link_type() const;
    // "276 (LINUX_SLL2, Linux cooked v2)" and the like.
    static std::string describe_link_type(int dlt);

    // A record decoded into a PDU chain, with its size as the dissection counts it: the size
    // of the chain plus any link-header bytes the chain does not represent. The size is
    // taken before VLAN tags are removed, so a tagged frame keeps its whole size.
    struct decoded_packet {
        std::unique_ptr<Tins::PDU> pdu;  // null when the headers cannot be parsed
        std::uint32_t size = 0;
    };
    // Decodes the current record as libtins would for its link type. With
    // `see_through_vlan`, 802.1Q and 802.1ad tags right after an Ethernet header are
    // removed from the chain.
    decoded_packet decode(bool see_through_vlan = false) const;
    // The same for bytes of a given link type, without a file.
    static decoded_packet decode_link_layer(int link_type, const std::uint8_t* data,
                                            std::uint32_t size, bool see_through_vlan);

    // Input iterator over the records; copies share the reader, so incrementing any of
    // them reads the next record. Only timestamps are kept: records are not decoded.
    class iterator {
      public:
        iterator() = default;
        explicit iterator(capture_reader* reader);
        std::chrono::microseconds operator*() const { return timestamp_; }
        iterator& operator++();
        iterator operator++(int);
        bool operator==(const iterator& o) const { return reader_ == o.reader_; }
        bool operator!=(const iterator& o) const { return reader_ != o.reader_; }

      private:
        capture_reader* reader_ = nullptr;
        std::chrono::microseconds timestamp_{0};
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

  private:
    void map_if_simple();
    void unmap();
    bool next_mapped();
    bool hand_over_to_libpcap();
    // Makes the record at `data` the current one and counts it.
    void serve(const pcap_pkthdr* header, const std::uint8_t* data);

    std::string path_;
    pcap_t* handle_ = nullptr;
    int link_type_ = 0;
    capture_record current_;
    std::uint64_t records_ = 0;
    std::string error_;

    // The mapping, while records are served from it.
    const std::uint8_t* map_ = nullptr;
    std::size_t map_size_ = 0;
    std::size_t map_offset_ = 0;    // of the next record header
    std::size_t map_released_ = 0;  // pages before this offset have been given back
    bool map_swapped_ = false;      // written in the other byte order
    bool map_nanoseconds_ = false;
    std::uint32_t map_snaplen_ = 0;
    pcap_pkthdr map_header_{};  // the current record's header, as libpcap would fill it
};

// Text forms of recently seen addresses, with their hashes, keyed by the addresses' bytes.
// libtins' to_string costs more than the rest of a packet's dissection, and a capture
// repeats few distinct addresses. Direct-mapped: a collision only means the text is made
// again.
template <std::size_t N>
class address_text_cache {
  public:
    // The texts of a packet's two addresses; both stay valid until the next call.
    template <class MakeFirst, class MakeSecond>
    std::pair<hashed_text, hashed_text> get_pair(const std::uint8_t* first,
                                                 const std::uint8_t* second, MakeFirst make_first,
                                                 MakeSecond make_second) {
        slot& a = fill(slots_[index(first)], first, make_first);
        slot& b_home = slots_[index(second)];
        // Two addresses of one slot: the second goes to a spare slot, not over the first.
        slot& b = (&b_home == &a && std::memcmp(a.key, second, N) != 0) ? spare_ : b_home;
        fill(b, second, make_second);
        return {{&a.text, a.hash, a.id}, {&b.text, b.hash, b.id}};
    }

    // The slot an address goes to.
    static std::size_t index(const std::uint8_t* bytes) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < N; ++i) {
            h = (h ^ bytes[i]) * 1099511628211ull;
        }
        return (h ^ (h >> 29)) & (kSlots - 1);
    }

  private:
    static constexpr std::size_t kSlots = 4096;
    struct slot {
        std::uint8_t key[N];
        bool used = false;
        std::string text;
        std::size_t hash = 0;
        std::uint64_t id = 0;  // new with every new text
    };

    template <class MakeText>
    static slot& fill(slot& s, const std::uint8_t* bytes, MakeText& make_text) {
        if (!s.used || std::memcmp(s.key, bytes, N) != 0) {
            std::memcpy(s.key, bytes, N);
            s.text = make_text();
            s.hash = std::hash<std::string>()(s.text);
            s.id = new_text_id();
            s.used = true;
        }
        return s;
    }

    std::vector<slot> slots_ = std::vector<slot>(kSlots);
    slot spare_;
};

// Binds one capture file to one statistics store.
class pcap_processor {
  public:
    // Tests (conformance checks and entropies) are on only when `tests` is exactly "True".
    pcap_processor(std::string path, std::string tests);

    static bool file_exists(const std::string& filePath);

    // Takes one packet apart and feeds the store.
    void process_packets(const Tins::Packet& pkt);
    // The same for a decoded chain whose size and timestamp the caller knows.
    void process_packets(const Tins::PDU& pdu_l2, std::uint32_t sizeCurrentPacket,
                         std::chrono::microseconds timestamp);

    // Timestamp of packet `after_packet_number` (from 1) in microseconds plus one, or -1
    // when there is no such packet or no such file.
    long double get_timestamp_mu_sec(int after_packet_number);

    // Merges the capture at `pcap_path` into this one by timestamp; returns the path of
    // the new file written next to this capture.
    std::string merge_pcaps(std::string pcap_path);

    // The statistics pass over the capture.
    void collect_statistics();

    void write_to_database(std::string database_path);

    statistics stats;
    std::string filePath;

    // Options of the command line.
    bool seeThroughVlan = false;
    // Called during the main walk with packets done and the total, when set.
    std::function<void(std::uint64_t, std::uint64_t)> progress;

    // Outcome of the last pass, for warnings and tests.
    std::uint64_t undecodedPackets = 0;
    // Time spent closing intervals, which the benchmark sets against the whole pass.
    std::chrono::steady_clock::duration intervalCloseTime{0};
    bool endedEarly = false;
    std::string endedEarlyReason;

  private:
    // Tells on standard error when a walk ended on a read error rather than at the end.
    void warn_if_ended_early(const capture_reader& sniffer);

    address_text_cache<4> ipv4Texts;
    address_text_cache<16> ipv6Texts;
    address_text_cache<6> macTexts;
};

#endif  // PCAPSTATS_PCAP_PROCESSOR_H
