// The export of a store: its rows in the order of each table's key and the capture-wide
// averages of file_statistics.
#ifndef PCAPSTATS_EXPORT_ROWS_H
#define PCAPSTATS_EXPORT_ROWS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/statistics.h"

// Rows of the distribution tables as the export writes them, their texts borrowed from
// the store that made them.
struct distribution_row {
    const std::string* address;
    int value;
    int count;
};
struct protocol_row {
    const std::string* address;
    const std::string* protocol;
    int count;
};
struct mac_row {
    const std::string* address;
    const std::string* mac;
};
struct port_row {
    const std::string* address;
    const std::string* direction;
    int port;
    int count;
};

// Rows that come in the order of their table's key already: for_each(visit) calls visit
// once per row, in that order, and `size` is about how many rows that makes. They are
// made as they are visited, so that a table of millions of rows needs no copy of them.
template <class Row>
struct ordered_rows {
    std::function<void(const std::function<void(const Row&)>& visit)> for_each;
    std::size_t size = 0;
};

// The one row of file_statistics. Figures without a defined value are NaN; the database
// stores them as NULL.
struct file_figures {
    std::int64_t packetCount = 0;
    float captureDuration = 0;
    std::string timestampFirstPacket;
    std::string timestampLastPacket;
    float avgPacketRate = 0;
    float avgPacketSize = 0;
    float avgPacketsSentPerHost = 0;
    float avgBandwidthIn = 0;
    float avgBandwidthOut = 0;
};
file_figures fileFigures(const statistics& store);

// The rows of a store's tables, in the order of their keys, made as they are visited. Each
// table's key begins with an address text, so the addresses are ordered by text once, and
// each table then visits its rows address by address. The rows borrow from this object and
// from the store, which must stay alive and unchanged while they are read.
class export_rows {
  public:
    explicit export_rows(const statistics& store);

    ordered_rows<host_view::row> hosts() const;
    ordered_rows<distribution_row> values(distributions::kind distribution) const;
    ordered_rows<protocol_row> protocols() const;
    ordered_rows<port_row> ports() const;
    ordered_rows<mac_row> macs() const;
    // The conversations that get a row: those of two segments or more.
    ordered_rows<conversation_row> conversations() const;

  private:
    struct text_order {
        explicit text_order(const address_ids& texts);
        std::vector<address_ids::id> ids;  // in the order of their texts
        std::vector<std::uint32_t> place;  // by id: where it is in `ids`
    };
    const statistics& store_;
    statistics::contents_view in_;
    text_order order_;
    text_order protocolOrder_;
};

#endif  // PCAPSTATS_EXPORT_ROWS_H
