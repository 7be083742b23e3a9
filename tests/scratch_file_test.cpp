// Scratch files: those of runs that died go at the next export, those of live runs stay.
#include "export/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

using fixtures::files_in;
using fixtures::TempDir;

namespace {

// A process that makes a scratch file in `dir` and ends at once, without removing it, as a
// killed run does; returns the file's name.
std::string scratch_of_a_dead_run(const std::string& dir, const std::string& table) {
    int names[2];
    if (pipe(names) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        close(names[0]);
        auto* file = new scratch_file(dir, table);  // never destroyed
        std::ofstream(file->path() + "-journal") << "journal";
        const std::string name = std::filesystem::path(file->path()).filename().string();
        if (write(names[1], name.data(), name.size()) < 0) _exit(1);
        _exit(0);
    }
    close(names[1]);
    char buffer[256];
    const ssize_t n = read(names[0], buffer, sizeof buffer);
    close(names[0]);
    waitpid(pid, nullptr, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// A process that holds a scratch file in `dir` until the object goes.
class live_run {
  public:
    explicit live_run(const std::string& dir) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(stop_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop_[1]);
            scratch_file file(dir, "ip_statistics");
            if (write(ready[1], "x", 1) != 1) _exit(1);
            char c;
            (void)!read(stop_[0], &c, 1);
            _exit(0);  // leaves the file: only its lock tells it is in use until now
        }
        close(ready[1]);
        close(stop_[0]);
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
    }
    ~live_run() {
        close(stop_[1]);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
};

}  // namespace

TEST(ScratchFile, StaleFilesGoWithTheirJournalsAndLiveOnesStay) {
    TempDir dir;
    const std::string stale = scratch_of_a_dead_run(dir.path(), "ip_ttl");
    ASSERT_FALSE(stale.empty());
    ASSERT_TRUE(std::filesystem::exists(dir.file(stale + "-journal")));
    const live_run other(dir.path());
    const scratch_file mine(dir.path(), "conv_statistics");
    for (const char* name : {"db.sqlite3", ".pcapstats-notes.txt", ".pcapstats-ip_ttl-abc"}) {
        std::ofstream(dir.file(name)) << "keep";
    }
    const std::vector<std::string> before = files_in(dir.path());

    EXPECT_EQ(scratch_file::remove_stale(dir.path()), 1u);
    std::vector<std::string> expected;
    for (const std::string& name : before) {
        if (name != stale && name != stale + "-journal") expected.push_back(name);
    }
    EXPECT_EQ(files_in(dir.path()), expected);
    auto count_of = [&](const std::string& prefix) {
        return std::count_if(expected.begin(), expected.end(),
                             [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count_of(".pcapstats-ip_statistics-"), 1);    // the other run's
    EXPECT_EQ(count_of(".pcapstats-conv_statistics-"), 1);  // mine
    EXPECT_EQ(scratch_file::remove_stale(dir.path()), 0u);
}

TEST(ScratchFile, GoesWithItsObject) {
    TempDir dir;
    std::string path;
    {
        scratch_file file(dir.path(), "ip_mac");
        path = file.path();
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(scratch_file::remove_stale(dir.path()), 0u);  // its own, in use
        file.remove();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>());
}
