/*
 * Computes a SHA-256 with two threads around a ring of four chunks: the reader fills slots with
 * pread at its own offset, the hasher feeds them in the same order to OpenSSL. The two chunk
 * counts, changed under the mutex, decide which slot belongs to which thread, so the bytes are
 * read and hashed without the lock. At the file's end the reader waits until finish() lets it read
 * what was appended since. Where the threads could not be started, finish() hashes the whole file
 * itself.
 */
#include "read/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

// Small enough for the ring to stay in the processor's cache between read and hash.
constexpr std::size_t kChunk = std::size_t{256} << 10;

std::string read_error() {
    return std::string("cannot read the file for its digest: ") + std::strerror(errno);
}

// Up to `size` bytes at `offset`, past interruptions by signals; -1 with errno on an error.
ssize_t read_at(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
    ssize_t got = 0;
    do {
        got = ::pread(fd, into, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

struct file_digest::state {
    EVP_MD_CTX* ctx = nullptr;
    ~state() { EVP_MD_CTX_free(ctx); }
};

file_digest::file_digest(int fd) : state_(std::make_unique<state>()) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    // The duplicate shares its file position with the caller's descriptor, so reads must go
    // through pread, which neither uses nor moves it.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(read_error());
    for (chunk& c : ring_) c.bytes.resize(kChunk);
    try {
        hasher_ = std::thread([this] { hash_chunks(); });
        // Started last, so a joinable `reader_` tells finish() that both threads exist. If this
        // start fails, the hasher has had no chunk and `hashed_` is still 0.
        reader_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
        // Without threads of its own the digest is made by finish(), after the walks.
        end_threads(true);
    }
}

void file_digest::end_threads(bool stop) {
    {
        // Under the mutex, or a thread that has just found its condition false could miss the
        // notification and sleep on.
        std::lock_guard lock(mutex_);
        if (stop) {
            stop_ = true;
        } else {
            finishing_ = true;
        }
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (hasher_.joinable()) hasher_.join();
}

file_digest::~file_digest() {
    end_threads(true);
    if (fd_ >= 0) ::close(fd_);
}

bool file_digest::read_to_end() {
    for (;;) {
        std::size_t slot = 0;
        {
            std::unique_lock lock(mutex_);
            // With 6 chunks read and 2 hashed the ring is full; once chunk 2 is hashed, chunk 6
            // may take its slot, 6 % 4 = 2.
            changed_.wait(lock, [&] { return stop_ || chunks_read_ - chunks_hashed_ < kRing; });
            if (stop_) return false;
            slot = static_cast<std::size_t>(chunks_read_ % kRing);
        }
        chunk& c = ring_[slot];
        const ssize_t got = read_at(fd_, c.bytes.data(), c.bytes.size(), read_);
        if (got < 0) {
            // Made before locking, while errno is still the one pread left.
            const std::string error = read_error();
            std::lock_guard lock(mutex_);
            error_ = error;
            return false;
        }
        if (got == 0) return true;
        c.size = static_cast<std::size_t>(got);
        read_ += c.size;
        {
            std::lock_guard lock(mutex_);
            // Counting the chunk hands it to the hasher, so its bytes and size must be complete by
            // now.
            ++chunks_read_;
        }
        changed_.notify_all();
    }
}

void file_digest::read_ahead() {
    bool more = read_to_end();
    if (more) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finishing_ || stop_; });
        more = !stop_;
    }
    // Goes on at `read_`, so just the bytes added since the first end are read.
    if (more) read_to_end();
    {
        std::lock_guard lock(mutex_);
        // Set after an error or a stop too, otherwise the hasher would wait forever for another
        // chunk.
        reader_done_ = true;
    }
    changed_.notify_all();
}

void file_digest::hash_chunks() {
    for (;;) {
        std::size_t slot = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock,
                          [&] { return stop_ || chunks_hashed_ < chunks_read_ || reader_done_; });
            // When the reader is done, chunks still in the ring are hashed first; a stop drops
            // them.
            if (stop_ || chunks_hashed_ == chunks_read_) return;
            slot = static_cast<std::size_t>(chunks_hashed_ % kRing);
        }
        const chunk& c = ring_[slot];
        if (EVP_DigestUpdate(state_->ctx, c.bytes.data(), c.size) != 1) {
            {
                std::lock_guard lock(mutex_);
                error_ = "cannot update a SHA-256 digest";
                stop_ = true;  // the reader stops too
            }
            changed_.notify_all();
            return;
        }
        hashed_ += c.size;
        {
            std::lock_guard lock(mutex_);
            ++chunks_hashed_;
        }
        changed_.notify_all();
    }
}

// Needs no lock, as no thread runs by now; the first slot serves as a plain buffer.
void file_digest::hash_here() {
    chunk& c = ring_[0];
    for (;;) {
        const ssize_t got = read_at(fd_, c.bytes.data(), c.bytes.size(), hashed_);
        if (got < 0) {
            error_ = read_error();
            return;
        }
        if (got == 0) return;
        if (EVP_DigestUpdate(state_->ctx, c.bytes.data(), static_cast<std::size_t>(got)) != 1) {
            error_ = "cannot update a SHA-256 digest";
            return;
        }
        hashed_ += static_cast<std::uint64_t>(got);
    }
}

file_digest::result file_digest::finish() {
    if (finished_) return *finished_;
    result done;
    if (fd_ < 0) {
        // Not a regular file, or a finish that failed: the threads, if any, have ended.
        if (!error_.empty()) throw std::runtime_error(error_);
        return done;
    }
    if (reader_.joinable()) {
        end_threads(false);
    } else {
        hash_here();
    }
    ::close(fd_);
    // Keeps later calls and the destructor from closing the descriptor again.
    fd_ = -1;
    if (!error_.empty()) throw std::runtime_error(error_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
        throw std::runtime_error("cannot end a SHA-256 digest");
    }
    static const char* const digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        done.sha256 += digits[digest[i] >> 4];
        done.sha256 += digits[digest[i] & 0xf];
    }
    done.bytes = hashed_;
    finished_ = done;
    return done;
}
