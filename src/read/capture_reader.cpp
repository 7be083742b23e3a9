#include "read/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/time_span.h"
#include "common/wire_format.h"

namespace {

// Microseconds since the epoch of a libpcap timestamp, held to the span of time_span;
// `in_range` is false when it lay outside.
std::chrono::microseconds to_micros(const timeval& tv, bool& in_range) {
    const __int128 micros = static_cast<__int128>(tv.tv_sec) * 1000000 + tv.tv_usec;
    return std::chrono::microseconds(time_span::held(micros, in_range));
}

// A classic pcap record's timestamp from its two 32-bit fields. Both are unsigned, whatever
// the file's byte order: seconds run to 2106, and a fraction of a second or more (which
// the format does not allow, but files hold) adds to the seconds, as capinfos reads it.
struct classic_time {
    std::chrono::microseconds micros{0};
    bool fraction_valid = true;  // less than one second
    timeval header{};            // as a pcap writer takes it: microseconds
};
classic_time classic_timestamp(std::uint32_t seconds, std::uint32_t fraction, bool nanoseconds) {
    classic_time t;
    const std::uint32_t micros = nanoseconds ? fraction / 1000 : fraction;
    t.micros = std::chrono::microseconds(static_cast<std::int64_t>(seconds) * 1000000 + micros);
    t.fraction_valid = fraction < (nanoseconds ? 1000000000u : 1000000u);
    t.header.tv_sec = static_cast<time_t>(seconds);
    t.header.tv_usec = static_cast<suseconds_t>(micros);
    return t;
}

// Layout of classic pcap files: a 24-byte file header, then records of a 16-byte header
// (seconds, microseconds or nanoseconds, captured length, original length) and the bytes.
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr std::uint32_t kMagicNanoseconds = 0xa1b23c4d;
// Above this, libpcap treats a snapshot length as unset and substitutes its own.
constexpr std::uint32_t kMaxSimpleSnaplen = 262144;

using wire::load16;
using wire::load32;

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

// Captures are read in chunks of this size: small enough to stay in the cache while
// the chunk's records are decoded.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
// The largest pcapng block the block reader takes, and so the most its buffer grows to.
constexpr std::size_t kMaxPcapngBlock = std::size_t{16} << 20;

}  // namespace

capture_reader::capture_reader(const std::string& path, read_path how, const std::string& name)
    : path_(name.empty() ? path : name) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw capture_error(path_ + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw capture_error(path_ + ": is a directory, not a capture file");
    }
    handle_ =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (handle_ == nullptr) {
        throw capture_error(path_ + ": not a readable pcap or pcapng capture (" + errbuf + ")");
    }
    kind_ = kind_of_file();
    if (kind_ == file_kind::classic_nanoseconds) {
        // Libpcap divides a nanosecond fraction down as a signed number in the file's own
        // byte order; given as it is stored, it is read unsigned here.
        pcap_close(handle_);
        handle_ = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO,
                                                          errbuf);
        if (handle_ == nullptr) {
            throw capture_error(path_ + ": not a readable pcap or pcapng capture (" + errbuf + ")");
        }
    }
    link_type_ = pcap_datalink(handle_);
    if (how == read_path::direct_when_simple && path != "-") {
        read_directly_if_simple();
    }
}

capture_reader::~capture_reader() {
    stop_reading_directly();
    if (handle_ != nullptr) {
        pcap_close(handle_);
    }
}

// Libpcap keeps the handle: it has read the file header and decided the link type, and it
// takes over at the first record of a classic file it would not give as stored (cut short,
// longer than the snapshot length). The reads are of the file libpcap opened, so both see
// the same file; reading with pread leaves libpcap's position where it was.
//
// Both formats are read in chunks into one buffer: copying from the page cache costs less
// than faulting in the pages of a mapping, and the chunk is still in the cache when its
// records are decoded. Unlike a mapping, reads survive a file cut short by another process
// while it is read (logrotate's copytruncate): they find its new end, where a mapping
// raises SIGBUS.
void capture_reader::read_directly_if_simple() {
    std::FILE* file = pcap_file(handle_);
    struct stat st {};
    if (file == nullptr || ::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(kFileHeaderSize)) {
        return;
    }
    const int fd = fileno(file);
    std::uint8_t header[kFileHeaderSize];
    if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return;
    }
    if (const std::optional<classic_layout> layout = simple_classic_pcap(header)) {
        fd_ = fd;
        read_offset_ = kFileHeaderSize;
        buffer_.assign(kReadChunk + kRecordHeaderSize + layout->snaplen, 0);
        buffered_ = 0;
        buffer_pos_ = 0;
        swapped_ = layout->swapped;
        nanoseconds_ = layout->nanoseconds;
        snaplen_ = layout->snaplen;
        source_ = record_source::classic_reads;
        return;
    }
    if (!pcapng_reader::is_pcapng(header, sizeof header)) {
        return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    read_offset_ = 0;
    buffer_.assign(kReadChunk, 0);
    buffered_ = 0;
    buffer_pos_ = 0;
    // The block reader walks the file from its first block, a buffer at a time.
    pcapng_ = std::make_unique<pcapng_reader>(buffer_.data(), 0);
    source_ = record_source::pcapng_reads;
}

