/*
 * Runs many captures side by side, each in a child process that executes this same program again,
 * and gathers what the children report. plan_batch gives every capture its database and refuses
 * clashes. run_batch hands the jobs to a runner, whose loop starts children up to the limit, polls
 * their pipes, passes signals on, reaps those whose pipes have closed and redraws the progress
 * line. Children report through status_writer and the runner reads with parse_status, so
 * format_status and parse_status must change together. Outcomes keep the index of their job.
 */
#include "run/batch_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/interrupt.h"
#include "common/terminal_text.h"
#include "export/export_lock.h"
#include "run/existing_database.h"

// Counts in a first pass how many captures share a stem and names the databases in a second.
// x.pcap and y.pcap become x.sqlite3 and y.sqlite3, while x.pcap and x.pcapng become
// x.pcap.sqlite3 and x.pcapng.sqlite3.
std::vector<batch_job> plan_batch(const std::vector<std::string>& captures,
                                  const std::string& directory) {
    const auto stem_name = [](const std::string& file_name) {
        return std::filesystem::path(file_name).replace_extension(".sqlite3").string();
    };
    std::vector<std::string> file_names;
    std::map<std::string, std::string> capture_named;  // file name -> capture
    std::map<std::string, int> sharing_stem;           // database name without extension -> files
    for (const std::string& capture : captures) {
        const std::string name = std::filesystem::path(capture).filename().string();
        // Directories do not enter the database's name, so a/x.pcap and b/x.pcap clash even with
        // their extensions kept.
        const auto [it, fresh] = capture_named.emplace(name, capture);
        if (!fresh) {
            throw std::invalid_argument(it->second + " and " + capture +
                                        " would both write the database " + stem_name(name));
        }
        file_names.push_back(name);
        ++sharing_stem[stem_name(name)];
    }
    std::vector<batch_job> jobs;
    std::map<std::string, std::string> capture_of;  // database name -> capture
    for (std::size_t i = 0; i < captures.size(); ++i) {
        // Captures that differ only in their extension (x.pcap, x.pcapng) keep it.
        const std::string stem = stem_name(file_names[i]);
        const std::string name = sharing_stem[stem] > 1 ? file_names[i] + ".sqlite3" : stem;
        // A name that kept its extension can still meet another capture's stem: with x.pcap,
        // x.pcapng and x.pcap.gz, the first keeps its extension and the third loses one, and both
        // come to x.pcap.sqlite3.
        const auto [it, fresh] = capture_of.emplace(name, captures[i]);
        if (!fresh) {
            throw std::invalid_argument(it->second + " and " + captures[i] +
                                        " would both write the database " + name);
        }
        jobs.push_back({captures[i], directory.empty()
                                         ? name
                                         : (std::filesystem::path(directory) / name).string()});
    }
    return jobs;
}

// The affinity mask comes first, so a process bound to some of the cores counts only those.
// hardware_concurrency may return 0 when it does not know, hence the floor of 1.
unsigned available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

std::string escape_field(const std::string& text) {
    return terminal_text::escaped(text, true);
}

std::string format_status(const status_message& message) {
    // The longest line is a word and space of 9 characters, two numbers of up to 20 digits, a
    // space and a newline: 51, or 52 with the terminator.
    char line[96];
    // The second number is the total in a progress line and the count of hosts in the other two,
    // which parse_status has to mirror.
    if (message.kind == status_message::progress) {
        std::snprintf(line, sizeof line, "progress %" PRIu64 " %" PRIu64 "\n", message.packets,
                      message.total);
    } else {
        std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 "\n",
                      message.kind == status_message::finished ? "finished" : "skipped",
                      message.packets, message.hosts);
    }
    return line;
}

