#include "export/export_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "common/interrupt.h"
#include "common/output_path.h"

namespace {

// SQLite's locks on a database take the bytes from 2^30 (its pending byte) to 2^30 + 511;
// this lock takes the next one, so that the two never meet.
constexpr off_t kLockByte = (off_t{1} << 30) + 512;

// 0 when the lock is taken, EAGAIN while another holder's lock is in the way, else errno.
int try_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockByte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) return EAGAIN;
    // A file system without such locks (some FUSE ones): the export runs unlocked, as SQLite
    // alone would have it.
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return 0;
    return errno;
}

[[noreturn]] void cannot(const std::string& path, const char* what, int error) {
    throw std::runtime_error(path + ": cannot " + what + " the database: " + std::strerror(error));
}

// Takes the lock, waiting in growing steps until `deadline`; false when the time ran out.
bool take(int fd, short type, std::chrono::steady_clock::time_point deadline,
          const std::function<void()>& on_wait, bool& told, const std::string& path) {
    std::chrono::milliseconds step(1);
    for (;;) {
        const int result = try_lock(fd, type);
        if (result == 0) return true;
        if (result != EAGAIN) cannot(path, "lock", result);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (!told) {
            told = true;
            if (on_wait) on_wait();
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(100));
    }
}

// Whether `fd` is still the file at `path`: the file waited for may have been removed (a
// run that created it stopped) or replaced meanwhile.
bool still_at(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

[[noreturn]] void busy(const std::string& path, std::chrono::milliseconds timeout) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(timeout.count()) / 1000.0);
    throw export_busy(path + ": another pcapstats is writing this database; waited " + seconds +
                      " s for it to end (--busy-timeout)");
}

}  // namespace

export_lock::export_lock(export_lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), created_(std::exchange(other.created_, false)) {}

export_lock& export_lock::operator=(export_lock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        created_ = std::exchange(other.created_, false);
    }
    return *this;
}

export_lock::~export_lock() {
    release();
}

bool export_lock::holds(const std::string& path) const {
    return fd_ >= 0 && still_at(fd_, path);
}

void export_lock::release() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
    created_ = false;
}

export_lock export_lock::for_writing(const std::string& path, std::chrono::milliseconds timeout,
                                     const std::function<void()>& on_create,
                                     const std::function<void()>& on_wait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool told = false;
    for (int attempt = 0;; ++attempt) {
        export_lock lock;
        {
            // A new database is locked before it has its name: made under a temporary one,
            // locked, then linked to its own, so that no other run can take it in between.
            // Signals wait meanwhile, so that a stop finds it guarded or not there at all.
            const interrupt::held_back held;
            const std::string temporary = output_path::temporary_beside(
                path, std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".lock");
            const int fd =
                ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0) {
                const bool linked =
                    try_lock(fd, F_WRLCK) == 0 && ::link(temporary.c_str(), path.c_str()) == 0;
                const int error = errno;
                ::unlink(temporary.c_str());
                if (linked) {
                    lock.fd_ = fd;
                    lock.created_ = true;
                    if (on_create) on_create();
                    return lock;
                }
                ::close(fd);
                if (error != EEXIST) {
                    // A file system without hard links: made under its own name at once.
                    lock.fd_ = ::open(path.c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
                    if (lock.fd_ >= 0) {
                        lock.created_ = true;
                        if (on_create) on_create();
                    }
                }
            }
        }
        if (lock.fd_ < 0) {
            lock.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (lock.fd_ < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile: make it
                cannot(path, "open", errno);
            }
        }
        if (!take(lock.fd_, F_WRLCK, deadline, on_wait, told, path)) busy(path, timeout);
        if (still_at(lock.fd_, path)) return lock;
    }
}

export_lock export_lock::for_reading(const std::string& path, std::chrono::milliseconds timeout,
                                     const std::function<void()>& on_wait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool told = false;
    for (;;) {
        export_lock lock;
        lock.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock.fd_ < 0) return {};
        if (!take(lock.fd_, F_RDLCK, deadline, on_wait, told, path)) busy(path, timeout);
        if (still_at(lock.fd_, path)) return lock;
    }
}

export_lock export_lock::try_for_writing(const std::string& path) {
    export_lock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock.fd_ < 0 || try_lock(lock.fd_, F_WRLCK) != 0 || !still_at(lock.fd_, path)) return {};
    return lock;
}
