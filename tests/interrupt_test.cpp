// Ctrl-C and SIGTERM: what a stopped run leaves behind.
#include "common/interrupt.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "fixtures.h"

using fixtures::TempDir;

// --- The handlers, in a forked process ------------------------------------------------------

namespace {

enum class moment { before_export, during_export, twice_during_export, after_export };

struct HandlerCase {
    std::string name;
    int signal_number;
    bool database_existed;
    moment when;
    bool database_stays;
    bool export_went_on;    // the code after the signal ran
    bool orphaned = false;  // a child of a batch runner that has gone
};
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What an export does to the files, with a signal at the given moment.
void export_with_signal(const HandlerCase& c, const std::string& db, const std::string& marker) {
    interrupt::install();
    if (c.orphaned) {
        // A runner that is no longer the parent: this process never is its own.
        interrupt::end_with_runner(getpid());
    }
    if (c.when == moment::before_export) {
        raise(c.signal_number);
    }
    // As the run does: a new database is guarded, an existing one holds signals back.
    output_file new_database;
    if (c.database_existed) {
        interrupt::begin_export();
    } else {
        new_database = output_file(db, {"-journal"});
    }
    write_file(db, "new");  // what SQLite would write, with its journal
    write_file(db + "-journal", "journal");
    if (c.when == moment::after_export) {
        std::filesystem::remove(db + "-journal");
        new_database.commit();
        interrupt::end_export();
    }
    raise(c.signal_number);
    if (c.when == moment::twice_during_export) {
        raise(c.signal_number);
    }
    write_file(marker, "went on");
    std::filesystem::remove(db + "-journal");
    interrupt::end_export();
    _exit(0);  // not reached: every case stops with the signal
}

}  // namespace

class InterruptDeathTest : public testing::TestWithParam<HandlerCase> {};

