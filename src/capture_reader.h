// The capture reader: the records of a pcap or pcapng file, as stored, in file order.
#ifndef PCAPSTATS_CAPTURE_READER_H
#define PCAPSTATS_CAPTURE_READER_H

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "pcapng_reader.h"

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
    // The DLT value the bytes are decoded by: the file's, or in a pcapng file the one of
    // the record's interface.
    int link_type = 0;
};

// Reads the records of a pcap or pcapng file in file order. All reading of captures goes
// through here, so that error handling lives in one place. Libpcap is used directly because
// libtins' sniffer drops records it cannot parse and ends a walk on a read error as if the file had
// ended.
//
// Records of a classic pcap file are served from a read-only memory mapping instead of
// libpcap's copying reads, for as long as they are whole and within the snapshot length;
// the bytes, lengths and timestamps are the ones libpcap gives. Libpcap takes over at the
// first record the mapping cannot serve as stored.
//
// A pcapng file that libpcap opens is read from the mapping by the pcapng block reader,
// which also reads interfaces of different link types and snapshot lengths (libpcap stops
// at the first such interface); each record carries its interface's link type. Libpcap
// reads what cannot be mapped (standard input, say).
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
    // The link type libpcap reports: the file's, or that of a pcapng file's first
    // interface. A record's own is in capture_record::link_type.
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

    // Throws capture_error, naming the file and its link type, unless its records can be
    // decoded.
    void require_supported_link_type() const;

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
    bool next_pcapng();
    bool hand_over_to_libpcap();
    // Whether the file is now longer than the mapping: it was written to after it was mapped.
    bool grew_since_mapped() const;
    // Gives back the mapped pages before `offset`, once a release step has been passed.
    void release_pages_before(std::size_t offset);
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
    std::unique_ptr<pcapng_reader> pcapng_;  // the blocks of a mapped pcapng file
};

#endif  // PCAPSTATS_CAPTURE_READER_H
