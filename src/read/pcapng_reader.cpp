/*
 * Walks pcapng blocks in a buffer the caller owns. next() checks a block's lengths, steps over it
 * and passes its body on, until a packet block yields a record. A section header sets the byte
 * order for the loads that follow and empties the interface list; interface blocks refill it, and
 * packets index it for their snapshot length and timestamp units. The first failure is kept and
 * returned again by later calls, except that rebase() clears a block cut short, so that the walk
 * can resume with more bytes.
 */
#include "read/pcapng_reader.h"

#include <cstring>

#include "common/time_span.h"
#include "common/wire_format.h"

namespace {

// Its bytes read the same in both directions, so a section header is recognised before its byte
// order is known.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Block type and total length before the body, the total length again after it.
constexpr std::size_t kBlockHeaderSize = 8;
constexpr std::size_t kBlockTrailerSize = 4;
// Libpcap refuses larger blocks.
constexpr std::uint32_t kMaxBlockSize = 16u << 20;
// Libpcap's snapshot length for an interface that gives none or a larger one.
constexpr std::uint32_t kMaxSnaplen = 262144;

constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTsresol = 9;
constexpr std::uint16_t kOptionTsoffset = 14;

constexpr std::uint64_t kMicrosPerSecond = 1000000;

// The DLT value libpcap reports for a link type of the file format, where they differ.
int dlt_of_link_type(std::uint16_t link_type) {
    switch (link_type) {
        case 100:
            return DLT_ATM_RFC1483;
        case 101:
            return DLT_RAW;
        case 102:
            return DLT_SLIP_BSDOS;
        case 103:
            return DLT_PPP_BSDOS;
        default:
            return link_type;
    }
}

}  // namespace

bool pcapng_reader::is_pcapng(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && wire::load32(data, false) == kSectionHeader;
}

