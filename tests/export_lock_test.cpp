// One writer at a time per database: the export's lock, and two runs on one database.
#include "export/export_lock.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

using fixtures::CommandResult;
using fixtures::TempDir;
using namespace std::chrono_literals;

// The lock between open file descriptions; those of one process meet as two processes'
// would.
TEST(ExportLock, OneWriterAtATimeAndReadersBetweenWriters) {
    TempDir dir;
    const std::string db = dir.file("x.sqlite3");
    int created_calls = 0;
    export_lock first = export_lock::for_writing(db, 0ms, [&] { ++created_calls; });
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(first.created());
    EXPECT_EQ(created_calls, 1);
    EXPECT_EQ(std::filesystem::file_size(db), 0u);  // SQLite takes it for a new database

    int waits = 0;
    EXPECT_THROW(export_lock::for_writing(db, 50ms, {}, [&] { ++waits; }), export_busy);
    EXPECT_EQ(waits, 1);
    EXPECT_THROW(export_lock::for_reading(db, 0ms), export_busy);
    EXPECT_FALSE(export_lock::try_for_writing(db).held());
    try {
        export_lock::for_writing(db, 0ms);
        ADD_FAILURE() << "no export_busy";
    } catch (const export_busy& e) {
        EXPECT_EQ(std::string(e.what()), db + ": another pcapstats is writing this database; "
                                              "waited 0 s for it to end (--busy-timeout)");
    }

    // A writer waiting for the first gets the lock as soon as it is let go.
    auto second = std::async(std::launch::async, [&] { return export_lock::for_writing(db, 10s); });
    std::this_thread::sleep_for(100ms);
    first.release();
    export_lock taken = second.get();
    EXPECT_TRUE(taken.held());
    EXPECT_FALSE(taken.created());
    taken.release();

    // Readers share it, and keep writers out.
    export_lock reader = export_lock::for_reading(db, 0ms);
    export_lock another = export_lock::for_reading(db, 0ms);
    EXPECT_TRUE(reader.held() && another.held());
    EXPECT_THROW(export_lock::for_writing(db, 0ms), export_busy);
    EXPECT_FALSE(export_lock::try_for_writing(db).held());
    reader.release();
    another.release();
    EXPECT_TRUE(export_lock::try_for_writing(db).held());
    // No database, nothing to read.
    EXPECT_FALSE(export_lock::for_reading(dir.file("none.sqlite3"), 0ms).held());
}

// A database removed while a writer waits for it (the run that created it stopped) is made
// again, by the waiter, under the lock.
TEST(ExportLock, WaiterMakesADatabaseRemovedMeanwhileAgain) {
    TempDir dir;
    const std::string db = dir.file("x.sqlite3");
    export_lock first = export_lock::for_writing(db, 0ms);
    auto second = std::async(std::launch::async, [&] { return export_lock::for_writing(db, 10s); });
    std::this_thread::sleep_for(100ms);
    std::filesystem::remove(db);
    first.release();
    export_lock taken = second.get();
    EXPECT_TRUE(taken.held());
    EXPECT_TRUE(taken.created());
    EXPECT_TRUE(std::filesystem::exists(db));
    EXPECT_FALSE(export_lock::try_for_writing(db).held());
    // Nothing else was left beside it.
    EXPECT_EQ(fixtures::files_in(dir.path()), std::vector<std::string>{"x.sqlite3"});
}

// The kernel lets the lock go with its process, however that ends.
TEST(ExportLock, OutlivesNeitherACrashNorAKill) {
    TempDir dir;
    const std::string db = dir.file("x.sqlite3");
    // kill -9, and a crash (abort: the sanitizers take SIGSEGV over).
    for (const int signal_number : {SIGKILL, SIGABRT}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const struct rlimit no_core {};
            setrlimit(RLIMIT_CORE, &no_core);
            const export_lock lock = export_lock::for_writing(db, 0ms);
            (void)!write(ready[1], "x", 1);
            raise(signal_number);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(export_lock::for_writing(db, 0ms).held()) << signal_number;
    }
}

// --- Two runs on one database --------------------------------------------------------------

