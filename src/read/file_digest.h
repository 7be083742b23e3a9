// SHA-256 of a stream of bytes fed in order, as the capture reader reads its file. The
// digest of a large file costs about as much as the pass itself, so bytes can be handed to
// a thread of the digest's own that hashes them while the pass goes on.
#ifndef PCAPSTATS_FILE_DIGEST_H
#define PCAPSTATS_FILE_DIGEST_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class file_digest {
  public:
    file_digest();
    ~file_digest();
    file_digest(const file_digest&) = delete;
    file_digest& operator=(const file_digest&) = delete;

    // Hashes the bytes now.
    void update(const std::uint8_t* data, std::size_t size);
    // Hands the bytes to the digest's thread, which hashes what it is handed in order:
    // they must stay valid and unchanged until wait() or wait_for_all_but_last() says they
    // are hashed. Hashes them now when no thread can be started.
    void update_later(const std::uint8_t* data, std::size_t size);
    // Waits until every handover but the last is hashed, so that a reader can refill the
    // buffer it handed over before while the digest goes on with the other.
    void wait_for_all_but_last();
    // Waits until everything handed over is hashed.
    void wait();
    // The digest of everything fed, in lower-case hex; no further update after it.
    std::string hex();
    std::uint64_t bytes() const { return bytes_; }

  private:
    void work();

    struct state;
    std::unique_ptr<state> state_;
    std::uint64_t bytes_ = 0;

    void wait_until_at_most(std::size_t handovers);

    struct handover {
        const std::uint8_t* data;
        std::size_t size;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    // Handed over and not yet hashed, the first being hashed; at most two.
    handover queue_[2] = {};
    std::size_t queued_ = 0;
    bool stop_ = false;
    bool failed_ = false;
    std::thread thread_;
};

#endif  // PCAPSTATS_FILE_DIGEST_H
