// Arbitrary bytes as a pcapng file, through the block reader: every record it hands out
// must lie within the bytes, and the walk must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "read/pcapng_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pcapng_reader reader(data, size);
    std::size_t records = 0;
    unsigned sum = 0;
    while (reader.next() == pcapng_reader::outcome::record) {
        const pcap_pkthdr& header = reader.header();
        // Reading every byte lets the address sanitizer catch a record past the input.
        for (std::uint32_t i = 0; i < header.caplen; ++i) {
            sum += reader.data()[i];
        }
        // Each record takes a block of at least 12 bytes.
        if (++records > size / 12 || reader.offset() > size) {
            std::abort();
        }
    }
    return static_cast<int>(sum & 0);
}
