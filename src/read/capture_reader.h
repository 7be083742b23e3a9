// Stage 1, reading (src/read, above common): the records of a capture file as stored, pcap
// and pcapng, the spool for a pipe or a compressed capture, the selection, the file's digest.
//
// The capture reader: the records of a pcap or pcapng file, as stored, in file order.
#ifndef PCAPSTATS_CAPTURE_READER_H
#define PCAPSTATS_CAPTURE_READER_H

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "read/file_digest.h"
#include "read/pcapng_reader.h"
#include "read/record_selection.h"

// A capture that cannot be opened, read or used; what() names the file and the reason.
class capture_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One record of a capture file as stored: its bytes, lengths and timestamp.
struct capture_record {
    // Microseconds since the epoch, held to the years of time_span.
    std::chrono::microseconds timestamp{0};
    // False for a timestamp the file cannot mean: a classic record's fraction of one second
    // or more, or one outside the years of time_span.
    bool timestamp_valid = true;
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
// Records of a classic pcap file are served from the reader's own buffer, read in large
// chunks, instead of libpcap's record-by-record reads, for as long as they are whole and
// within the snapshot length; the bytes, lengths and timestamps are the ones libpcap
// gives. Libpcap takes over at the first record the buffer cannot serve as stored.
//
// A pcapng file that libpcap opens is read in chunks by the pcapng block reader, which
// also reads interfaces of different link types and snapshot lengths (libpcap stops at the
// first such interface); each record carries its interface's link type. Libpcap reads
// what is not a regular file.
class capture_reader {
  public:
    enum class read_path {
        direct_when_simple,  // the reader's own reads while the records allow, libpcap otherwise
        libpcap_only,
    };

    // Opens `path`; throws capture_error when it is not a readable capture. Messages and
    // path() name the capture `name` when given (the capture a spool holds), else `path`.
    explicit capture_reader(const std::string& path, read_path how = read_path::direct_when_simple,
                            const std::string& name = {});
    ~capture_reader();
    capture_reader(const capture_reader&) = delete;
    capture_reader& operator=(const capture_reader&) = delete;

    const std::string& path() const { return path_; }
    // The link type libpcap reports: the file's, or that of a pcapng file's first
    // interface. A record's own is in capture_record::link_type.
    int link_type() const { return link_type_; }
    pcap_t* handle() { return handle_; }

    // From now on the walk gives only the records `selection` keeps (none: every record);
    // it must outlive the walk.
    void select(const record_selection* selection) { selection_ = selection; }

    // Reads the next record the selection keeps; false at the end of the file or at a read
    // error. The record's bytes stay valid until the next call.
    bool next();
    const capture_record& current() const { return current_; }
    // The records given so far, and those read from the file, given or left out.
    std::uint64_t records_read() const { return kept_; }
    std::uint64_t records_seen() const { return records_; }
    // The records the selection left out so far: by their time, by its filter.
    std::uint64_t out_of_range() const { return out_of_range_; }
    std::uint64_t filtered_out() const { return filtered_out_; }
    // How many records given have a timestamp that is not valid
    // (capture_record::timestamp_valid).
    std::uint64_t bad_timestamps() const { return bad_timestamps_; }
    // The earliest and latest timestamps of the records given so far (0 before the first).
    std::chrono::microseconds earliest_timestamp() const {
        return kept_ ? earliest_ : std::chrono::microseconds(0);
    }
    std::chrono::microseconds latest_timestamp() const {
        return kept_ ? latest_ : std::chrono::microseconds(0);
    }
    // Whether the reader serves the records itself (its buffered reads of a classic or a
    // pcapng file) rather than through libpcap.
    bool direct() const { return source_ != record_source::libpcap; }

    // True when the walk ended on a read error (a capture cut short, say) rather than at
    // the end of the file; error_text() then tells what libpcap reported.
    bool ended_with_error() const { return !error_.empty(); }
    const std::string& error_text() const { return error_; }

    // A SHA-256 digest of the file this reader reads, made on a thread of its own from
    // now on, while this walk and any other read the file.
    std::unique_ptr<file_digest> digest_file() const;

    // What the file says of itself: "pcap", "pcap-ns" or "pcapng", and each interface's link
    // type (DLT value) and stated snapshot length, as far as the walk has met them.
    struct interface_info {
        int link_type;
        std::uint32_t snaplen;
    };
    std::string format() const;
    std::vector<interface_info> interfaces() const;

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
    enum class record_source { libpcap, classic_reads, pcapng_reads };

    // The next record of the file, whether the selection keeps it or not.
    bool next_record();
    void read_directly_if_simple();
    void stop_reading_directly();
    bool next_read();
    bool fill_buffer();
    // Whether the buffer holds the next record's header and, unless its captured length is
    // past the snapshot length, its bytes.
    bool next_record_buffered() const;
    bool next_pcapng();
    bool refill_pcapng();
    bool hand_over_to_libpcap();
    // Makes the record at `data`, whose header is record_header_, the current one and
    // counts it.
    void serve(const std::uint8_t* data, std::chrono::microseconds timestamp, bool timestamp_valid);
    void serve_from_libpcap(const pcap_pkthdr* header, const std::uint8_t* data);

    enum class file_kind { unknown, classic_microseconds, classic_nanoseconds, other };
    file_kind kind_of_file() const;

    std::string path_;
    pcap_t* handle_ = nullptr;
    int link_type_ = 0;
    capture_record current_;
    std::uint64_t records_ = 0;
    std::uint64_t kept_ = 0;
    std::uint64_t out_of_range_ = 0, filtered_out_ = 0;
    std::uint64_t bad_timestamps_ = 0;
    const record_selection* selection_ = nullptr;
    std::string error_;
    file_kind kind_ = file_kind::unknown;

    record_source source_ = record_source::libpcap;
    pcap_pkthdr record_header_{};  // the current record's header, as libpcap would fill it

    // The buffered reads: bytes [0, buffered_) of the buffer are the file's up to
    // read_offset_. In a classic file the next record header is at buffer_pos_; in a pcapng
    // file the block reader walks the buffer.
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffered_ = 0;
    std::size_t buffer_pos_ = 0;
    std::uint64_t read_offset_ = 0;
    bool swapped_ = false;  // written in the other byte order
    bool nanoseconds_ = false;
    std::uint32_t snaplen_ = 0;

    std::unique_ptr<pcapng_reader> pcapng_;  // the blocks of a pcapng file, in the buffer

    std::chrono::microseconds earliest_{INT64_MAX}, latest_{INT64_MIN};
    // The interfaces the block reader met, kept when it is gone.
    std::vector<pcapng_reader::interface_info> pcapng_interfaces_;
};

#endif  // PCAPSTATS_CAPTURE_READER_H
