#include "export/scratch_file.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/interrupt.h"
#include "export/database_connection.h"

namespace {

constexpr const char* kPrefix = ".pcapstats-";
constexpr const char* kJournal = "-journal";
constexpr int kMaxAttempts = 100;

// The lock that marks a scratch file as in use. Locks of an open file description: SQLite's
// own locks are per process, lie far past the first byte and so never meet this one; and this
// one is kept whatever descriptors SQLite opens and closes on the file.
bool lock_first_byte(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// ".pcapstats-<table>-XXXXXX", as the constructor makes them: nothing else of that prefix.
bool is_scratch_name(const std::string& name) {
    const std::size_t prefix = std::strlen(kPrefix);
    constexpr std::size_t kUnique = 6;  // the characters mkostemp fills in
    if (name.size() < prefix + 2 + kUnique || name.rfind(kPrefix, 0) != 0) return false;
    const std::size_t dash = name.size() - kUnique - 1;
    if (name[dash] != '-') return false;
    for (std::size_t i = prefix; i < dash; ++i) {
        if (!(std::islower(static_cast<unsigned char>(name[i])) || name[i] == '_')) return false;
    }
    for (std::size_t i = dash + 1; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

scratch_file::scratch_file(const std::string& directory, const std::string& table) {
    for (int attempt = 0;; ++attempt) {
        std::string name = directory + "/" + kPrefix + table + "-XXXXXX";
        int fd = -1;
        {
            // Guarded from the moment it exists: a run stopped by a signal leaves none behind.
            const interrupt::held_back held;
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot create a scratch file in " + directory);
            }
            file_ = output_file(name, {kJournal});
        }
        struct stat info {};
        if (lock_first_byte(fd)) {
            // Another run's cleaning may have taken the new file for a stale one between its
            // creation and the lock, and unlinked it.
            if (::fstat(fd, &info) == 0 && info.st_nlink > 0) {
                lock_fd_ = fd;
                return;
            }
        } else if (errno != EAGAIN && errno != EACCES) {
            // A file system without such locks: the file serves all the same, and no cleaning
            // takes it for a stale one there either.
            ::close(fd);
            return;
        }
        // Held by another run's cleaning, which removes it.
        const int error = errno;
        ::close(fd);
        file_.commit();  // not ours to remove any more
        if (attempt == kMaxAttempts) {
            throw std::system_error(error, std::generic_category(),
                                    "cannot lock a scratch file in " + directory);
        }
    }
}

scratch_file::~scratch_file() {
    remove();
}

void scratch_file::remove() {
    file_.discard();
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

bool scratch_file::commit_as(const std::string& target, bool replace) {
    if (!file_.commit_as(target, replace)) return false;
    // The lock marked a scratch file in use; under its new name the file is none.
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    return true;
}

void scratch_file::build(const table_rows& table, const std::string& encoding) {
    SQLite::Database scratch = database_connection::openScratch(path(), encoding);
    SQLite::Transaction transaction(scratch);
    scratch.exec(table.create_sql);
    table.insert_rows(scratch);
    transaction.commit();
}

std::size_t scratch_file::remove_stale(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_scratch_name(name)) continue;
        const std::string path = directory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // Held by nobody: its run has ended without removing it. Still the same file under
        // that name, since a run only removes its files while it holds their lock.
        struct stat held {
        }, named{};
        if (lock_first_byte(fd) && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            ::unlink((path + kJournal).c_str());
            if (::unlink(path.c_str()) == 0) ++removed;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}
