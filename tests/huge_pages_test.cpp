/*
 * Checks when glibc malloc is told to use huge pages, first as a computation and then in a real
 * run. The table cases feed a GLIBC_TUNABLES value and the kernel's setting to one function and
 * compare the result. The last test forks the binary, polls its environment in /proc, then lets it
 * end by opening and closing its capture pipe. Both of its polling loops share one 30-second
 * deadline.
 */
#include "huge_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct tunables_case {
    const char* name;
    const char* current;  // null: GLIBC_TUNABLES unset
    const char* kernel_setting;
    // The whole new value of the variable, with the entries already there kept in front; nullopt
    // means there is nothing to set.
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const tunables_case& c, std::ostream* os) {
    *os << c.name;
}

class TunablesTest : public ::testing::TestWithParam<tunables_case> {};

TEST_P(TunablesTest, AddsTheTunableOnlyWhereItChangesSomething) {
    const tunables_case& c = GetParam();
    EXPECT_EQ(huge_pages::tunables(c.current, c.kernel_setting), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunablesTest,
    ::testing::Values(
        tunables_case{"unset", nullptr, "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
        tunables_case{"empty", "", "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
        tunables_case{"others_kept", "glibc.malloc.arena_max=2", "always [madvise] never\n",
                      "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        tunables_case{"given_is_respected", "glibc.malloc.hugetlb=0", "always [madvise] never\n",
                      std::nullopt},
        tunables_case{"given_among_others", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2",
                      "always [madvise] never\n", std::nullopt},
        tunables_case{"similar_name_is_another", "glibc.malloc.hugetlbx=1",
                      "always [madvise] never\n", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
        tunables_case{"always_needs_nothing", nullptr, "[always] madvise never\n", std::nullopt},
        tunables_case{"never_cannot", nullptr, "always madvise [never]\n", std::nullopt},
        tunables_case{"no_setting_readable", nullptr, "", std::nullopt}),
    [](const ::testing::TestParamInfo<tunables_case>& info) { return info.param.name; });

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program as started: it restarts itself with the tunable under the same process id,
// before it reads anything. The run's capture is a named pipe that nobody writes to yet,
// so the run waits at its opening and can be looked at.
TEST(HugePages, TheProgramRunsWithTheTunableUnderItsOwnProcessId) {
    const std::string setting = readFile("/sys/kernel/mm/transparent_hugepage/enabled");
    // The kernel puts brackets around the active mode. In the other modes no tunable is added, so
    // the wait below would run into its deadline.
    if (setting.find("[madvise]") == std::string::npos) {
        GTEST_SKIP() << "transparent huge pages are not in madvise mode here: " << setting;
    }
    char dir[] = "/tmp/pcapstats-huge-pages-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string db = std::string(dir) + "/run.sqlite3";
    const std::string capture = std::string(dir) + "/capture.pcap";
    ASSERT_EQ(mkfifo(capture.c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An inherited value would change the outcome: with glibc.malloc.hugetlb=0 already set,
        // for example, the tunable is not added.
        unsetenv("GLIBC_TUNABLES");
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string binary = PCAPSTATS_BINARY;
        std::vector<std::string> args = {binary, "-q", capture, "-o", db};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which is complete by now and lives until
        // execv replaces the process.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    bool restarted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!restarted && std::chrono::steady_clock::now() < deadline) {
        const std::string environ = readFile(environ_path);
        // Entries in /proc end with a NUL byte; matching it too rejects a longer value such as
        // hugetlb=10. The file shows the environment given at exec, so a mere setenv in the run
        // would not match.
        restarted = environ.find(std::string("GLIBC_TUNABLES=glibc.malloc.hugetlb=1") + '\0') !=
                    std::string::npos;
        if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An empty capture: the run refuses it and exits. Its end can only be given once the
    // run has the pipe open, which may come after its environment can be seen.
    int status = 0;
    pid_t ended = 0;
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        // Without a reader, a non-blocking open of a pipe for writing fails instead of waiting.
        // Once it succeeds, closing without a write gives the run its end of file.
        const int writer = open(capture.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            close(writer);
            ended = waitpid(pid, &status, 0);
            break;
        }
        // Returns 0 while the run is alive, so a run that died before opening the pipe also ends
        // the loop.
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Past the deadline the child is killed and reaped, while ended stays 0 so that the assertion
    // below reports it.
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(restarted) << "the run's environment never held the tunable";
    ASSERT_EQ(ended, pid) << "the run did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 127) << "the binary could not be started";
    std::filesystem::remove_all(dir);
}

}  // namespace
