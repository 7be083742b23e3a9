/*
 * Ties a file on disk to the lifetime of an object: its paths are registered with `interrupt` for
 * a stop by signal, and the destructor unlinks them otherwise. An empty `path_` marks an object
 * that guards nothing; commit and discard both reach that state through release. A move hands over
 * the paths and the stop handles together, so the source no longer acts on them.
 */
#include "common/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/interrupt.h"

output_file::output_file(std::string path, const std::vector<std::string>& suffixes)
    : path_(std::move(path)) {
    for (const std::string& suffix : suffixes) companions_.push_back(path_ + suffix);
    stop_handles_.push_back(interrupt::remove_on_stop(path_));
    for (const std::string& companion : companions_) {
        stop_handles_.push_back(interrupt::remove_on_stop(companion));
    }
}

// std::exchange empties the source for certain, where a plain move leaves a string unspecified; a
// leftover path would make the source's destructor unlink the file.
output_file::output_file(output_file&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      companions_(std::exchange(other.companions_, {})),
      stop_handles_(std::exchange(other.stop_handles_, {})) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        companions_ = std::exchange(other.companions_, {});
        stop_handles_ = std::exchange(other.stop_handles_, {});
    }
    return *this;
}

output_file::~output_file() {
    discard();
}

int output_file::create(std::string path) {
    discard();
    int fd = -1;
    int error = 0;
    {
        const interrupt::held_back held;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Saved because registering the new guard and leaving the held-back block may change
        // errno, which the caller reads after a -1.
        error = errno;
        if (fd >= 0) {
            *this = output_file(std::move(path));
        }
    }
    errno = error;
    return fd;
}

void output_file::commit() {
    release();
}

bool output_file::commit_as(const std::string& target, bool replace) {
    if (!guarding()) {
        errno = ENOENT;
        return false;
    }
    // Held back, so that a stop finds the file under one name or the other, never neither.
    const interrupt::held_back held;
    int result = 0;
    if (replace) {
        result = ::rename(path_.c_str(), target.c_str());
    } else {
        // The kernel tests for an existing target and renames in one step, so a target that
        // appears meanwhile is not overwritten.
        result = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a new link fails on an existing name too.
            result = ::link(path_.c_str(), target.c_str());
            if (result == 0) ::unlink(path_.c_str());
        }
    }
    if (result != 0) return false;
    release();
    return true;
}

void output_file::discard() {
    if (!guarding()) return;
    // The handles are given up only after the unlinks, so a stop halfway through still removes
    // what is left.
    for (const std::string& companion : companions_) ::unlink(companion.c_str());
    ::unlink(path_.c_str());
    release();
}

void output_file::release() {
    for (const int handle : stop_handles_) interrupt::forget(handle);
    path_.clear();
    companions_.clear();
    stop_handles_.clear();
}
