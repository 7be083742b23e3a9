// The pcapng block reader: the packet records of a pcapng file held in memory, each with
// the link type, snapshot length and timestamp rules of its own interface.
#ifndef PCAPSTATS_PCAPNG_READER_H
#define PCAPSTATS_PCAPNG_READER_H

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Walks the blocks of a pcapng file from its first byte. Libpcap refuses a file whose
// interfaces differ in link type or snapshot length as soon as it meets the second one;
// this reader keeps every interface's own, so that such files are read whole. Where
// libpcap reads a file, the records (bytes, lengths, timestamps in microseconds) and the
// record a damaged block ends the walk at are the ones libpcap gives.
//
// Enhanced, simple and obsolete packet blocks are records; interface description blocks
// are taken in; a section header block starts a new section, with its own byte order and
// interfaces; every other block is skipped.
class pcapng_reader {
  public:
    // Whether `size` bytes at `data` start with a section header block.
    static bool is_pcapng(const std::uint8_t* data, std::size_t size);

    // The bytes must stay valid while the reader is used.
    pcapng_reader(const std::uint8_t* data, std::size_t size);

    enum class outcome {
        record,     // a record is current
        end,        // the last block ended exactly at the end of the bytes
        cut_short,  // a block runs past the end of the bytes; error() says how
        damaged,    // a block cannot be read; error() says why
    };
    // Reads blocks up to and including the next record.
    outcome next();

    // The current record, its header filled as libpcap fills it for microsecond timestamps.
    const pcap_pkthdr& header() const { return header_; }
    // Its timestamp in microseconds since the epoch, and whether it lies within the years
    // of time_span (if_tsresol and if_tsoffset can place it far outside; it is then the
    // nearest end of them).
    std::int64_t timestamp() const { return timestamp_; }
    bool timestamp_in_range() const { return timestamp_in_range_; }
    const std::uint8_t* data() const { return record_data_; }
    // The DLT value of the current record's interface, as pcap_datalink reports it.
    int link_type() const { return record_link_type_; }

    // Every interface met so far, in file order across sections: its DLT value and the
    // snapshot length its block states (0 when it states none).
    struct interface_info {
        int link_type;
        std::uint32_t snaplen;
    };
    const std::vector<interface_info>& interfaces_met() const { return met_; }

    // Offset of the next block; everything before it has been handed out.
    std::size_t offset() const { return offset_; }

    // The walk goes on in `size` bytes at `data` that start with the bytes from offset() on,
    // and may hold more: the next window of a file read in parts. A block that was cut
    // short is read again; the sections and interfaces seen so far hold on.
    void rebase(const std::uint8_t* data, std::size_t size);
    const std::string& error() const { return error_; }

  private:
    struct interface {
        int link_type = 0;  // DLT value
        std::uint32_t snaplen = 0;
        std::uint64_t units_per_second = 1000000;  // if_tsresol
        bool binary_resolution = false;
        std::uint64_t offset_seconds = 0;  // if_tsoffset, a signed count in two's complement
    };

    outcome fail(outcome how, std::string why);
    bool take_section_header(const std::uint8_t* body, std::size_t size);
    bool take_interface(const std::uint8_t* body, std::size_t size);
    // Makes the packet at `packet` the current record; false when the block is damaged.
    bool take_packet(std::uint32_t block_type, std::uint32_t interface_id, std::uint64_t units,
                     std::uint32_t caplen, std::uint32_t len, const std::uint8_t* packet,
                     std::size_t room);
    std::uint32_t load32(const std::uint8_t* p) const;
    std::uint16_t load16(const std::uint8_t* p) const;

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    bool swapped_ = false;  // the current section is in the other byte order
    std::vector<interface> interfaces_;
    std::vector<interface_info> met_;
    std::string error_;
    outcome failed_ = outcome::end;  // how the walk ended, once error_ is set

    pcap_pkthdr header_{};
    std::int64_t timestamp_ = 0;
    bool timestamp_in_range_ = true;
    const std::uint8_t* record_data_ = nullptr;
    int record_link_type_ = 0;
};

#endif  // PCAPSTATS_PCAPNG_READER_H
