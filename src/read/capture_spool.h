// Captures that cannot be read twice as they are: standard input, FIFOs and other streams,
// and gzip or zstd compressed files. A run reads its capture several times (the check, the
// timestamp lookup, the overview walk, the pass), so such a capture is read once, and
// decompressed, into a spool file that the readers then open as an ordinary capture.
#ifndef PCAPSTATS_CAPTURE_SPOOL_H
#define PCAPSTATS_CAPTURE_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <string>

// How far a spool may grow: a compressed stream that inflates far beyond its size is most
// likely a decompression bomb, and a spool that fills its file system makes the other
// writers there fail too.
struct spool_limits {
    // The decompressed bytes allowed per compressed byte read so far.
    std::uint64_t ratio = 1000;
    // A decompressed size allowed whatever the ratio (--max-spool); 0: the ratio alone.
    std::uint64_t max_size = 0;
    // The free space always left on the spool's file system: this share of its size, but
    // never more than `most_kept_free`.
    double kept_free_share = 0.05;
    std::uint64_t most_kept_free = std::uint64_t{1} << 30;
};

class capture_spool {
  public:
    enum class compression { none, gzip, zstd };

    // The name the spool has for a moment (mkostemp's template), in the directory of what
    // the run writes. Not a name of the export's scratch files (".pcapstats-<table>-XXXXXX"),
    // which another run's export into the same directory removes when no run holds them.
    static constexpr const char* kNameTemplate = ".pcapstats-spool.XXXXXX";

    // The compression whose magic bytes the `size` bytes at `data` start with.
    static compression compression_of(const std::uint8_t* data, std::size_t size);

    // Whether `path` names something the readers can open as it is, as often as they like:
    // not standard input ("-"), a regular file (or a directory, which they refuse), not
    // compressed. Reads at most the first four bytes of a regular file, nothing of a stream.
    static bool readable_as_is(const std::string& path);

    // What the capture `path` ("-" for standard input) is read from. A capture readable as
    // it is is not copied. Anything else is copied, decompressed, into a file in
    // `directory`, which has no name once created: it goes with the process, however that
    // ends. Throws capture_error naming `path` when it cannot be read, when its compressed
    // stream is damaged before the first bytes of a capture, when a gzip member or a zstd
    // frame fails its integrity check (CRC, length or content checksum: none of its bytes
    // can be trusted), or when the spool would pass one of `limits`; a stream damaged or
    // cut short later keeps the bytes before the damage and says why in ended_early().
    capture_spool(const std::string& path, const std::string& directory,
                  const spool_limits& limits = {});
    ~capture_spool();
    capture_spool(const capture_spool&) = delete;
    capture_spool& operator=(const capture_spool&) = delete;

    // The path the readers open: `path` itself, or the spool.
    const std::string& read_path() const { return read_path_; }
    bool spooled() const { return fd_ >= 0; }
    compression compressed() const { return compression_; }
    // Why the capture's bytes end before the capture does (a damaged or truncated
    // compressed stream); empty when they do not.
    const std::string& ended_early() const { return ended_early_; }
    // Bytes of capture in the spool.
    std::uint64_t size() const { return size_; }

  private:
    void spool(int in, const std::string& path, const std::string& directory,
               const spool_limits& limits);
    // Closes and removes the spool.
    void release();

    int fd_ = -1;
    std::string read_path_;
    std::string named_path_;  // the spool's name, when it could not be unlinked at once
    int stop_handle_ = -1;
    compression compression_ = compression::none;
    std::string ended_early_;
    std::uint64_t size_ = 0;
};

#endif  // PCAPSTATS_CAPTURE_SPOOL_H