namespace {

// pcapstats started in the background in `cwd`, its output into files of `dir`.
class background_run {
  public:
    background_run(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& name)
        : out_(cwd + "/" + name + ".out"), err_(cwd + "/" + name + ".err") {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
            setenv("UBSAN_OPTIONS", "exitcode=87:halt_on_error=1", 1);
            const int null = open("/dev/null", O_RDONLY);
            const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<std::string> words = {PCAPSTATS_BINARY};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~background_run() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(int signal_number) { kill(pid_, signal_number); }
    // Whether it has ended (it is then waited for).
    bool ended() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return true;
    }
    // The exit status, or 128 + the signal that ended it.
    int wait() {
        if (pid_ < 0) return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    std::string err() const { return fixtures::read_file(err_); }

  private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until `dir` holds a file whose name `holds` is in.
bool appears(const std::string& dir, const std::string& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : fixtures::files_in(dir)) {
            if (name.find(holds) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats("--no-progress -q " + args, cwd, 280);
}

std::int64_t value(const std::string& db, const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getInt64();
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PCAPSTATS_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PCAPSTATS_TEST_UNDER_ASAN 1
#endif

// A flood whose export takes a while (a new host in every packet), and the sample, whose
// run is short: the second run starts while the first one exports. The first export lasts
// long enough for two runs without the lock to mix their tables (they did in two of three
// tries); the sanitizer build, several times slower, takes a smaller flood.
#ifdef PCAPSTATS_TEST_UNDER_ASAN
constexpr std::int64_t kFloodPackets = 300000;
#else
constexpr std::int64_t kFloodPackets = 1000000;
#endif

class TwoRuns : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        captures_ = new TempDir;
        const CommandResult r = fixtures::run_command(
            std::string(MAKE_CAPTURE_BINARY) + " flood " + captures_->file("flood.pcap") +
            " --packets " + std::to_string(kFloodPackets));
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::filesystem::copy_file(SAMPLE_CAPTURE, captures_->file("sample.pcap"));
    }
    static void TearDownTestSuite() {
        delete captures_;
        captures_ = nullptr;
    }
    void SetUp() override {
        flood_ = captures_->file("flood.pcap");
        sample_ = captures_->file("sample.pcap");
        db_ = dir_.file("db.sqlite3");
    }
    static TempDir* captures_;
    TempDir dir_;
    std::string flood_, sample_, db_;
};
TempDir* TwoRuns::captures_ = nullptr;

// The second run waits for the first one's export to end (its own run is much shorter) and
// then writes its own whole: the database is one export, the second's, as a single run of
// it writes it.
TEST_F(TwoRuns, TheSecondWaitsAndTheDatabaseIsItsExportWhole) {
    ASSERT_EQ(pcapstats("-o single.sqlite3 " + sample_, dir_.path()).exit_status, 0);
    background_run first({"--no-progress", "-q", "-o", db_, flood_}, dir_.path(), "first");
    ASSERT_TRUE(appears(dir_.path(), ".pcapstats-")) << "no export under way";
    background_run second({"--no-progress", "-q", "-o", db_, sample_}, dir_.path(), "second");
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_TRUE(first.ended()) << "the second run wrote while the first one exported";
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(fixtures::dump_tables(db_), fixtures::dump_tables(dir_.file("single.sqlite3")));
}

// With a shorter --busy-timeout the second run fails with one line and exit 1, and the
// database is the first one's export, whole.
TEST_F(TwoRuns, TheSecondFailsPastItsBusyTimeoutAndTheFirstExportStandsWhole) {
    background_run first({"--no-progress", "-q", "-o", db_, flood_}, dir_.path(), "first");
    ASSERT_TRUE(appears(dir_.path(), ".pcapstats-")) << "no export under way";
    const CommandResult second =
        pcapstats("--busy-timeout 0.2 -o " + db_ + " " + sample_, dir_.path());
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.exit_status, 1) << second.err;
    EXPECT_EQ(second.err, "pcapstats: " + db_ +
                              ": another pcapstats is writing this database; waited 0.2 s for it "
                              "to end (--busy-timeout)\n");
    EXPECT_EQ(value(db_, "SELECT packetCount FROM file_statistics"), kFloodPackets);
    EXPECT_EQ(value(db_, "SELECT count(*) FROM ip_statistics"), kFloodPackets + 3);
    EXPECT_EQ(value(db_, "SELECT fileBytes FROM capture_info"),
              static_cast<std::int64_t>(std::filesystem::file_size(flood_)));
}

// --skip-existing during another run's export of the same capture waits for it, and then
// finds the database whole: it never takes the export under way for a finished one, nor
// writes the database again.
TEST_F(TwoRuns, SkipExistingDuringAnExportWaitsForItAndSkips) {
    ASSERT_EQ(pcapstats("-o " + db_ + " " + flood_, dir_.path()).exit_status, 0);
    background_run first({"--no-progress", "-q", "-o", db_, flood_}, dir_.path(), "first");
    ASSERT_TRUE(appears(dir_.path(), "db.sqlite3-journal")) << "no export under way";
    const CommandResult second = fixtures::run_pcapstats(
        "--no-progress --skip-existing -o " + db_ + " " + flood_, dir_.path(), 280);
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_NE(second.err.find("skipped: " + db_ + " is complete"), std::string::npos) << second.err;
    EXPECT_EQ(value(db_, "SELECT count(*) FROM capture_info"), 1);
}

// A first run killed in its export holds nothing any more: the next one writes at once.
TEST_F(TwoRuns, AKilledFirstRunHoldsNothing) {
    ASSERT_EQ(pcapstats("-o single.sqlite3 " + sample_, dir_.path()).exit_status, 0);
    background_run first({"--no-progress", "-q", "-o", db_, flood_}, dir_.path(), "first");
    ASSERT_TRUE(appears(dir_.path(), ".pcapstats-")) << "no export under way";
    first.send(SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    const CommandResult second =
        pcapstats("--busy-timeout 0 -o " + db_ + " " + sample_, dir_.path());
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(fixtures::dump_tables(db_), fixtures::dump_tables(dir_.file("single.sqlite3")));
}
