// SHA-256 of a stream of bytes fed in order, as the capture reader reads its file.
#ifndef PCAPSTATS_FILE_DIGEST_H
#define PCAPSTATS_FILE_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class file_digest {
  public:
    file_digest();
    ~file_digest();
    file_digest(const file_digest&) = delete;
    file_digest& operator=(const file_digest&) = delete;

    void update(const std::uint8_t* data, std::size_t size);
    // The digest of everything fed, in lower-case hex; no further update after it.
    std::string hex();
    std::uint64_t bytes() const { return bytes_; }

  private:
    struct state;
    std::unique_ptr<state> state_;
    std::uint64_t bytes_ = 0;
};

#endif  // PCAPSTATS_FILE_DIGEST_H
