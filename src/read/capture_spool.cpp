#include "read/capture_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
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

// Reads what is there, up to `size` bytes; 0 at the end. Throws capture_error on a read error.
std::size_t read_some(int fd, std::uint8_t* into, std::size_t size, const std::string& path) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw capture_error(path + ": " + errno_text());
        }
    }
}

class spool_writer {
  public:
    spool_writer(int fd, const std::string& path, const std::string& directory)
        : fd_(fd), path_(path), directory_(directory) {}

    void put(const std::uint8_t* data, std::size_t size) {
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
    int fd_;
    const std::string& path_;
    const std::string& directory_;
    std::uint64_t written_ = 0;
};

// Inflates gzip members one after the other, as gzip -d does; returns why the stream ended
// before its end, or empty.
std::string inflate_gzip(int in, std::vector<std::uint8_t>& input, std::size_t have,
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
            const std::size_t got = read_some(in, input.data(), input.size(), path);
            if (got == 0) {
                return in_member ? "the gzip stream is cut short" : "";
            }
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        if (!in_member) {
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
            return std::string("the gzip stream is damaged: ") +
                   (zs.msg != nullptr ? zs.msg : "error " + std::to_string(rc));
        }
    }
}

std::string decompress_zstd(int in, std::vector<std::uint8_t>& input, std::size_t have,
                            spool_writer& out, const std::string& path) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                               ZSTD_freeDStream);
    if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) {
        throw std::runtime_error(path + ": cannot start the zstd decompression");
    }
    std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
    ZSTD_inBuffer zin{input.data(), have, 0};
    std::size_t hint = 1;  // 0 once a frame has ended exactly
    for (;;) {
        if (zin.pos == zin.size) {
            const std::size_t got = read_some(in, input.data(), input.size(), path);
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
    return compression_of(magic, got > 0 ? static_cast<std::size_t>(got) : 0) == compression::none;
}

capture_spool::capture_spool(const std::string& path, const std::string& directory) {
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
        spool(in, path, directory.empty() ? "." : directory);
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

void capture_spool::spool(int in, const std::string& path, const std::string& directory) {
    std::string name = directory + "/.pcapstats-spool-XXXXXX";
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

    std::vector<std::uint8_t> input(kChunk);
    std::size_t have = 0;
    while (have < 4) {
        const std::size_t got = read_some(in, input.data() + have, input.size() - have, path);
        if (got == 0) {
            break;
        }
        have += got;
    }
    compression_ = compression_of(input.data(), have);
    spool_writer out(fd_, path, directory);
    switch (compression_) {
        case compression::none:
            for (std::size_t got = have; got > 0;
                 got = read_some(in, input.data(), input.size(), path)) {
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
    if (!named_path_.empty()) {
        ::unlink(named_path_.c_str());
        named_path_.clear();
    }
    interrupt::forget(stop_handle_);
    stop_handle_ = -1;
}
