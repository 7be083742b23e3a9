/*
 * Computes one SHA-256 over bytes fed in order, either at once or on a worker thread that
 * update_later() starts on first use. The queue, its count and the stop and failure flags are
 * shared under mutex_, with changed_ signalling both new and finished work. The OpenSSL context
 * has no lock of its own: update() and hex() wait for an empty queue before they touch it.
 */
#include "file_digest.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <system_error>

struct file_digest::state {
    EVP_MD_CTX* ctx = nullptr;
    // Empty until hex() has finished the digest; from then on it bars further updates.
    std::string done;
    ~state() { EVP_MD_CTX_free(ctx); }
};

file_digest::file_digest() : state_(std::make_unique<state>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

file_digest::~file_digest() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void file_digest::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || queued_ > 0; });
        // A stop still hashes what is queued, and the thread ends on an empty queue.
        if (queued_ == 0) return;
        const handover next = queue_[0];
        // Hashing runs unlocked so that a second buffer can be handed over meanwhile; the entry
        // stays counted until its bytes are done with.
        lock.unlock();
        const bool ok = EVP_DigestUpdate(state_->ctx, next.data, next.size) == 1;
        lock.lock();
        if (!ok) failed_ = true;
        queue_[0] = queue_[1];
        --queued_;
        changed_.notify_all();
    }
}

void file_digest::wait_until_at_most(std::size_t handovers) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_ <= handovers; });
    if (failed_) throw std::runtime_error("cannot update a SHA-256 digest");
}

void file_digest::wait() {
    wait_until_at_most(0);
}

void file_digest::wait_for_all_but_last() {
    wait_until_at_most(1);
}

void file_digest::update_later(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (!state_->done.empty()) throw std::runtime_error("cannot update a SHA-256 digest");
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // update() counts the bytes itself, hence the return before the count below.
            update(data, size);
            return;
        }
    }
    // Leaves one of the two queue slots free.
    wait_for_all_but_last();
    {
        std::lock_guard lock(mutex_);
        queue_[queued_++] = {data, size};
    }
    changed_.notify_all();
    bytes_ += size;
}

void file_digest::update(const std::uint8_t* data, std::size_t size) {
    wait();
    if (size == 0) return;
    if (!state_->done.empty() || EVP_DigestUpdate(state_->ctx, data, size) != 1) {
        throw std::runtime_error("cannot update a SHA-256 digest");
    }
    bytes_ += size;
}

std::string file_digest::hex() {
    wait();
    if (!state_->done.empty()) return state_->done;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
        throw std::runtime_error("cannot end a SHA-256 digest");
    }
    static const char* const digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // A byte 0xa7 gives "a" and then "7".
        state_->done += digits[digest[i] >> 4];
        state_->done += digits[digest[i] & 0xf];
    }
    return state_->done;
}