pcapng_reader::pcapng_reader(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(size) {}

// Follows the byte order of the latest section header; the caller must have checked that the bytes
// are there.
std::uint32_t pcapng_reader::load32(const std::uint8_t* p) const {
    return wire::load32(p, swapped_);
}

std::uint16_t pcapng_reader::load16(const std::uint8_t* p) const {
    return wire::load16(p, swapped_);
}

// Byte order, interfaces and the current record stay as they are, so data() still points into the
// former bytes until next() finds another record. A damaged walk stays failed, since more bytes
// cannot mend it.
void pcapng_reader::rebase(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    offset_ = 0;
    if (failed_ == outcome::cut_short) {
        error_.clear();
        failed_ = outcome::end;
    }
}

pcapng_reader::outcome pcapng_reader::fail(outcome how, std::string why) {
    // The text must not be empty: next() takes a non-empty `error_` as the sign that the walk has
    // failed.
    error_ = std::move(why);
    failed_ = how;
    return how;
}

pcapng_reader::outcome pcapng_reader::next() {
    if (!error_.empty()) {
        return failed_;
    }
    for (;;) {
        const std::size_t left = size_ - offset_;
        // Not recorded as a failure, so the walk can go on after a rebase().
        if (left == 0) {
            return outcome::end;
        }
        if (left < kBlockHeaderSize) {
            return fail(outcome::cut_short,
                        "a block header is cut short after " + std::to_string(left) + " bytes");
        }
        const std::uint8_t* block = data_ + offset_;
        std::uint32_t type = load32(block);
        if (type == kSectionHeader) {
            // A new section says its byte order right after the block length.
            if (left < kBlockHeaderSize + 4) {
                return fail(outcome::cut_short, "a section header block is cut short");
            }
            // Loaded without swapping, so the value itself tells the order: 0x4D3C2B1A means the
            // other one. This has to be settled before the total length is loaded below, which is
            // already in the new section's order.
            const std::uint32_t magic = wire::load32(block + kBlockHeaderSize, false);
            if (magic == kByteOrderMagic) {
                swapped_ = false;
            } else if (magic == __builtin_bswap32(kByteOrderMagic)) {
                swapped_ = true;
            } else {
                return fail(outcome::damaged, "a section header block has no byte-order magic");
            }
            type = kSectionHeader;
        }
        const std::uint32_t total = load32(block + 4);
        // The total counts header and trailer, so 12 is the least, for an empty body. A smaller
        // value would make `body_size` wrap around, and a zero would keep the walk at the same
        // block.
        if (total < kBlockHeaderSize + kBlockTrailerSize || total % 4 != 0) {
            return fail(outcome::damaged, "a block of type " + std::to_string(type) +
                                              " has the impossible length " +
                                              std::to_string(total));
        }
        // Tested before the bytes left, so that an absurd length counts as damage and not as a
        // block that more bytes could complete.
        if (total > kMaxBlockSize) {
            return fail(outcome::damaged, "a block of type " + std::to_string(type) + " of " +
                                              std::to_string(total) + " bytes is too large");
        }
        if (total > left) {
            return fail(outcome::cut_short,
                        "a block of type " + std::to_string(type) + " of " + std::to_string(total) +
                            " bytes is cut short after " + std::to_string(left));
        }
        // Within the buffer, because the whole block was just found to be there.
        if (load32(block + total - kBlockTrailerSize) != total) {
            return fail(outcome::damaged, "a block of type " + std::to_string(type) +
                                              " ends with a length other than its own");
        }
        const std::uint8_t* body = block + kBlockHeaderSize;
        const std::size_t body_size = total - kBlockHeaderSize - kBlockTrailerSize;
        // Every cut_short return comes before this step, so offset() still names the start of the
        // incomplete block and the caller can supply it again from there.
        offset_ += total;

        switch (type) {
            case kSectionHeader:
                if (!take_section_header(body, body_size)) {
                    return outcome::damaged;
                }
                break;
            case kInterfaceDescription:
                if (!take_interface(body, body_size)) {
                    return outcome::damaged;
                }
                break;
            case kEnhancedPacket:
            case kObsoletePacket: {
                // Interface (32 bits, or 16 bits and 16 of drops in the obsolete block),
                // timestamp (high and low words), captured and original length.
                const bool enhanced = type == kEnhancedPacket;
                if (body_size < 20) {
                    return fail(outcome::damaged, enhanced ? "an enhanced packet block is too short"
                                                           : "a packet block is too short");
                }
                // The high word comes first: words 1 and 5 make 4294967301 units. The room left
                // after the 20 fixed bytes may also hold padding and options, so it is an upper
                // bound for the captured length, not its value.
                if (!take_packet(type, enhanced ? load32(body) : load16(body),
                                 std::uint64_t{load32(body + 4)} << 32 | load32(body + 8),
                                 load32(body + 12), load32(body + 16), body + 20, body_size - 20)) {
                    return outcome::damaged;
                }
                return outcome::record;
            }
            case kSimplePacket: {
                // The original length only: the record is what the first interface's
                // snapshot length kept of it, and has no timestamp.
                if (body_size < 4) {
                    return fail(outcome::damaged, "a simple packet block is too short");
                }
                // With a snapshot length of 96, a packet of 1500 bytes has 96 captured ones.
                // Without any interface the length stays uncut and take_packet() refuses the
                // block, as interface 0 is not described.
                const std::uint32_t len = load32(body);
                std::uint32_t caplen = len;
                if (!interfaces_.empty() && caplen > interfaces_[0].snaplen) {
                    caplen = interfaces_[0].snaplen;
                }
                if (!take_packet(type, 0, 0, caplen, len, body + 4, body_size - 4)) {
                    return outcome::damaged;
                }
                return outcome::record;
            }
            default:
                break;  // statistics, name resolution, secrets, custom blocks: not records
        }
    }
}

bool pcapng_reader::take_section_header(const std::uint8_t* body, std::size_t size) {
    // Byte-order magic, major and minor version, section length.
    if (size < 16) {
        fail(outcome::damaged, "a section header block is too short");
        return false;
    }
    // Only the major version is checked; the minor version and the section length are not looked
    // at.
    if (load16(body + 4) != 1) {
        fail(outcome::damaged,
             "a section has the unknown major version " + std::to_string(load16(body + 4)));
        return false;
    }
    interfaces_.clear();  // each section describes its own interfaces
    return true;
}

bool pcapng_reader::take_interface(const std::uint8_t* body, std::size_t size) {
    // Link type (16 bits), reserved (16 bits), snapshot length, options.
    if (size < 8) {
        fail(outcome::damaged, "an interface description block is too short");
        return false;
    }
    interface ifc;
    ifc.link_type = dlt_of_link_type(load16(body));
    ifc.snaplen = load32(body + 4);
    // Saved before the limit is applied: an interface that states 0 is read with 262144 but listed
    // in `met_` with 0.
    const std::uint32_t stated_snaplen = ifc.snaplen;
    if (ifc.snaplen == 0 || ifc.snaplen > kMaxSnaplen) {
        ifc.snaplen = kMaxSnaplen;
    }
    bool saw_tsresol = false;
    bool saw_tsoffset = false;
    std::size_t at = 8;
    // The end-of-options mark may be missing; the options then end with the body.
    while (at < size) {
        if (size - at < 4) {
            fail(outcome::damaged, "an interface option is cut short");
            return false;
        }
        const std::uint16_t code = load16(body + at);
        const std::uint16_t length = load16(body + at + 2);
        // Values are padded to four bytes: a length of 1 takes 4, 5 takes 8, 8 takes 8. The sum is
        // made in size_t, so 65535 gives 65536 and does not wrap to 0.
        const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        at += 4;
        // Compared by subtraction, as `at` never exceeds `size` here. Stepping over the value
        // before its code is examined lets unknown options be skipped.
        if (size - at < padded) {
            fail(outcome::damaged, "an interface option runs past its block");
            return false;
        }
        const std::uint8_t* value = body + at;
        at += padded;
        if (code == kOptionEnd) {
            if (length != 0) {
                fail(outcome::damaged, "an interface's end of options has a length");
                return false;
            }
            break;
        }
        if (code == kOptionTsresol) {
            if (length != 1 || saw_tsresol) {
                fail(outcome::damaged, "an interface has a malformed timestamp resolution");
                return false;
            }
            saw_tsresol = true;
            const std::uint8_t resolution = value[0];
            const unsigned exponent = resolution & 0x7fu;
            // Negative powers of 2 when the high bit is set, of 10 otherwise.
            if ((resolution & 0x80u) != 0 ? exponent > 63 : exponent > 19) {
                fail(outcome::damaged, "an interface's timestamp resolution is too fine");
                return false;
            }
            ifc.binary_resolution = (resolution & 0x80u) != 0;
            ifc.units_per_second = 1;
            for (unsigned k = 0; k < exponent; ++k) {
                ifc.units_per_second *= ifc.binary_resolution ? 2 : 10;
            }
        } else if (code == kOptionTsoffset) {
            if (length != 8 || saw_tsoffset) {
                fail(outcome::damaged, "an interface has a malformed timestamp offset");
                return false;
            }
            saw_tsoffset = true;
            std::uint64_t offset = 0;
            // Copied bytewise, because the value need not lie on an eight-byte boundary.
            std::memcpy(&offset, value, sizeof offset);
            ifc.offset_seconds = swapped_ ? __builtin_bswap64(offset) : offset;
        }
    }
    // The position in this list is the number packets name their interface by, so each accepted
    // block must add exactly one entry, in file order. `met_` grows alongside but is not emptied
    // by a new section.
    interfaces_.push_back(ifc);
    met_.push_back({ifc.link_type, stated_snaplen});
    return true;
}

// All checks come before the first assignment, so a refused packet leaves the former record's
// fields untouched.
bool pcapng_reader::take_packet(std::uint32_t block_type, std::uint32_t interface_id,
                                std::uint64_t units, std::uint32_t caplen, std::uint32_t len,
                                const std::uint8_t* packet, std::size_t room) {
    if (interface_id >= interfaces_.size()) {
        fail(outcome::damaged,
             "a packet of the undescribed interface " + std::to_string(interface_id));
        return false;
    }
    const interface& ifc = interfaces_[interface_id];
    if (caplen > ifc.snaplen) {
        fail(outcome::damaged, "a packet of " + std::to_string(caplen) +
                                   " captured bytes exceeds its interface's snapshot length " +
                                   std::to_string(ifc.snaplen));
        return false;
    }
    if (caplen > room) {
        fail(outcome::damaged,
             "a block of type " + std::to_string(block_type) + " is shorter than its packet");
        return false;
    }
    // Whole seconds, then the fraction in microseconds, rounded down. The units are
    // unsigned and the offset signed: their sum, taken exactly, may lie far outside the
    // years a timestamp may name; such a record keeps the nearest end of them.
    const __int128 seconds = static_cast<__int128>(units / ifc.units_per_second) +
                             static_cast<std::int64_t>(ifc.offset_seconds);
    const std::uint64_t fraction = units % ifc.units_per_second;
    std::uint64_t micros = 0;
    if (ifc.units_per_second == kMicrosPerSecond) {
        micros = fraction;
    } else if (!ifc.binary_resolution && ifc.units_per_second > kMicrosPerSecond) {
        // Both are powers of ten, so the divisor is exact: for nanoseconds it is 1000, and a
        // fraction of 500000123 gives 500000.
        micros = fraction / (ifc.units_per_second / kMicrosPerSecond);
    } else if (!ifc.binary_resolution) {
        // Coarser than microseconds: for milliseconds the factor is 1000, and 250 gives 250000.
        micros = fraction * (kMicrosPerSecond / ifc.units_per_second);
    } else {
        // The fraction can come close to 2^63, so its product with a million needs 128 bits. With
        // 1024 units per second, 512 gives 500000.
        micros = static_cast<std::uint64_t>(static_cast<unsigned __int128>(fraction) *
                                            kMicrosPerSecond / ifc.units_per_second);
    }
    // The fraction counts forward even before the epoch: -1 second and 250000 microseconds make
    // -750000.
    const __int128 total = seconds * static_cast<__int128>(kMicrosPerSecond) + micros;
    timestamp_ = time_span::held(total, timestamp_in_range_);
    // The header as libpcap fills it, the seconds wrapped around.
    header_.ts.tv_sec = static_cast<time_t>(units / ifc.units_per_second + ifc.offset_seconds);
    header_.ts.tv_usec = static_cast<suseconds_t>(micros);
    header_.caplen = caplen;
    header_.len = len;
    // Points into the caller's buffer without a copy, so the record lasts only as long as those
    // bytes do.
    record_data_ = packet;
    record_link_type_ = ifc.link_type;
    return true;
}