void capture_reader::stop_reading_directly() {
    if (pcapng_) {
        pcapng_interfaces_ = pcapng_->interfaces_met();
    }
    pcapng_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    source_ = record_source::libpcap;
}

// Keeps the bytes not yet handed out, moved to the front, and reads after them until the
// buffer is full or the file ends. False on a read error.
bool capture_reader::fill_buffer() {
    const std::size_t kept = buffered_ - buffer_pos_;
    std::memmove(buffer_.data(), buffer_.data() + buffer_pos_, kept);
    buffered_ = kept;
    buffer_pos_ = 0;
    while (buffered_ < buffer_.size()) {
        const ssize_t got = ::pread(fd_, buffer_.data() + buffered_, buffer_.size() - buffered_,
                                    static_cast<off_t>(read_offset_));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        buffered_ += static_cast<std::size_t>(got);
        read_offset_ += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool capture_reader::next_record_buffered() const {
    const std::size_t left = buffered_ - buffer_pos_;
    if (left < kRecordHeaderSize) {
        return false;
    }
    const std::uint32_t caplen = load32(buffer_.data() + buffer_pos_ + 8, swapped_);
    return caplen > snaplen_ || left - kRecordHeaderSize >= caplen;
}

bool capture_reader::next_read() {
    if (!next_record_buffered()) {
        if (!fill_buffer()) {
            // Libpcap reads the file again from this record, and reports what it meets.
            return hand_over_to_libpcap();
        }
        if (buffered_ == 0) {
            return false;  // the end of the file, at a record boundary
        }
        if (!next_record_buffered()) {
            return hand_over_to_libpcap();  // cut short
        }
    }
    const std::uint8_t* record = buffer_.data() + buffer_pos_;
    const std::uint32_t caplen = load32(record + 8, swapped_);
    if (caplen > snaplen_) {
        return hand_over_to_libpcap();
    }
    const classic_time t =
        classic_timestamp(load32(record, swapped_), load32(record + 4, swapped_), nanoseconds_);
    record_header_.ts = t.header;
    record_header_.caplen = caplen;
    record_header_.len = load32(record + 12, swapped_);
    serve(record + kRecordHeaderSize, t.micros, t.fraction_valid);
    buffer_pos_ += kRecordHeaderSize + caplen;
    return true;
}

// The bytes the block reader has not handed out, moved to the front, and what the file holds
// after them; the buffer grows when one block does not fit. False when the file gave
// nothing more: the block reader's end, or its block cut short, is the file's.
bool capture_reader::refill_pcapng() {
    const std::size_t kept = buffered_ - pcapng_->offset();
    std::memmove(buffer_.data(), buffer_.data() + pcapng_->offset(), kept);
    buffered_ = kept;
    if (kept == buffer_.size() && buffer_.size() < kMaxPcapngBlock) {
        buffer_.resize(std::min(2 * buffer_.size(), kMaxPcapngBlock));
    }
    bool more = false;
    while (buffered_ < buffer_.size()) {
        const ssize_t got = ::pread(fd_, buffer_.data() + buffered_, buffer_.size() - buffered_,
                                    static_cast<off_t>(read_offset_));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // a read error ends the walk as a file cut short here would
        }
        buffered_ += static_cast<std::size_t>(got);
        read_offset_ += static_cast<std::uint64_t>(got);
        more = true;
    }
    pcapng_->rebase(buffer_.data(), buffered_);
    return more;
}

// The walk ends where the block reader ends it at the end of what the file holds, the
// records before counted; a file written to while read is read on as it grows.
bool capture_reader::next_pcapng() {
    for (;;) {
        switch (pcapng_->next()) {
            case pcapng_reader::outcome::record:
                record_header_ = pcapng_->header();
                serve(pcapng_->data(), std::chrono::microseconds(pcapng_->timestamp()),
                      pcapng_->timestamp_in_range());
                current_.link_type = pcapng_->link_type();
                return true;
            case pcapng_reader::outcome::end:
                if (refill_pcapng()) {
                    continue;
                }
                return false;
            case pcapng_reader::outcome::cut_short: {
                const std::string why = pcapng_->error();
                if (refill_pcapng()) {
                    continue;
                }
                error_ = why;
                return false;
            }
            case pcapng_reader::outcome::damaged:
                break;
        }
        error_ = pcapng_->error();
        return false;
    }
}

// Libpcap has handed out no record yet. It reads the records served so far
// as they were served, so it skips them and goes on with the record the buffer left,
// giving that record, error or end exactly as it would have in a walk of its own.
bool capture_reader::hand_over_to_libpcap() {
    stop_reading_directly();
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
    return next_record();
}

void capture_reader::serve(const std::uint8_t* data, std::chrono::microseconds timestamp,
                           bool timestamp_valid) {
    ++records_;
    current_.header = &record_header_;
    current_.data = data;
    current_.caplen = record_header_.caplen;
    current_.len = record_header_.len;
    current_.timestamp = timestamp;
    current_.timestamp_valid = timestamp_valid;
    current_.link_type = link_type_;
}

// A record as libpcap gives it. The timestamp fields of a classic file are its stored
// 32 bits (libpcap reads them signed in the file's own byte order), in the resolution the
// handle was opened with, which is the file's.
void capture_reader::serve_from_libpcap(const pcap_pkthdr* header, const std::uint8_t* data) {
    record_header_ = *header;
    if (kind_ == file_kind::classic_microseconds || kind_ == file_kind::classic_nanoseconds) {
        const classic_time t = classic_timestamp(static_cast<std::uint32_t>(header->ts.tv_sec),
                                                 static_cast<std::uint32_t>(header->ts.tv_usec),
                                                 kind_ == file_kind::classic_nanoseconds);
        record_header_.ts = t.header;
        serve(data, t.micros, t.fraction_valid);
        return;
    }
    bool in_range = true;
    const std::chrono::microseconds micros = to_micros(header->ts, in_range);
    serve(data, micros, in_range);
}

bool capture_reader::next() {
    for (;;) {
        if (!next_record()) {
            return false;
        }
        if (selection_ != nullptr) {
            switch (selection_->judge(current_.timestamp.count(), current_.link_type,
                                      record_header_, current_.data)) {
                case record_selection::verdict::kept:
                    break;
                case record_selection::verdict::out_of_range:
                    ++out_of_range_;
                    continue;
                case record_selection::verdict::filtered_out:
                    ++filtered_out_;
                    continue;
            }
        }
        ++kept_;
        earliest_ = std::min(earliest_, current_.timestamp);
        latest_ = std::max(latest_, current_.timestamp);
        if (!current_.timestamp_valid) {
            ++bad_timestamps_;
        }
        return true;
    }
}

bool capture_reader::next_record() {
    switch (source_) {
        case record_source::classic_reads:
            return next_read();
        case record_source::pcapng_reads:
            return next_pcapng();
        case record_source::libpcap:
            break;
    }
    if (handle_ == nullptr || !error_.empty()) {
        return false;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &header, &data);
    if (rc == 1) {
        serve_from_libpcap(header, data);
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

std::unique_ptr<file_digest> capture_reader::digest_file() const {
    std::FILE* file = handle_ != nullptr ? pcap_file(handle_) : nullptr;
    return std::make_unique<file_digest>(file != nullptr ? fileno(file) : -1);
}

capture_reader::file_kind capture_reader::kind_of_file() const {
    std::uint8_t magic[4] = {0, 0, 0, 0};
    std::FILE* file = pcap_file(handle_);
    if (file == nullptr || ::pread(fileno(file), magic, sizeof magic, 0) != 4) {
        return file_kind::unknown;
    }
    const std::uint32_t m = load32(magic, false);
    if (m == kMagicMicroseconds || m == __builtin_bswap32(kMagicMicroseconds)) {
        return file_kind::classic_microseconds;
    }
    if (m == kMagicNanoseconds || m == __builtin_bswap32(kMagicNanoseconds)) {
        return file_kind::classic_nanoseconds;
    }
    return file_kind::other;
}

std::string capture_reader::format() const {
    std::uint8_t magic[4] = {0, 0, 0, 0};
    std::FILE* file = handle_ != nullptr ? pcap_file(handle_) : nullptr;
    if (file == nullptr || ::pread(fileno(file), magic, sizeof magic, 0) != 4) {
        return pcapng_interfaces_.empty() && !pcapng_ ? "pcap" : "pcapng";
    }
    const std::uint32_t m = load32(magic, false);
    if (m == 0x0a0d0d0a) return "pcapng";
    if (m == kMagicNanoseconds || m == __builtin_bswap32(kMagicNanoseconds)) return "pcap-ns";
    return "pcap";
}

std::vector<capture_reader::interface_info> capture_reader::interfaces() const {
    std::vector<interface_info> out;
    const auto& met = pcapng_ ? pcapng_->interfaces_met() : pcapng_interfaces_;
    for (const auto& i : met) out.push_back({i.link_type, i.snaplen});
    if (out.empty() && handle_ != nullptr) {
        out.push_back({link_type_, static_cast<std::uint32_t>(pcap_snapshot(handle_))});
    }
    return out;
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