namespace {

// A whole decimal number without sign or spaces.
bool parse_count(std::string_view text, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Takes exactly a known word and two numbers. Anything after the second space belongs to the
// second number, so "progress 5 10 3" fails on "10 3". A line that does not fit gives nullopt
// rather than an error.
std::optional<status_message> parse_status(const std::string& line) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view text(line);
    const std::string_view word = text.substr(0, first);
    std::uint64_t a = 0, b = 0;
    if (!parse_count(text.substr(first + 1, second - first - 1), a) ||
        !parse_count(text.substr(second + 1), b)) {
        return std::nullopt;
    }
    if (word == "progress") {
        return status_message{status_message::progress, a, b, 0};
    }
    if (word == "finished") {
        return status_message{status_message::finished, a, 0, b};
    }
    if (word == "skipped") {
        return status_message{status_message::skipped, a, 0, b};
    }
    return std::nullopt;
}

void status_writer::progress(std::uint64_t done, std::uint64_t total) {
    // Looking at the clock for every packet would cost more than the report is worth.
    if ((done & 0xFFF) != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) {
        return;
    }
    last_ = now;
    send({status_message::progress, done, total, 0});
}

void status_writer::finished(std::uint64_t packets, std::uint64_t hosts) {
    send({status_message::finished, packets, 0, hosts});
}

void status_writer::skipped(std::uint64_t packets, std::uint64_t hosts) {
    send({status_message::skipped, packets, 0, hosts});
}

void status_writer::send(const status_message& message) {
    // One short write: a pipe delivers it whole. A runner that went away is not an error here.
    const std::string line = format_status(message);
    // EINTR means that nothing was written, so the whole line can go again. Any other failure ends
    // the loop and the message is dropped.
    while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

namespace {

// The fd the child reads its channel from; the child is told the number.
constexpr int kChildStatusFd = 3;

// Lines of one pipe, as they arrive.
struct line_reader {
    // Becomes -1 once the pipe is closed. wait_for_output then leaves it out, and reap waits for
    // all three of a child to get there.
    int fd = -1;
    std::string pending;

    // Reads what is there; calls `on_line` for every whole line. False at the end.
    template <typename F>
    bool read_some(F&& on_line) {
        char buffer[16384];
        // One read per call: the pipe is blocking, so a second read after poll's single report
        // could hang the whole batch.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
        }
        // End of file and a real read error are treated alike. A last line without its newline is
        // still handed on before the descriptor is closed.
        if (n <= 0) {
            if (!pending.empty()) {
                on_line(pending);
                pending.clear();
            }
            ::close(fd);
            fd = -1;
            return false;
        }
        // The part after the last newline stays for the next call: chunks "ab\ncd" and "e\n" give
        // the lines "ab" and "cde".
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            on_line(pending.substr(start, end - start));
        }
        pending.erase(0, start);
        return true;
    }
};

// Lives in the vector running_, which moves its elements as it grows or shrinks, so a pointer to a
// child holds only while no child is added or removed.
struct child {
    batch_job job;
    std::size_t index = 0;  // in the job list
    pid_t pid = -1;
    line_reader out, err, status;
    // Taken before the fork. finish removes a half-written database only when this is false, so a
    // file from before the batch is never deleted there.
    bool database_existed = false;
    // Set by a line on standard error that is no warning. finish then adds no line of its own
    // about the exit status.
    bool reported_error = false;
    // The child's closing message, written or skipped. On its own it proves no success: finish
    // weighs it against how the process ended.
    std::optional<status_message> finished;
    std::uint64_t packets_done = 0;
    std::chrono::steady_clock::time_point start;
};

// A child's line about a capture without packets: in a batch, whose other captures have
// results, it is a note rather than a warning.
constexpr std::string_view kWarningHead = "pcapstats: warning: ";
// The strict comparison of sizes asks for at least one character, the capture's name, between head
// and tail. It also keeps the subtraction in the last test from going below zero.
bool is_empty_capture_warning(const std::string& line) {
    constexpr std::string_view tail = ": the capture holds no packets";
    return line.rfind(kWarningHead, 0) == 0 && line.size() > kWarningHead.size() + tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Does all its work on one thread, so its members need no lock. It keeps references to the jobs
// and settings, which must outlive it. outcomes_ has one entry per job from the start, so jobs
// that never ran are in it too.
class runner {
  public:
    runner(const std::vector<batch_job>& jobs, const batch_settings& settings)
        : jobs_(jobs), settings_(settings), outcomes_(jobs.size()) {}

    // Moves the outcomes out, so it belongs after run() and is good for one call.
    std::vector<batch_outcome> take_outcomes() { return std::move(outcomes_); }

    // Each round fills the free places and then waits, forwards, reaps and draws. Once a signal
    // has been counted no further child starts, but the loop goes on until those running have
    // ended. Returns 1 when a capture failed, otherwise 0.
    int run() {
        interrupt::install_counting();
        // A reader that goes away (a pipe into head) stops the result lines, not the batch.
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t next = 0;
        while (next < jobs_.size() || !running_.empty()) {
            while (interrupt::signals_counted() == 0 && next < jobs_.size() &&
                   running_.size() < settings_.jobs) {
                spawn(next);
                ++next;
            }
            // Jobs may be left here with no child running, when a signal has stopped new starts.
            // Without the break the loop would spin forever.
            if (running_.empty()) {
                break;
            }
            // Reading comes before reaping, because reap only takes children whose pipes were
            // found closed here.
            wait_for_output();
            forward_signals();
            reap();
            draw_progress(false);
        }
        clear_progress();
        // The summary and at_end come before stop_with, so an interrupted batch still reports what
        // it has.
        if (settings_.summary) {
            print_summary();
        }
        if (settings_.at_end) {
            settings_.at_end(outcomes_);
        }
        if (interrupt::signals_counted() > 0) {
            interrupt::stop_with(interrupt::last_signal());
        }
        return failures_ > 0 ? 1 : 0;
    }

  private:
    // Starts the child for one job and lists it in running_. Throws when a pipe or the process
    // cannot be made.
    void spawn(std::size_t index) {
        const batch_job& job = jobs_[index];
        child c;
        c.job = job;
        c.index = index;
        c.start = std::chrono::steady_clock::now();
        struct stat info {};
        // Has to be asked before the fork, since the child may create the file at once.
        c.database_existed = ::stat(job.database.c_str(), &info) == 0;

        int out[2], err[2], status[2];
        // Close-on-exec keeps one child from inheriting another's pipe ends. A write end held open
        // by a sibling would delay the end of file, and with it the reaping of a child that has
        // finished.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
            pipe2(status, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
        }
        // argv points into these strings, so args must not change once argv is built.
        std::vector<std::string> args = {"pcapstats", "--no-progress", "--quiet", "--status-fd",
                                         std::to_string(kChildStatusFd)};
        args.insert(args.end(), settings_.child_options.begin(), settings_.child_options.end());
        args.insert(args.end(), job.options.begin(), job.options.end());
        // The "--" ends the options, so a capture whose name begins with a dash is still read as a
        // file name.
        args.insert(args.end(), {"-o", job.database, "--", job.capture});
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        // Noted before the fork, because the child compares it with getppid() to learn whether the
        // runner is still there.
        const pid_t parent = getpid();
        std::fflush(stdout);
        std::fflush(stderr);
        // A signal that came between fork and exec would meet the runner's handler in the
        // child and be lost; held back, it reaches the runner once the child is listed.
        const interrupt::held_back held;
        const pid_t pid = fork();
        if (pid < 0) {
            // The close calls below may overwrite errno, so the reason fork failed is kept first.
            const int error = errno;
            for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1]}) {
                ::close(fd);
            }
            throw std::runtime_error(std::string("cannot start a process: ") +
                                     std::strerror(error));
        }
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            // Its own process group: a Ctrl-C at the terminal reaches the runner alone,
            // which passes it on once; and a runner that dies takes its children along.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers only a runner that dies after the prctl call. If it died
            // before, the child has another parent by now and leaves here.
            if (getppid() != parent) {
                _exit(127);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            // Copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 to 3
            // survive the exec while the pipes' original ends close.
            if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
                dup2(status[1], kChildStatusFd) < 0) {
                _exit(127);
            }
            interrupt::reset_before_exec();
            // An ignored signal stays ignored across exec, so the runner's SIG_IGN would otherwise
            // pass to the child.
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            // The signal mask survives exec as well. The signals held back around the fork would
            // stay blocked in the new program without this.
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // Names the running executable itself, so neither PATH nor the working directory
            // matters. It returns only on failure.
            execv("/proc/self/exe", argv.data());
            // Descriptor 2 is already the pipe, so this text reaches the runner as an error line
            // of the child. sizeof less 1 leaves out the terminator.
            const char text[] = "pcapstats: cannot run /proc/self/exe\n";
            (void)!::write(2, text, sizeof text - 1);
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::close(status[1]);
        // With its own copies of the write ends closed, the runner meets the end of file as soon
        // as the child's side has gone.
        c.pid = pid;
        c.out.fd = out[0];
        c.err.fd = err[0];
        c.status.fd = status[0];
        running_.push_back(std::move(c));
    }

    // Polls every open pipe once and hands each whole line to its use. fds and owners are filled
    // in step, so entry k of one belongs to entry k of the other.
    void wait_for_output() {
        std::vector<pollfd> fds;
        std::vector<std::pair<child*, line_reader*>> owners;
        for (child& c : running_) {
            for (line_reader* r : {&c.out, &c.err, &c.status}) {
                if (r->fd >= 0) {
                    fds.push_back({r->fd, POLLIN, 0});
                    owners.emplace_back(&c, r);
                }
            }
        }
        // Every pipe is closed already, so there is nothing to wait for and reap can go ahead.
        if (fds.empty()) {
            return;
        }
        // Wakes up for progress and signals even when the children are silent.
        if (::poll(fds.data(), fds.size(), 200) <= 0) {
            return;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and it
            // takes a read to find the end and close the descriptor.
            if (fds[k].revents == 0) {
                continue;
            }
            child& c = *owners[k].first;
            line_reader& r = *owners[k].second;
            if (&r == &c.out) {
                // A child prints nothing there unless something went wrong.
                r.read_some([&](const std::string& line) {
                    error_line("pcapstats: " + c.job.capture + ": " + line);
                });
            } else if (&r == &c.err) {
                r.read_some([&](const std::string& line) {
                    batch_outcome& outcome = outcomes_[c.index];
                    if (is_empty_capture_warning(line)) {
                        error_line("pcapstats: note: " + line.substr(kWarningHead.size()));
                        return;
                    }
                    // Warnings are collected and leave the capture's success open. Any other line
                    // marks an error, and the first one becomes the outcome's error text.
                    if (line.find("warning: ") != std::string::npos) {
                        outcome.warnings.push_back(line);
                    } else {
                        c.reported_error = true;
                        if (outcome.error.empty()) {
                            outcome.error = line;
                        }
                    }
                    error_line(line);
                });
            } else {
                r.read_some([&](const std::string& line) {
                    // Lines that parse_status does not know are passed over. A closing message
                    // also sets packets_done, replacing the last progress count with the final
                    // one.
                    if (const auto m = parse_status(line)) {
                        if (m->kind == status_message::progress) {
                            c.packets_done = m->packets;
                        } else {
                            c.finished = m;
                            c.packets_done = m->packets;
                        }
                    }
                });
            }
        }
    }

    // Compares counts, so a signal is passed on once and not again in every round. Two signals
    // between two rounds go out as one, with the number of the last.
    void forward_signals() {
        const int counted = interrupt::signals_counted();
        if (counted == forwarded_) {
            return;
        }
        forwarded_ = counted;
        for (const child& c : running_) {
            ::kill(c.pid, interrupt::last_signal());
        }
    }

    void reap() {
        for (auto it = running_.begin(); it != running_.end();) {
            // All three pipes must be at their end first, so that finish sees the child's last
            // lines and its closing message.
            if (it->out.fd >= 0 || it->err.fd >= 0 || it->status.fd >= 0) {
                ++it;
                continue;
            }
            int status = 0;
            while (waitpid(it->pid, &status, 0) < 0 && errno == EINTR) {
            }
            finish(*it, status);
            it = running_.erase(it);
        }
    }

    // Sorts a child into one of three ends: with a result, interrupted or failed. Only the last
    // counts in failures_, and so in the exit status of the batch.
    void finish(child& c, int status) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - c.start).count();
        batch_outcome& outcome = outcomes_[c.index];
        outcome.seconds = seconds;
        // All three conditions are needed: a child that dies of a segmentation fault while the
        // batch is being stopped still counts as failed.
        const bool interrupted = WIFSIGNALED(status) && interrupt::signals_counted() > 0 &&
                                 interrupt::is_stop_signal(WTERMSIG(status));
        // A child stopped by the signal after its database was whole (an existing database
        // is re-exported in full before the stop) has its result too.
        if (c.finished && ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || interrupted)) {
            // A skip is whole only once the child has exited on its own.
            const bool skipped = c.finished->kind == status_message::skipped && WIFEXITED(status);
            ++done_;
            packets_finished_ += c.finished->packets;
            if (skipped) {
                error_line("pcapstats: " + skipped_text(c.job.capture, c.job.database));
            } else {
                packets_written_ += c.finished->packets;
            }
            outcome.state = skipped ? batch_outcome::skipped : batch_outcome::written;
            outcome.packets = c.finished->packets;
            outcome.hosts = c.finished->hosts;
            result_line(c, seconds);
            return;
        }
        // The packets read before the end still count, so the rate on the progress line does not
        // drop when the child leaves running_.
        ++done_;
        packets_finished_ += c.packets_done;
        if (interrupted) {
            outcome.state = batch_outcome::interrupted;
            return;
        }
        ++failures_;
        outcome.state = batch_outcome::failed;
        if (WIFSIGNALED(status)) {
            // A child that crashed during its export leaves a database it created half written;
            // unless another run has taken the database over meanwhile (it holds the lock).
            if (!c.database_existed && !c.finished) {
                // The lock is declared in the if, so it is held until both files are gone.
                // Removing a file that does not exist is no error.
                if (const export_lock lock = export_lock::try_for_writing(c.job.database);
                    lock.held()) {
                    std::filesystem::remove(c.job.database + "-journal");
                    std::filesystem::remove(c.job.database);
                }
            }
            fail_line(outcome, "pcapstats: " + c.job.capture + ": stopped by signal " +
                                   std::to_string(WTERMSIG(status)) + " (" +
                                   strsignal(WTERMSIG(status)) + ")");
        } else if (!c.reported_error) {
            fail_line(outcome, "pcapstats: " + c.job.capture + ": failed with exit status " +
                                   std::to_string(WEXITSTATUS(status)));
        }
    }

    // Writes capture, database, packets, hosts and seconds, separated by tabs. Needs c.finished to
    // be set, which finish has checked.
    void result_line(const child& c, double seconds) {
        if (output_closed_) {
            return;
        }
        clear_progress();
        std::printf("%s\t%s\t%" PRIu64 "\t%" PRIu64 "\t%.2f\n", escape_field(c.job.capture).c_str(),
                    escape_field(c.job.database).c_str(), c.finished->packets, c.finished->hosts,
                    seconds);
        // With SIGPIPE ignored, a reader that has gone shows up as EPIPE. Later result lines are
        // then dropped while the captures go on.
        if (std::fflush(stdout) != 0 && errno == EPIPE) {
            output_closed_ = true;
        }
    }

    // Keeps an error the child gave earlier, since the first one is the outcome's text, but prints
    // the new line in any case.
    void fail_line(batch_outcome& outcome, const std::string& line) {
        if (outcome.error.empty()) {
            outcome.error = line;
        }
        error_line(line);
    }

    void error_line(const std::string& line) {
        // The progress line ends without a newline, so it must be wiped before other text or the
        // two would run together.
        clear_progress();
        // A child's lines come escaped already; the escapes themselves are left as they are.
        std::fprintf(stderr, "%s\n", terminal_text::escaped(line).c_str());
        std::fflush(stderr);
    }

    void draw_progress(bool force) {
        if (!settings_.progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most every 250 ms, except when the line was wiped: shown_ is then false and
        // it comes back at once.
        if (!force && shown_ && now - last_draw_ < std::chrono::milliseconds(250)) {
            return;
        }
        last_draw_ = now;
        shown_ = true;
        std::uint64_t packets = packets_finished_;
        for (const child& c : running_) {
            packets += c.packets_done;
        }
        // The rate is an average since the runner was made, over finished captures and the
        // progress of running ones. The elapsed time is checked so that nothing is divided by
        // zero.
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        std::fprintf(stderr, "\r\033[K%zu of %zu captures, %.0f packets/s", done_, jobs_.size(),
                     elapsed > 0 ? static_cast<double>(packets) / elapsed : 0.0);
        std::fflush(stderr);
    }

    void print_summary() {
        // Indexed by the state itself, so every value of the state must stay below 5.
        std::size_t count[5] = {};
        for (const batch_outcome& o : outcomes_) {
            ++count[o.state];
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Stays empty when every capture ran to its end, so the summary then has no such part.
        std::string unfinished;
        if (const std::size_t n = count[batch_outcome::interrupted] + count[batch_outcome::not_run];
            n > 0) {
            unfinished = ", " + std::to_string(n) + " not run to their end";
        }
        std::fprintf(stderr,
                     "pcapstats: %zu captures: %zu written, %zu skipped, %zu failed%s, %" PRIu64
                     " packets, %.2f s\n",
                     jobs_.size(), count[batch_outcome::written], count[batch_outcome::skipped],
                     count[batch_outcome::failed], unfinished.c_str(), packets_written_, seconds);
        std::fflush(stderr);
    }

    // Returns to the start of the line and erases it, but only if a progress line is there.
    // Without one, no control characters reach standard error.
    void clear_progress() {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            shown_ = false;
        }
    }

    const std::vector<batch_job>& jobs_;
    const batch_settings& settings_;
    std::vector<child> running_;
    std::size_t done_ = 0;
    std::size_t failures_ = 0;
    // Feeds the rate, so it includes skipped, failed and interrupted captures. packets_written_
    // leaves those out and feeds the summary.
    std::uint64_t packets_finished_ = 0;
    std::uint64_t packets_written_ = 0;
    std::vector<batch_outcome> outcomes_;
    int forwarded_ = 0;
    bool shown_ = false;
    bool output_closed_ = false;  // standard output's reader has gone
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

// outcomes may be null when the caller wants only the status. Otherwise its content is replaced
// once run() has returned.
int run_batch(const std::vector<batch_job>& jobs, const batch_settings& settings,
              std::vector<batch_outcome>* outcomes) {
    runner r(jobs, settings);
    const int status = r.run();
    if (outcomes != nullptr) {
        *outcomes = r.take_outcomes();
    }
    return status;
}
