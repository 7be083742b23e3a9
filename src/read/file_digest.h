// SHA-256 of a capture file, made on threads of the digest's own from the file's first byte
// while the run's walks read the file. The hash costs about as much as the whole rest of a
// run on a large capture and cannot be split, so it starts before the first walk instead
// of keeping pace with one of them, and one thread reads ahead while the other hashes: the
// file's pages that the walks bring into memory serve the digest too, and a walk never
// waits for it.
#ifndef PCAPSTATS_FILE_DIGEST_H
#define PCAPSTATS_FILE_DIGEST_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class file_digest {
  public:
    // Starts hashing the file open at `fd`, through a descriptor of its own, so that the
    // caller may close `fd` at any time. Hashes nothing when `fd` is not a regular file.
    explicit file_digest(int fd);
    ~file_digest();
    file_digest(const file_digest&) = delete;
    file_digest& operator=(const file_digest&) = delete;

    struct result {
        std::uint64_t bytes = 0;
        std::string sha256;  // lower-case hex; empty when the file is not a regular file
    };
    // Hashes on to the end the file has now (a file still being written has grown since
    // the walks began) and returns its size and digest. Throws std::runtime_error, with
    // the reason, when the file cannot be read. Called again, it gives the same again.
    result finish();

  private:
    // Reads the file into the ring of chunks to its end; at the end waits for finish(),
    // then reads on to the end once more.
    void read_ahead();
    // Reads the chunks into the hash in order until the reader is done with the file.
    void hash_chunks();
    // Reads on from what is read to the end into the ring; false when stopped or on an
    // error.
    bool read_to_end();
    // Stops the threads (`stop`), or lets them end with the file's end (finish), and joins
    // them.
    void end_threads(bool stop);
    // Hashes the file from what is hashed to its end here and now, without the threads.
    void hash_here();

    struct state;
    std::unique_ptr<state> state_;
    int fd_ = -1;
    std::uint64_t read_ = 0;    // bytes of the file read into the ring
    std::uint64_t hashed_ = 0;  // of them, hashed
    std::string error_;
    std::optional<result> finished_;

    static constexpr std::size_t kRing = 4;
    struct chunk {
        std::vector<unsigned char> bytes;
        std::size_t size = 0;
    };
    std::array<chunk, kRing> ring_;
    std::uint64_t chunks_read_ = 0, chunks_hashed_ = 0;  // the ring's ends, in chunks
    bool finishing_ = false;
    bool reader_done_ = false;
    std::atomic<bool> stop_{false};  // set under the mutex, read by the loops too
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread reader_, hasher_;
};

#endif  // PCAPSTATS_FILE_DIGEST_H
