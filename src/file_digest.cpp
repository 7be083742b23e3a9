/*
 * Computes a SHA-256 in an OpenSSL context that the constructor starts, update() feeds and the
 * first hex() finalizes, with the cached hex text doubling as the finished flag.
 */
#include "file_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

struct file_digest::state {
    EVP_MD_CTX* ctx = nullptr;
    std::string done;
    // Also runs when the constructor throws, since state_ is already built; freeing a null context
    // does nothing.
    ~state() { EVP_MD_CTX_free(ctx); }
};

file_digest::file_digest() : state_(std::make_unique<state>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

file_digest::~file_digest() = default;

void file_digest::update(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (!state_->done.empty() || EVP_DigestUpdate(state_->ctx, data, size) != 1) {
        throw std::runtime_error("cannot update a SHA-256 digest");
    }
    bytes_ += size;
}

std::string file_digest::hex() {
    if (!state_->done.empty()) return state_->done;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) {
        throw std::runtime_error("cannot end a SHA-256 digest");
    }
    static const char* const digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xa7 becomes a7.
        state_->done += digits[digest[i] >> 4];
        state_->done += digits[digest[i] & 0xf];
    }
    return state_->done;
}
