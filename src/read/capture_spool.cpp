#include "read/capture_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/interrupt.h"
#include "read/capture_reader.h"

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// Fewer bytes than a classic file header cannot be a capture: a damaged stream that gave
// no more is refused for its damage rather than for its size.
constexpr std::uint64_t kSmallestCapture = 24;

std::string errno_text() {
    return std::strerror(errno);
}

// "66.0 KiB", "2.0 GiB": sizes in the lines that say why a spool stopped.
std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The capture's bytes as they come in, counted: the ratio limit weighs what came out
// against them.
class source {
  public:
    source(int fd, const std::string& path) : fd_(fd), path_(path) {}

    // Reads what is there, up to `size` bytes; 0 at the end. Throws capture_error on a read
    // error.
    std::size_t read_some(std::uint8_t* into, std::size_t size) {
        for (;;) {
            const ssize_t got = ::read(fd_, into, size);
            if (got >= 0) {
                read_ += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                throw capture_error(path_ + ": " + errno_text());
            }
        }
    }
    std::uint64_t bytes_read() const { return read_; }

  private:
    int fd_;
    const std::string& path_;
    std::uint64_t read_ = 0;
};

class spool_writer {
  public:
    spool_writer(int fd, const std::string& path, const std::string& directory,
                 const spool_limits& limits, const source& in, bool compressed)
        : fd_(fd),
          path_(path),
          directory_(directory),
          limits_(limits),
          in_(in),
          compressed_(compressed) {
        check_room(0);
    }

    void put(const std::uint8_t* data, std::size_t size) {
        if (size == 0) return;
        check_ratio(size);
        check_room(size);
        while (size > 0) {
            const ssize_t put = ::write(fd_, data, size);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(path_ + ": cannot copy the capture into " + directory_ +
                                         ": " + errno_text());
            }
            data += put;
            size -= static_cast<std::size_t>(put);
            written_ += static_cast<std::uint64_t>(put);
        }
    }
    std::uint64_t written() const { return written_; }

  private:
    // A stream that inflates far beyond its compressed size stops, unless --max-spool allows
    // the size it reached.
    void check_ratio(std::size_t more) const {
        if (!compressed_) return;
        const std::uint64_t after = written_ + more;
        if (after <= limits_.max_size || after / limits_.ratio <= in_.bytes_read()) return;
        const std::string past =
            limits_.max_size > 0 ? " and past --max-spool " + size_text(limits_.max_size) : "";
        throw capture_error(path_ + ": decompression stopped at " + size_text(written_) +
                            ": the stream inflates more than " + std::to_string(limits_.ratio) +
                            " times its compressed size (" + size_text(in_.bytes_read()) +
                            " read)" + past + "; --max-spool SIZE allows a larger capture");
    }

    // The spool leaves its file system the free space other writers there need.
    void check_room(std::size_t more) const {
        struct statvfs fs {};
        if (::fstatvfs(fd_, &fs) != 0 || fs.f_blocks == 0) return;
        const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        const std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * unit;
        const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * unit;
        const std::uint64_t kept = std::min(
            limits_.most_kept_free,
            static_cast<std::uint64_t>(static_cast<double>(size) * limits_.kept_free_share));
        if (available >= kept + more) return;
        throw capture_error(path_ + ": reading the capture into " + directory_ + " stopped at " +
                            size_text(written_) + ": its file system has " + size_text(available) +
                            " free and keeps " + size_text(kept) +
                            " free for other files (5% of its size, at most 1 GiB)");
    }

    int fd_;
    const std::string& path_;
    const std::string& directory_;
    const spool_limits& limits_;
    const source& in_;
    bool compressed_;
    std::uint64_t written_ = 0;
};

// zlib's words for a member whose bytes decompressed but do not match their check values.
std::string gzip_check_failed(const char* message) {
    if (message == nullptr) return {};
    const std::string m = message;
    if (m == "incorrect data check") return "its CRC-32 check";
    if (m == "incorrect length check") return "its length check";
    if (m == "header crc mismatch") return "its header's CRC check";
    return {};
}

