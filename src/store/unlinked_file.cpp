/*
 * Creates scratch files that have no name on disk and moves whole blocks to and from them at
 * explicit offsets. Each file is unlinked once open, so its space is freed when the last
 * descriptor closes, even after a crash. Failures throw std::runtime_error.
 */
#include "store/unlinked_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Where the scratch files go, as their errors name it.
std::string scratch_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string scratch_error(const char* doing, const std::string& what, int error) {
    return std::string(doing) + " the scratch file of " + what + " in " + scratch_directory() +
           " (TMPDIR names another): " + std::strerror(error);
}

}  // namespace

int unlinked_temporary_file(const std::string& what) {
    std::string path = scratch_directory() + "/pcapstats-XXXXXX";
    // mkostemp fills in the X's inside `path` itself, so the unlink below gets the real name.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(scratch_error("cannot create", what, errno));
    ::unlink(path.c_str());
    return fd;
}

void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset,
                  const std::string& what) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so it is reported as ENOSPC instead of being retried
        // forever.
        if (n <= 0) {
            throw std::runtime_error(scratch_error("cannot write", what, n < 0 ? errno : ENOSPC));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void read_all_at(int fd, void* data, std::size_t size, std::uint64_t offset,
                 const std::string& what) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ends before `size` bytes were read; the part of `data` already filled
        // stays changed.
        if (n <= 0) throw std::runtime_error("cannot read back the scratch file of " + what);
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}