TEST_P(InterruptDeathTest, StopsWithTheSignalAndKeepsOnlyAFinishedOrOlderDatabase) {
    const HandlerCase& c = GetParam();
    TempDir dir;
    const std::string db = dir.file("run.sqlite3");
    const std::string marker = dir.file("went-on");
    if (c.database_existed) {
        write_file(db, "old");
    }
    EXPECT_EXIT(export_with_signal(c, db, marker), testing::KilledBySignal(c.signal_number), "");
    EXPECT_EQ(std::filesystem::exists(db), c.database_stays);
    EXPECT_EQ(std::filesystem::exists(marker), c.export_went_on);
    if (c.export_went_on) {
        EXPECT_EQ(read_file(db), "new");
        EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    }
    if (!c.database_stays) {
        EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
    }
    if (c.when == moment::before_export && c.database_existed) {
        EXPECT_EQ(read_file(db), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptDeathTest,
    testing::Values(
        HandlerCase{"BeforeTheExport", SIGINT, false, moment::before_export, false, false},
        HandlerCase{"BeforeTheExportOfAnExistingDatabase", SIGTERM, true, moment::before_export,
                    true, false},
        HandlerCase{"DuringTheExportOfANewDatabase", SIGINT, false, moment::during_export, false,
                    false},
        HandlerCase{"DuringTheExportOfANewDatabaseByTerm", SIGTERM, false, moment::during_export,
                    false, false},
        HandlerCase{"DuringTheExportOfAnExistingDatabase", SIGINT, true, moment::during_export,
                    true, true},
        // The second signal does not wait; the journal left behind restores the table.
        HandlerCase{"TwiceDuringTheExportOfAnExistingDatabase", SIGINT, true,
                    moment::twice_during_export, true, false},
        HandlerCase{"AfterTheExportOfANewDatabase", SIGINT, false, moment::after_export, true,
                    false},
        // The terminal or the session going away, and Ctrl-\, stop as SIGTERM does.
        HandlerCase{"BeforeTheExportByHangUp", SIGHUP, false, moment::before_export, false, false},
        HandlerCase{"DuringTheExportOfANewDatabaseByHangUp", SIGHUP, false, moment::during_export,
                    false, false},
        HandlerCase{"DuringTheExportOfANewDatabaseByQuit", SIGQUIT, false, moment::during_export,
                    false, false},
        HandlerCase{"DuringTheExportOfAnExistingDatabaseByHangUp", SIGHUP, true,
                    moment::during_export, true, true},
        HandlerCase{"DuringTheExportOfAnExistingDatabaseByQuit", SIGQUIT, true,
                    moment::during_export, true, true},
        // Nobody waits for the export of a child whose runner has gone.
        HandlerCase{"DuringTheExportOfAnExistingDatabaseOfAnOrphan", SIGTERM, true,
                    moment::during_export, true, false, true}),
    [](const testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// Files registered for removal go with a stop, whatever the phase; forgotten ones stay.
TEST(InterruptDeathTest, StopRemovesTheFilesRegisteredForIt) {
    TempDir dir;
    const std::string kept = dir.file("kept"), removed = dir.file("removed");
    write_file(kept, "x");
    write_file(removed, "x");
    EXPECT_EXIT(
        {
            interrupt::install();
            const int a = interrupt::remove_on_stop(removed);
            const int b = interrupt::remove_on_stop(kept);
            interrupt::forget(b);
            if (a < 0 || b < 0 || a == b) _exit(1);
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(std::filesystem::exists(removed));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

// --- The binary, stopped mid-run --------------------------------------------------------------

namespace {

// pcapstats running in the background, its standard error read as it comes.
class live_run {
  public:
    // Standard output goes to `out_path` when given, else nowhere.
    live_run(const std::vector<std::string>& args, const std::string& cwd,
             const std::string& out_path = "") {
        int err[2];
        if (pipe(err) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
            setenv("UBSAN_OPTIONS", "exitcode=87:halt_on_error=1", 1);
            const int null = open("/dev/null", O_RDWR);
            const int out = out_path.empty()
                                ? null
                                : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(out, 1);
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            std::vector<char*> argv;
            std::string binary = PCAPSTATS_BINARY;
            argv.push_back(binary.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(err[1]);
        err_fd_ = err[0];
    }
    ~live_run() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) close(err_fd_);
    }

    // Reads standard error until `seen` holds for what has come; false when it ends first
    // or after four minutes.
    bool wait_for(const std::function<bool(const std::string&)>& seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!seen(err_)) {
            pollfd p{err_fd_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) {
                return false;
            }
            char buffer[4096];
            if (p.revents != 0) {
                const ssize_t n = read(err_fd_, buffer, sizeof buffer);
                if (n <= 0) return false;
                err_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    void send(int signal_number) { kill(pid_, signal_number); }

    // The exit status, or 128 + the signal that ended it; err() then holds all it wrote.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        char buffer[4096];
        for (ssize_t n; (n = read(err_fd_, buffer, sizeof buffer)) > 0;) {
            err_.append(buffer, static_cast<std::size_t>(n));
        }
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

struct StopCase {
    std::string name;
    std::vector<std::string> args;  // "$C" stands for the directory of the large captures
    int signal_number;
    bool batch;
    bool database_existed;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

// The progress line of a pass under way, or of a batch whose children report packets.
bool mid_run(const std::string& err, bool batch) {
    static const std::regex single(R"(\d+ of \d+ packets)");
    static const std::regex several(R"(captures, [1-9]\d* packets/s)");
    return std::regex_search(err, batch ? several : single);
}

std::string signal_name(const testing::TestParamInfo<int>& info) {
    switch (info.param) {
        case SIGINT:
            return "CtrlC";
        case SIGTERM:
            return "Term";
        case SIGHUP:
            return "HangUp";
        case SIGQUIT:
            return "Quit";
        default:
            return "Kill";
    }
}

}  // namespace

// Two copies of a capture long enough to be stopped mid-run, written once per suite: a
// large capture, whose merge takes a while, and a flood, whose pass takes a while (a new
// host in every packet) although its file is small. The pass of 400,000 packets of the
// large capture can end, export included, before a signal sent at its first progress line
// arrives.
class LargeCaptures : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        captures_ = new TempDir;
        const std::string big = captures_->file("big.pcap");
        const std::string flood = captures_->file("flood.pcap");
        for (const std::string& command :
             {" large " + big + " --packets 400000", " flood " + flood + " --packets 1000000"}) {
            fixtures::CommandResult r =
                fixtures::run_command(std::string(MAKE_CAPTURE_BINARY) + command);
            ASSERT_EQ(r.exit_status, 0) << r.err;
        }
        std::filesystem::copy_file(big, captures_->file("big2.pcap"));
        std::filesystem::copy_file(flood, captures_->file("flood2.pcap"));
    }
    static void TearDownTestSuite() {
        delete captures_;
        captures_ = nullptr;
    }
    static TempDir* captures_;
};
TempDir* LargeCaptures::captures_ = nullptr;

class StoppedRun : public LargeCaptures, public testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRun, LeavesNoNewDatabaseAndEveryOldTable) {
    const StopCase& c = GetParam();
    TempDir dir;
    const std::string db = dir.file("dbs/flood.sqlite3");
    std::filesystem::create_directory(dir.file("dbs"));
    if (c.database_existed) {
        // An earlier run on another capture, and a table of the user's own.
        fixtures::write_udp_series(dir.file("small.pcap"), 50, fixtures::us(1000),
                                   std::chrono::microseconds(1000));
        ASSERT_EQ(fixtures::run_command(std::string(PCAPSTATS_BINARY) + " -q -o " + db + " " +
                                        dir.file("small.pcap"))
                      .exit_status,
                  0);
        SQLite::Database d(db, SQLite::OPEN_READWRITE);
        d.exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
    }
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (std::size_t p; (p = a.find("$C")) != std::string::npos;) {
            a.replace(p, 2, captures_->path());
        }
        args.push_back(a);
    }
    live_run run(args, dir.path());
    ASSERT_TRUE(run.wait_for([&](const std::string& err) { return mid_run(err, c.batch); }))
        << run.err();
    run.send(c.signal_number);
    EXPECT_EQ(run.wait(), 128 + c.signal_number) << run.err();
    if (c.batch) {
        // The runner passed the signal on and says what finished.
        EXPECT_NE(run.err().find("2 captures: 0 written, 0 skipped, 0 failed, 2 not run to "
                                 "their end"),
                  std::string::npos)
            << run.err();
    }

    for (const auto& entry : std::filesystem::directory_iterator(dir.file("dbs"))) {
        if (!(c.database_existed && entry.path() == db)) {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
    if (!c.database_existed) {
        return;
    }
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 50);
    EXPECT_EQ(d.execAndGet("SELECT text FROM notes").getString(), "mine");
    // The fifteen of the earlier run and the user's own.
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table'").getInt(), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedRun,
    testing::Values(
        StopCase{"OneCaptureCtrlC",
                 {"--progress", "-o", "dbs/flood", "$C/flood.pcap"},
                 SIGINT,
                 false,
                 false},
        StopCase{"OneCaptureTerm",
                 {"--progress", "-o", "dbs/flood", "$C/flood.pcap"},
                 SIGTERM,
                 false,
                 false},
        StopCase{"OneCaptureExistingDatabase",
                 {"--progress", "-o", "dbs/flood", "$C/flood.pcap"},
                 SIGINT,
                 false,
                 true},
        StopCase{"SeveralCapturesCtrlC",
                 {"--progress", "-j", "2", "-o", "dbs", "$C/flood.pcap", "$C/flood2.pcap"},
                 SIGINT,
                 true,
                 false},
        StopCase{"SeveralCapturesTerm",
                 {"--progress", "-j", "2", "-o", "dbs", "$C/flood.pcap", "$C/flood2.pcap"},
                 SIGTERM,
                 true,
                 false},
        StopCase{"SeveralCapturesExistingDatabase",
                 {"--progress", "-j", "2", "-o", "dbs", "$C/flood.pcap", "$C/flood2.pcap"},
                 SIGINT,
                 true,
                 true},
        StopCase{"OneCaptureHangUp",
                 {"--progress", "-o", "dbs/flood", "$C/flood.pcap"},
                 SIGHUP,
                 false,
                 false},
        StopCase{"OneCaptureQuit",
                 {"--progress", "-o", "dbs/flood", "$C/flood.pcap"},
                 SIGQUIT,
                 false,
                 true},
        StopCase{"SeveralCapturesHangUp",
                 {"--progress", "-j", "2", "-o", "dbs", "$C/flood.pcap", "$C/flood2.pcap"},
                 SIGHUP,
                 true,
                 false},
        StopCase{"SeveralCapturesQuit",
                 {"--progress", "-j", "2", "-o", "dbs", "$C/flood.pcap", "$C/flood2.pcap"},
                 SIGQUIT,
                 true,
                 true}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A signal during the export into a new database removes it and the export's scratch files.
class StoppedExport : public LargeCaptures, public testing::WithParamInterface<int> {};

TEST_P(StoppedExport, LeavesNeitherTheNewDatabaseNorScratchFiles) {
    const int signal_number = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.file("dbs"));
    live_run run({"-o", "dbs/flood", captures_->file("flood.pcap")}, dir.path());
    // A scratch file is there while the export builds its tables.
    const auto under_way = [&] {
        for (const std::string& name : fixtures::files_in(dir.file("dbs"))) {
            if (name.rfind(".pcapstats-", 0) == 0) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    bool seen = false;
    while (!(seen = under_way()) && std::chrono::steady_clock::now() < deadline) {
        usleep(500);
    }
    ASSERT_TRUE(seen) << "no export under way";
    run.send(signal_number);
    EXPECT_EQ(run.wait(), 128 + signal_number) << run.err();
    EXPECT_EQ(fixtures::files_in(dir.file("dbs")), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedExport, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         signal_name);

// A signal during the export into an existing database waits for the export to end, so that
// database is whole when its run stops: the batch still prints its result line.
class StoppedReExport : public LargeCaptures, public testing::WithParamInterface<int> {};

TEST_P(StoppedReExport, DatabaseReExportedInFullStillGetsItsResultLine) {
    const int signal_number = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.file("dbs"));
    const std::string small = dir.file("small.pcap");
    fixtures::write_udp_series(small, 50, fixtures::us(1000), std::chrono::microseconds(1000));
    const std::string db = dir.file("dbs/flood.sqlite3");
    ASSERT_EQ(fixtures::run_command(std::string(PCAPSTATS_BINARY) + " -q -o " + db + " " + small)
                  .exit_status,
              0);
    const std::string out = dir.file("out");
    live_run run({"--no-progress", "-j", "1", "-o", "dbs", small, captures_->file("flood.pcap")},
                 dir.path(), out);
    // The journal is there while the export replaces the old tables.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!std::filesystem::exists(db + "-journal") &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(200);
    }
    ASSERT_TRUE(std::filesystem::exists(db + "-journal"));
    run.send(signal_number);
    EXPECT_EQ(run.wait(), 128 + signal_number) << run.err();

    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 1000000);
    const std::vector<std::string> lines = fixtures::lines_of(fixtures::read_file(out));
    ASSERT_EQ(lines.size(), 2u) << fixtures::read_file(out) << run.err();
    EXPECT_EQ(lines[0].rfind(small + "\tdbs/small.sqlite3\t50\t", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(captures_->file("flood.pcap") + "\tdbs/flood.sqlite3\t1000000\t", 0),
              0u)
        << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedReExport, testing::Values(SIGINT, SIGHUP), signal_name);

class StoppedBatch : public LargeCaptures {};

// A batch with reports stopped during its third capture still writes the index of its
// reports: the two that finished with their figures, the one stopped and the one not run.
TEST_F(StoppedBatch, IndexListsWhatFinishedAndWhatDidNot) {
    TempDir dir;
    const std::string first = dir.file("first.pcap");
    const std::string second = dir.file("second.pcap");
    const std::string last = dir.file("last.pcap");
    fixtures::write_udp_series(first, 50, fixtures::us(1000), std::chrono::microseconds(1000));
    std::filesystem::copy_file(SAMPLE_CAPTURE, second);
    fixtures::write_udp_series(last, 80, fixtures::us(5000), std::chrono::microseconds(300));
    const std::string out = dir.file("out");
    live_run run({"--no-progress", "-j", "1", "-o", "dbs", "--html", "pages", first, second,
                  captures_->file("flood.pcap"), last},
                 dir.path(), out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fixtures::lines_of(fixtures::read_file(out)).size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    ASSERT_EQ(fixtures::lines_of(fixtures::read_file(out)).size(), 2u) << run.err();
    run.send(SIGINT);
    EXPECT_EQ(run.wait(), 128 + SIGINT) << run.err();
    const std::string index = fixtures::read_file(dir.file("pages/index.html"));
    ASSERT_FALSE(index.empty()) << run.err();
    for (const std::string& row :
         {"{\"capture\":\"" + first +
              "\",\"state\":\"written\",\"report\":\"first.html\","
              "\"packets\":50,",
          "{\"capture\":\"" + second +
              "\",\"state\":\"written\",\"report\":\"second.html\","
              "\"packets\":566,",
          "{\"capture\":\"" + captures_->file("flood.pcap") + "\",\"state\":\"interrupted\"",
          "{\"capture\":\"" + last + "\",\"state\":\"not run\""}) {
        EXPECT_NE(index.find(row), std::string::npos) << row;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("pages/second.html")));
}

// A batch stopped during its third capture and run again with --skip-existing: the two
// databases finished before the stop are left as they are (same file, not written again),
// the two missing ones are written, and all four are those of single runs.
TEST_F(StoppedBatch, RunAgainWithSkipExistingWritesOnlyWhatIsMissing) {
    TempDir dir;
    const std::string first = dir.file("first.pcap");
    const std::string second = dir.file("second.pcap");
    const std::string last = dir.file("last.pcap");
    fixtures::write_udp_series(first, 50, fixtures::us(1000), std::chrono::microseconds(1000));
    std::filesystem::copy_file(SAMPLE_CAPTURE, second);
    fixtures::write_udp_series(last, 80, fixtures::us(5000), std::chrono::microseconds(300));
    // Long enough to be stopped half way, small enough for the sanitizer build to rerun.
    const std::string big = captures_->file("big.pcap");
    const std::vector<std::string> captures = {first, second, big, last};
    const std::vector<std::string> dbs = {"dbs/first.sqlite3", "dbs/second.sqlite3",
                                          "dbs/big.sqlite3", "dbs/last.sqlite3"};

    const std::string out = dir.file("out");
    {
        std::vector<std::string> args = {"--no-progress", "-j", "1", "-o", "dbs"};
        args.insert(args.end(), captures.begin(), captures.end());
        live_run run(args, dir.path(), out);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fixtures::lines_of(fixtures::read_file(out)).size() < 2 &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        ASSERT_EQ(fixtures::lines_of(fixtures::read_file(out)).size(), 2u) << run.err();
        run.send(SIGINT);
        EXPECT_EQ(run.wait(), 128 + SIGINT) << run.err();
    }
    ASSERT_TRUE(std::filesystem::exists(dir.file(dbs[1])));
    ASSERT_FALSE(std::filesystem::exists(dir.file(dbs[2])))
        << "the big capture ended before the signal: nothing would be missing";
    ASSERT_FALSE(std::filesystem::exists(dir.file(dbs[3])));
    struct stat finished[2] = {};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(::stat(dir.file(dbs[k]).c_str(), &finished[k]), 0);

    std::string args = "--no-progress --skip-existing -j 2 -o dbs";
    for (const std::string& c : captures) args += " " + c;
    const fixtures::CommandResult again = fixtures::run_pcapstats(args, dir.path(), 120);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(fixtures::lines_of(again.out).size(), 4u) << again.out;
    EXPECT_NE(again.err.find("4 captures: 2 written, 2 skipped, 0 failed"), std::string::npos)
        << again.err;
    for (int k = 0; k < 4; ++k) {
        const bool skipped = k < 2;
        EXPECT_EQ(again.err.find(captures[k] + ": skipped: " + dbs[k]) != std::string::npos,
                  skipped)
            << again.err;
        if (skipped) {
            struct stat now {};
            ASSERT_EQ(::stat(dir.file(dbs[k]).c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, finished[k].st_ino) << dbs[k];
            EXPECT_EQ(now.st_mtim.tv_sec, finished[k].st_mtim.tv_sec) << dbs[k];
            EXPECT_EQ(now.st_mtim.tv_nsec, finished[k].st_mtim.tv_nsec) << dbs[k];
        }
        const std::string single = dir.file("single" + std::to_string(k) + ".sqlite3");
        ASSERT_EQ(fixtures::run_pcapstats("--no-progress -q -o " + single + " " + captures[k],
                                          dir.path(), 120)
                      .exit_status,
                  0);
        EXPECT_EQ(fixtures::dump_tables(dir.file(dbs[k])), fixtures::dump_tables(single)) << dbs[k];
    }
}

// A merge stopped on the way: a signal it can handle removes what it was writing; SIGKILL
// leaves at most a hidden temporary file, never a capture under the name of a finished merge.
class StoppedMerge : public LargeCaptures, public testing::WithParamInterface<int> {};

TEST_P(StoppedMerge, LeavesNoMergedCaptureBehind) {
    const int signal_number = GetParam();
    TempDir dir;
    const std::string base = dir.file("base.pcap");
    std::filesystem::create_hard_link(captures_->file("big.pcap"), base);
    auto new_files = [&] {
        std::vector<std::string> found;
        for (const std::string& name : fixtures::files_in(dir.path())) {
            if (name != "base.pcap") found.push_back(name);
        }
        return found;
    };
    live_run run({"--merge", captures_->file("big2.pcap"), base}, dir.path());
    // A file appears as soon as the merge has begun writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (new_files().empty() && std::chrono::steady_clock::now() < deadline) {
        usleep(500);
    }
    ASSERT_FALSE(new_files().empty());
    run.send(signal_number);
    EXPECT_EQ(run.wait(), 128 + signal_number) << run.err();
    for (const std::string& name : new_files()) {
        if (signal_number != SIGKILL || name.front() != '.' || !name.ends_with(".tmp")) {
            ADD_FAILURE() << "left behind: " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedMerge,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL), signal_name);

// SIGKILL during the export leaves the scratch files of the tables under construction and of
// the new database, but no table under the database's name; the next export into that
// directory removes them, and leaves those of runs still going. Into the empty file, it
// writes a whole database.
class KilledExport : public LargeCaptures {};

TEST_F(KilledExport, LeavesScratchFilesThatTheNextRunRemoves) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("dbs"));
    auto scratch_files = [&] {
        std::vector<std::string> found;
        for (const std::string& name : fixtures::files_in(dir.file("dbs"))) {
            if (name.rfind(".pcapstats-", 0) == 0) found.push_back(name);
        }
        return found;
    };
    {
        live_run run({"-o", "dbs/flood", captures_->file("flood.pcap")}, dir.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (scratch_files().empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(500);
        }
        run.send(SIGKILL);
        EXPECT_EQ(run.wait(), 128 + SIGKILL) << run.err();
    }
    ASSERT_FALSE(scratch_files().empty());
    // A new database is built apart and moved under its name only once whole: under the
    // name is still the empty file that held it.
    EXPECT_EQ(std::filesystem::file_size(dir.file("dbs/flood.sqlite3")), 0u);

    fixtures::write_udp_series(dir.file("small.pcap"), 50, fixtures::us(1000),
                               std::chrono::microseconds(1000));
    const fixtures::CommandResult r =
        fixtures::run_command(std::string(PCAPSTATS_BINARY) + " -q -o " + dir.file("dbs/flood") +
                              " " + dir.file("small.pcap"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(scratch_files(), std::vector<std::string>{});
    SQLite::Database db(dir.file("dbs/flood.sqlite3"), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 50);
    EXPECT_EQ(db.execAndGet("SELECT records FROM capture_info").getInt(), 50);
}

// A batch runner killed outright takes its children along: none goes on writing unseen, a
// database one was creating goes, and one replacing the tables of an existing database
// stops too (its journal restores the table it was writing, as after kill -9).
class KilledRunner : public LargeCaptures, public testing::WithParamInterface<bool> {};

namespace {

// The processes whose command line names `dir`.
std::vector<pid_t> processes_naming(const std::string& dir) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with plain calls: a process may end while it is read.
        const int fd = ::open((entry.path().string() + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            cmdline.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (cmdline.find(dir) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

TEST_P(KilledRunner, TakesItsChildrenAlong) {
    const bool existing = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.file("dbs"));
    // Linked into the test's directory, so that the children's command lines name it.
    for (const std::string name : {"flood.pcap", "flood2.pcap"}) {
        std::filesystem::create_hard_link(captures_->file(name), dir.file(name));
    }
    if (existing) {
        fixtures::write_udp_series(dir.file("small.pcap"), 50, fixtures::us(1000),
                                   std::chrono::microseconds(1000));
        for (const std::string name : {"flood", "flood2"}) {
            ASSERT_EQ(fixtures::run_command(std::string(PCAPSTATS_BINARY) + " -q -o " +
                                            dir.file("dbs/" + name) + " " + dir.file("small.pcap"))
                          .exit_status,
                      0);
        }
    }
    live_run run(
        {"--progress", "-j", "2", "-o", "dbs", dir.file("flood.pcap"), dir.file("flood2.pcap")},
        dir.path());
    if (existing) {
        // Its children replace the old tables.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!std::filesystem::exists(dir.file("dbs/flood.sqlite3-journal")) &&
               !std::filesystem::exists(dir.file("dbs/flood2.sqlite3-journal")) &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(200);
        }
    } else {
        ASSERT_TRUE(run.wait_for([](const std::string& err) { return mid_run(err, true); }))
            << run.err();
    }
    ASSERT_FALSE(processes_naming(dir.path()).empty());
    run.send(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processes_naming(dir.path()).empty() && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    EXPECT_EQ(processes_naming(dir.path()), std::vector<pid_t>()) << "children went on";
    for (const std::string& name : fixtures::files_in(dir.file("dbs"))) {
        if (!existing || !(name.rfind("flood", 0) == 0)) ADD_FAILURE() << "left behind: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledRunner, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "DuringTheExportOfExistingDatabases"
                                               : "DuringThePass";
                         });