// Inflates gzip members one after the other, as gzip -d does; returns why the stream ended
// before its end, or empty.
std::string inflate_gzip(source& in, std::vector<std::uint8_t>& input, std::size_t have,
                         spool_writer& out, const std::string& path) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) {
        throw std::runtime_error(path + ": cannot start the gzip decompression");
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
    std::vector<std::uint8_t> output(kChunk);
    zs.next_in = input.data();
    zs.avail_in = static_cast<uInt>(have);
    bool in_member = true;
    for (;;) {
        if (zs.avail_in == 0) {
            const std::size_t got = in.read_some(input.data(), input.size());
            if (got == 0) {
                return in_member ? "the gzip stream is cut short" : "";
            }
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        if (!in_member) {
            // Zeros after the last member (padding to a block size) are no member: gzip -d
            // ignores them.
            while (zs.avail_in > 0 && *zs.next_in == 0) {
                ++zs.next_in;
                --zs.avail_in;
            }
            if (zs.avail_in == 0) {
                continue;
            }
            inflateReset(&zs);  // a further member follows
            in_member = true;
        }
        zs.next_out = output.data();
        zs.avail_out = static_cast<uInt>(output.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.put(output.data(), output.size() - zs.avail_out);
        if (rc == Z_STREAM_END) {
            in_member = false;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Every byte of a member that fails its check is suspect, those counted already
            // included: the capture is refused rather than counted.
            if (const std::string check = gzip_check_failed(zs.msg); !check.empty()) {
                throw capture_error(path + ": the gzip stream fails " + check + " (" + zs.msg +
                                    "): its records cannot be trusted");
            }
            return std::string("the gzip stream is damaged: ") +
                   (zs.msg != nullptr ? zs.msg : "error " + std::to_string(rc));
        }
    }
}

std::string decompress_zstd(source& in, std::vector<std::uint8_t>& input, std::size_t have,
                            spool_writer& out, const std::string& path) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                               ZSTD_freeDStream);
    // Windows up to 2 GiB, as zstd --long=31 writes them (the zstd tool reads them when told
    // so); the window is allocated as the frame's header asks.
    if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get())) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 31))) {
        throw std::runtime_error(path + ": cannot start the zstd decompression");
    }
    std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
    ZSTD_inBuffer zin{input.data(), have, 0};
    std::size_t hint = 1;  // 0 once a frame has ended exactly
    for (;;) {
        if (zin.pos == zin.size) {
            const std::size_t got = in.read_some(input.data(), input.size());
            if (got == 0) {
                return hint == 0 ? "" : "the zstd stream is cut short";
            }
            zin = {input.data(), got, 0};
        }
        // Drains what the input gives before reading more.
        for (;;) {
            ZSTD_outBuffer zout{output.data(), output.size(), 0};
            hint = ZSTD_decompressStream(stream.get(), &zout, &zin);
            if (ZSTD_isError(hint)) {
                if (ZSTD_getErrorCode(hint) == ZSTD_error_checksum_wrong) {
                    throw capture_error(path + ": the zstd stream fails its content checksum (" +
                                        ZSTD_getErrorName(hint) +
                                        "): its records cannot be trusted");
                }
                return std::string("the zstd stream is damaged: ") + ZSTD_getErrorName(hint);
            }
            out.put(output.data(), zout.pos);
            if (zout.pos < zout.size) {
                break;
            }
        }
    }
}

}  // namespace

capture_spool::compression capture_spool::compression_of(const std::uint8_t* data,
                                                         std::size_t size) {
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        return compression::gzip;
    }
    if (size >= 4 && data[0] == 0x28 && data[1] == 0xb5 && data[2] == 0x2f && data[3] == 0xfd) {
        return compression::zstd;
    }
    // A skippable frame (metadata, 0x184D2A50 to 0x184D2A5F), which the zstd tool passes over.
    if (size >= 4 && (data[0] & 0xf0) == 0x50 && data[1] == 0x2a && data[2] == 0x4d &&
        data[3] == 0x18) {
        return compression::zstd;
    }
    return compression::none;
}

bool capture_spool::readable_as_is(const std::string& path) {
    if (path == "-") {
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return true;  // the reader says what is wrong
    }
    if (!S_ISREG(st.st_mode)) {
        return false;  // a FIFO, a terminal, a socket: each read takes its bytes away
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    std::uint8_t magic[4] = {};
    const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
    ::close(fd);
    // An empty file or a failed read passes a size of 0, which counts as uncompressed and leaves
    // the verdict to the reader.
    return compression_of(magic, got > 0 ? static_cast<std::size_t>(got) : 0) == compression::none;
}

capture_spool::capture_spool(const std::string& path, const std::string& directory,
                             const spool_limits& limits) {
    if (readable_as_is(path)) {
        read_path_ = path;
        return;
    }
    const bool standard_input = path == "-";
    const int in = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        throw capture_error(path + ": " + errno_text());
    }
    try {
        spool(in, path, directory.empty() ? "." : directory, limits);
    } catch (...) {
        if (!standard_input) {
            ::close(in);
        }
        release();
        throw;
    }
    if (!standard_input) {
        ::close(in);
    }
}

void capture_spool::spool(int in_fd, const std::string& path, const std::string& directory,
                          const spool_limits& limits) {
    std::string name = directory + "/" + kNameTemplate;
    {
        // Created and then unlinked, or registered for removal, as one step.
        const interrupt::held_back held;
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error(path + ": cannot create a file in " + directory +
                                     " to read the capture into: " + errno_text());
        }
        // The readers open the file through its descriptor, so it needs no name.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
        if (::access(by_descriptor.c_str(), R_OK) == 0 && ::unlink(name.c_str()) == 0) {
            read_path_ = by_descriptor;
        } else {
            named_path_ = name;
            read_path_ = name;
            stop_handle_ = interrupt::remove_on_stop(name);
        }
    }

    source in(in_fd, path);
    std::vector<std::uint8_t> input(kChunk);
    std::size_t have = 0;
    while (have < 4) {
        const std::size_t got = in.read_some(input.data() + have, input.size() - have);
        if (got == 0) {
            break;
        }
        have += got;
    }
    compression_ = compression_of(input.data(), have);
    spool_writer out(fd_, path, directory, limits, in, compression_ != compression::none);
    switch (compression_) {
        case compression::none:
            for (std::size_t got = have; got > 0; got = in.read_some(input.data(), input.size())) {
                out.put(input.data(), got);
            }
            break;
        case compression::gzip:
            ended_early_ = inflate_gzip(in, input, have, out, path);
            break;
        case compression::zstd:
            ended_early_ = decompress_zstd(in, input, have, out, path);
            break;
    }
    size_ = out.written();
    if (!ended_early_.empty() && size_ < kSmallestCapture) {
        throw capture_error(path + ": " + ended_early_);
    }
}

capture_spool::~capture_spool() {
    release();
}

void capture_spool::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Unlinked before the removal on stop is dropped, so the named file is covered throughout.
    if (!named_path_.empty()) {
        ::unlink(named_path_.c_str());
        named_path_.clear();
    }
    interrupt::forget(stop_handle_);
    stop_handle_ = -1;
}
