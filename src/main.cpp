// Entry point: with no arguments the fixed driver over the compiled-in capture; with a
// capture on the command line, the same run over the user's file; with several, one run
// per capture in child processes (batch_runner).
#include <SQLiteCpp/Exception.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_report.h"
#include "batch_index.h"
#include "batch_runner.h"
#include "capture_spool.h"
#include "driver_output.h"
#include "existing_database.h"
#include "interrupt.h"
#include "merge.h"
#include "output_file.h"
#include "pcap_processor.h"
#include "report.h"
#include "statistics_db.h"
#include "tcp_checksum.h"
#include "time_bins.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct options {
    std::string capture = PCAPSTATS_DEFAULT_CAPTURE;
    std::string database = PCAPSTATS_DEFAULT_DB_PATH;
    std::vector<std::string> captures;
    std::string output;
    unsigned jobs = available_cores();
    bool quiet = false;
    int status_fd = -1;  // the channel to a batch runner, in a child
    bool tests = false;
    int lookup_packet = 87;
    bool lookup = true;  // on the command line, only with --timestamp
    bool report = false;
    std::string report_address;
    std::string merge_attack;
    bool progress = isatty(STDERR_FILENO) != 0;
    bool vlan = false;
    bool from_command_line = false;
    std::string html;
    std::vector<std::string> compare;
    std::optional<double> busy_timeout;  // seconds
    // The wire-true tables.
    bool wire_tables = true;
    bool skip_existing = false;
    std::string bin;  // a width with its unit; empty: the default
    double flow_idle = 120;
    double flow_active = 1800;
    std::string command_line;
};

// The command line as a shell would read it back: words quoted where they need it.
std::string command_line_of(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (i > 0) text += ' ';
        if (!word.empty() &&
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789-_./=:,+@%") == std::string::npos) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word) {
            if (c == '\'') {
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

std::int64_t seconds_to_micros(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// One line on standard error, redrawn a few times a second, erased at the end.
class progress_line {
  public:
    void update(std::uint64_t done, std::uint64_t total) {
        // Looking at the clock for every packet would cost more than the line is worth.
        if ((done & 0xFFF) != 0 && done != total) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(250) && done != total) {
            return;
        }
        last_ = now;
        shown_ = true;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
        std::fprintf(stderr, "\r\033[K%llu of %llu packets (%.0f%%), %.0f packets/s, %.0f s left",
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0,
                     rate, left);
        std::fflush(stderr);
    }
    ~progress_line() {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
};

// The database next to the current directory, named after the capture file.
std::string default_database_for(const std::string& capture) {
    if (capture == "-") {
        return "stdin.sqlite3";
    }
    return std::filesystem::path(capture).filename().replace_extension(".sqlite3").string();
}

void error_line(const std::string& text) {
    std::cout.flush();
    std::cerr << "pcapstats: " << text << std::endl;
}

// Where a merge writes: the directory of -o, or of the base capture.
std::string merge_directory(const options& opt) {
    const std::string& beside = opt.output.empty() ? opt.capture : opt.output;
    const std::string directory = std::filesystem::path(beside).parent_path().string();
    return directory.empty() ? "." : directory;
}

// Refuses, before anything is printed or written, a capture the pass could not read.
void check_capture(const options& opt, const std::string& read_path) {
    capture_reader reader(read_path, capture_reader::read_path::direct_when_simple, opt.capture);
    if (opt.merge_attack.empty()) {
        reader.require_supported_link_type();
    }
}

// The closing line on standard error: what was written and how much it holds, and the
// records no table counts as IP when there are any.
void closing_line(const std::string& database, statistics& stats, std::size_t hosts,
                  const wire_statistics* wire, double seconds) {
    // As many as the table has rows.
    const std::size_t conversations = stats.convStatistics().withDelays();
    std::string records;
    if (wire != nullptr && wire->info.vlan_tagged > 0) {
        records += ", " + std::to_string(wire->info.vlan_tagged) +
                   " VLAN-tagged records not counted as IP (--vlan counts them)";
    }
    if (wire != nullptr && wire->info.no_ip > 0) {
        records += ", " + std::to_string(wire->info.no_ip) + " records without IP";
    }
    std::fprintf(stderr,
                 "pcapstats: %s written: %lld packets, %zu hosts, %zu conversations%s, %.2f s\n",
                 database.c_str(), static_cast<long long>(stats.getPacketCount()), hosts,
                 conversations, records.c_str(), seconds);
}

// The databases of the report: the first one, then those it is compared with.
std::vector<std::string> report_sources(const std::string& first, const options& opt) {
    std::vector<std::string> sources{first};
    sources.insert(sources.end(), opt.compare.begin(), opt.compare.end());
    return sources;
}

int run(const options& opt) {
    const auto began = std::chrono::steady_clock::now();
    if (opt.from_command_line && opt.capture != "-" && !pcap_processor::file_exists(opt.capture)) {
        throw capture_error(opt.capture + ": no such file");
    }
    // A pipe's first bytes, once looked at, would be missing from the capture.
    if ((opt.report || !opt.html.empty()) && capture_spool::readable_as_is(opt.capture) &&
        report::is_sqlite_database(opt.capture)) {
        if (opt.report) {
            std::cout << format_address_report(
                read_address_report(opt.capture, opt.report_address));
        }
        if (!opt.html.empty()) {
            report::write_report(opt.html, report_sources(opt.capture, opt));
        }
        return 0;
    }
    const std::string database = statistics_db::filePath(opt.database);
    if (!opt.html.empty()) {
        report::check_report(opt.html, opt.compare, {opt.capture, database});
    }
    // --report and --timestamp print what only the pass knows, so their runs are not skipped.
    if (opt.skip_existing && opt.merge_attack.empty() && !opt.report && !opt.lookup &&
        opt.capture != "-") {
        if (const auto existing = finished_database(opt.capture, database)) {
            if (!opt.html.empty()) {
                report::write_report(opt.html, report_sources(database, opt));
            }
            if (opt.status_fd >= 0) {
                // The batch runner prints the lines, as for a capture it wrote.
                status_writer(opt.status_fd).skipped(existing->packets, existing->hosts);
            } else if (!opt.quiet) {
                error_line(opt.capture + ": skipped: " + database +
                           " is complete and was made from this capture");
            }
            return 0;
        }
    }
    // Read once into the directory of what the run writes, where there is room for it too:
    // the database, or the merged capture.
    std::unique_ptr<capture_spool> spool, attack_spool;
    if (opt.from_command_line) {
        const std::string directory = opt.merge_attack.empty()
                                          ? std::filesystem::path(database).parent_path().string()
                                          : merge_directory(opt);
        spool = std::make_unique<capture_spool>(opt.capture, directory);
        if (!opt.merge_attack.empty()) {
            attack_spool = std::make_unique<capture_spool>(opt.merge_attack, directory);
        }
        check_capture(opt, spool->read_path());
    }
    if (opt.merge_attack.empty()) {
        statistics_db::check(opt.database);
    }
    std::unique_ptr<status_writer> status;
    if (opt.status_fd >= 0) {
        status = std::make_unique<status_writer>(opt.status_fd);
    }
    pcap_processor processor(opt.capture, opt.tests ? "True" : "False");
    if (spool && spool->spooled()) {
        processor.readPath = spool->read_path();
        processor.inputEndedEarly = spool->ended_early();
    }
    if (!opt.merge_attack.empty()) {
        merge_reads reads;
        if (spool) reads.base = spool->read_path();
        if (attack_spool) {
            reads.attack = attack_spool->read_path();
            // A merge copies every record: one whose stream ended early would lose the rest.
            for (const auto& [name, s] : {std::pair{opt.capture, spool.get()},
                                          std::pair{opt.merge_attack, attack_spool.get()}}) {
                if (!s->ended_early().empty()) {
                    throw capture_error(name + ": " + s->ended_early() + ", merge abandoned");
                }
            }
        }
        std::cout << merge_captures(opt.capture, opt.merge_attack, opt.output, reads) << std::endl;
        return 0;
    }
    processor.seeThroughVlan = opt.vlan;
    processor.wireTables = opt.wire_tables;
    if (!opt.bin.empty()) {
        processor.binWidth = time_bins::parse_width(opt.bin);
    }
    processor.flowTimeouts.idle = seconds_to_micros(opt.flow_idle);
    processor.flowTimeouts.active = seconds_to_micros(opt.flow_active);
    processor.commandLine = opt.command_line;
    processor.version = std::string("pcapstats ") + PCAPSTATS_VERSION;

    if (!opt.from_command_line) {
        std::cout << "Starting application." << std::endl;
    }
    if (opt.lookup) {
        long double t = processor.get_timestamp_mu_sec(opt.lookup_packet);
        std::cout << t << std::endl;
    }

    std::time_t start = std::time(nullptr);
    {
        progress_line line;
        if (status) {
            processor.progress = [&status](std::uint64_t done, std::uint64_t total) {
                status->progress(done, total);
            };
        } else if (opt.progress) {
            processor.progress = [&line](std::uint64_t done, std::uint64_t total) {
                line.update(done, total);
            };
        }
        try {
            processor.collect_statistics();
        } catch (const bin_width_error& e) {
            error_line(e.what());
            return kExitUsage;
        }
        processor.progress = nullptr;
    }
    std::time_t end = std::time(nullptr);
    if (opt.from_command_line) {
        if (const std::uint64_t n = unserialisable_segments(); n > 0) {
            std::cerr << "pcapstats: warning: " << opt.capture << ": " << n
                      << " TCP segment(s) could not be serialised for the checksum check; they "
                         "count as incorrect"
                      << std::endl;
        }
    } else {
        double dif = std::difftime(end, start);
        std::printf("Elapsed time is %.2lf seconds.", dif);  // no line end, as it always was
        std::fflush(stdout);
    }
    // Known only now; looking the address up would enter it into the store.
    if (opt.report && !opt.report_address.empty() &&
        processor.stats.ipStatistics().count(opt.report_address) == 0) {
        error_line(opt.report_address + ": no such address in " + opt.capture +
                   " (--report); nothing written");
        return kExitFailure;
    }

    bool complete = false;
    {
        // A database this run creates goes again when the run stops before its export has
        // ended; in one that existed, a signal waits for the export so that each table is
        // either old or new.
        output_file new_database;
        std::error_code ec;
        if (std::filesystem::exists(database, ec) || ec) {
            interrupt::begin_export();
        } else {
            new_database = output_file(database, {"-journal"});
        }
        try {
            complete = processor.write_to_database(opt.database);
        } catch (const SQLite::Exception& e) {
            interrupt::end_export();
            throw std::runtime_error(opt.database + ": cannot open the database: " + e.what());
        }
        new_database.commit();
    }
    // Counted before the report, whose look-up enters an address the database does not hold.
    const std::size_t hosts = processor.stats.ipStatistics().size();
    {
        // A signal that waited for the export stops the run in end_export: the batch runner
        // hears first that the database is whole, and a new signal cannot remove it between.
        const interrupt::held_back held;
        if (complete && status) {
            status->finished(static_cast<std::uint64_t>(processor.stats.getPacketCount()), hosts);
        }
        interrupt::end_export();
    }
    if (opt.report) {
        processor.stats.printStats(opt.report_address);
    }
    if (!complete) {
        error_line(opt.database + ": some tables could not be written (see the lines above)");
        return kExitFailure;
    }
    if (!opt.html.empty()) {
        report::write_report(opt.html, report_sources(database, opt));
    }
    if (opt.from_command_line && !opt.quiet) {
        closing_line(
            database, processor.stats, hosts, processor.wire.get(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    return 0;
}

// Several captures: one database each, in the current directory or in the directory -o names.
int run_several(const options& opt) {
    if (opt.report || !opt.merge_attack.empty() || opt.lookup) {
        error_line("--report, --merge and --timestamp take one capture");
        return kExitUsage;
    }
    for (const std::string& capture : opt.captures) {
        if (capture == "-") {
            error_line("-: standard input is read by a run of one capture");
            return kExitUsage;
        }
        if (!opt.html.empty() && report::is_sqlite_database(capture)) {
            error_line(capture + ": a report from a database takes that database alone");
            return kExitUsage;
        }
    }
    std::vector<batch_job> jobs;
    try {
        jobs = plan_batch(opt.captures, opt.output);
    } catch (const std::invalid_argument& e) {
        error_line(e.what());
        return kExitUsage;
    }
    for (const auto& [dir, option] : {std::pair{opt.output, "-o"}, std::pair{opt.html, "--html"}}) {
        if (!dir.empty() && std::filesystem::exists(dir) && !std::filesystem::is_directory(dir)) {
            error_line(dir + ": with several captures " + option + " names a directory");
            return kExitUsage;
        }
    }
    if (!opt.html.empty()) {
        report::check_sources(opt.compare);  // once, not in every child
    }
    // One report per capture, named as its database with ".html", and their index.
    const std::filesystem::path index =
        opt.html.empty() ? std::filesystem::path() : std::filesystem::path(opt.html) / "index.html";
    std::vector<std::string> reports;
    for (auto& job : jobs) {
        if (!opt.html.empty()) {
            reports.push_back(
                (std::filesystem::path(opt.html) / std::filesystem::path(job.database).filename())
                    .replace_extension(".html")
                    .string());
            if (reports.back() == index.string()) {
                error_line(job.capture + ": its report would be " + index.string() +
                           ", the index of the reports");
                return kExitUsage;
            }
            job.options = {"--html", reports.back()};
        }
        for (const std::string& other : opt.compare) {
            job.options.insert(job.options.end(), {"--compare", other});
        }
    }
    for (const std::string& dir : {opt.output, opt.html}) {
        if (dir.empty()) {
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            throw std::runtime_error(dir + ": cannot create the directory: " + ec.message());
        }
    }
    batch_settings settings;
    settings.jobs = opt.jobs;
    settings.progress = opt.progress;
    settings.summary = !opt.quiet;
    if (opt.tests) {
        settings.child_options.push_back("--tests");
    }
    if (opt.vlan) {
        settings.child_options.push_back("--vlan");
    }
    if (opt.busy_timeout) {
        settings.child_options.push_back("--busy-timeout");
        settings.child_options.push_back(std::to_string(*opt.busy_timeout));
    }
    if (!opt.wire_tables) {
        settings.child_options.push_back("--no-wire-tables");
    }
    if (opt.skip_existing) {
        settings.child_options.push_back("--skip-existing");
    }
    if (!opt.bin.empty()) {
        settings.child_options.insert(settings.child_options.end(), {"--bin", opt.bin});
    }
    // Seconds as given, so that a child reads exactly the same timeout.
    for (const auto& [name, value] :
         {std::pair{"--flow-idle", opt.flow_idle}, std::pair{"--flow-active", opt.flow_active}}) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        settings.child_options.insert(settings.child_options.end(), {name, text});
    }
    std::vector<batch_outcome> outcomes;
    const int status = run_batch(jobs, settings, &outcomes);
    if (!opt.html.empty()) {
        std::vector<index_entry> entries;
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            entries.push_back({jobs[k].capture, jobs[k].database, reports[k], outcomes[k]});
        }
        write_batch_index(index.string(), entries);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    interrupt::install();
    // Past a file size limit a write then fails with EFBIG and takes the path of a full
    // disk, instead of the signal ending the run with its files half written.
    std::signal(SIGXFSZ, SIG_IGN);
    options opt;
    opt.command_line = command_line_of(argc, argv);
    if (argc > 1) {
        CLI::App app{
            "Computes the traffic statistics of a packet capture and stores them in an "
            "SQLite database.",
            "pcapstats"};
        app.add_option("CAPTURE", opt.captures,
                       "The captures to read (pcap or pcapng), each into its own database")
            ->required()
            ->type_name("");
        app.add_option("-o,--output", opt.output,
                       "The database to write (\".sqlite3\" is appended when the path holds it "
                       "nowhere); default: the capture's file name with the extension "
                       "\".sqlite3\", in the current directory. With several captures, the "
                       "directory of their databases, created when missing")
            ->type_name("DB|DIR");
        app.add_option("-j,--jobs", opt.jobs,
                       "With several captures, how many run at once (default: the number of "
                       "cores); each costs the memory of one run")
            ->check(CLI::Validator(
                [](std::string& text) {
                    unsigned value = 0;
                    const auto [end, ec] =
                        std::from_chars(text.data(), text.data() + text.size(), value);
                    if (ec == std::errc::result_out_of_range) {
                        return "'" + text + "' is too large a number of jobs";
                    }
                    return ec == std::errc() && end == text.data() + text.size() && value >= 1
                               ? std::string()
                               : "'" + text + "' is not a whole number of at least 1";
                },
                "N"))
            ->type_name("N");
        app.add_flag("-q,--quiet", opt.quiet,
                     "No closing line and, unless --progress is given, no progress; errors "
                     "are still printed");
        app.add_option("--status-fd", opt.status_fd)->group("");  // a batch runner's child
        app.add_flag("--tests", opt.tests,
                     "Also run the conformance checks (ToS, payload, TCP checksums) and compute "
                     "address entropies");
        auto* timestamp =
            app.add_option("--timestamp", opt.lookup_packet,
                           "Print the timestamp of packet N (from 1) in microseconds, plus one")
                ->type_name("N");
        auto* report =
            app.add_option("--report", opt.report_address,
                           "After the pass, print the report for address IP (empty: the capture "
                           "only); CAPTURE may be a database written earlier, which is then "
                           "only read")
                ->type_name("IP");
        auto* merge = app.add_option("--merge", opt.merge_attack,
                                     "Merge the capture ATTACK into CAPTURE by timestamp instead "
                                     "of computing statistics, into the file -o names (which "
                                     "must not exist) or one named after CAPTURE and the time, "
                                     "and print the path written")
                          ->type_name("ATTACK");
        app.add_option("--busy-timeout", opt.busy_timeout,
                       "How long to wait for a lock another program holds on the database "
                       "(a reader's, or a writer's) before a table fails; default: 30")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    double seconds = 0;
                    const bool number = CLI::detail::lexical_cast(text, seconds);
                    return number && std::isfinite(seconds) && seconds >= 0
                               ? ""
                               : "a number of seconds, 0 or more, not " + text;
                },
                "SECONDS"))
            ->type_name("SECONDS");
        app.add_flag("--progress,!--no-progress", opt.progress,
                     "Show progress on standard error (default: when it is a terminal)");
        app.add_flag("--vlan", opt.vlan,
                     "See through 802.1Q and 802.1ad tags: dissect tagged frames as if untagged");
        app.add_flag("!--no-wire-tables", opt.wire_tables,
                     "Write the eleven tables alone, without flows, time_bins, hosts and "
                     "capture_info");
        auto* skip = app.add_flag(
            "--skip-existing", opt.skip_existing,
            "Leave a capture's database as it is when it holds every table, the wire-true "
            "ones included, and its capture_info names a file of this capture's size and "
            "SHA-256 (a batch run again after an interruption writes only what is missing)");
        app.add_option("--bin", opt.bin,
                       "The width of the time bins, with a unit: us, ms, s, m or h (1s, "
                       "250ms); default: the smallest of 1, 2 and 5 x 10^k us that makes at "
                       "most 1000 bins")
            ->type_name("WIDTH")
            ->check([](const std::string& text) -> std::string {
                try {
                    time_bins::parse_width(text);
                    return "";
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
            });
        app.add_option("--flow-idle", opt.flow_idle,
                       "A flow ends after a gap of more than SECONDS without packets "
                       "(default 120)")
            ->check(CLI::Range(1e-6, 9e12))
            ->type_name("SECONDS");
        app.add_option("--flow-active", opt.flow_active,
                       "A flow ends SECONDS after its first packet at the latest (default 1800)")
            ->check(CLI::Range(1e-6, 9e12))
            ->type_name("SECONDS");
        auto* html = app.add_option("--html", opt.html,
                                    "Write an HTML report of the database; CAPTURE may be a "
                                    "database written earlier, which is then only read")
                         ->type_name("REPORT");
        app.add_option("--compare", opt.compare,
                       "Add the database OTHER to the report, side by side with the first "
                       "(repeatable)")
            ->type_name("OTHER")
            ->allow_extra_args(false)
            ->needs(html);
        html->excludes(merge);
        skip->excludes(merge);
        for (CLI::Option* other :
             {timestamp, report, app.get_option("--tests"), app.get_option("--vlan")}) {
            merge->excludes(other);
        }
        app.footer(
            "Examples:\n"
            "  pcapstats trace.pcap                   statistics into trace.sqlite3\n"
            "  pcapstats --tests -o dbs/ caps/*.pcap  one database per capture in dbs/\n"
            "  pcapstats --html trace.html trace.sqlite3\n"
            "                                         the report of a database written earlier\n"
            "  pcapstats --report 10.0.0.1 trace.sqlite3\n"
            "                                         one address's figures, from the database\n"
            "  pcapstats --merge attack.pcap -o mixed.pcap base.pcap\n"
            "                                         attack.pcap merged into base.pcap by time");
        app.set_version_flag("--version", std::string("pcapstats ") + PCAPSTATS_VERSION);
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            error_line(e.what());
            std::cerr << "Run with --help for the options." << std::endl;
            return kExitUsage;
        }
        opt.report = app.count("--report") > 0;
        if (opt.busy_timeout) {
            statistics_db::setBusyTimeout(std::chrono::milliseconds(
                static_cast<std::int64_t>(std::min(*opt.busy_timeout, 1e9) * 1000.0)));
        }
        opt.lookup = app.count("--timestamp") > 0;
        driver_output::show_lines(false);
        if (opt.quiet && app.count("--progress") == 0) {
            opt.progress = false;
        }
        opt.from_command_line = true;
        if (opt.captures.size() > 1) {
            try {
                return run_several(opt);
            } catch (const std::exception& e) {
                error_line(e.what());
                return kExitFailure;
            }
        }
        opt.capture = opt.captures.front();
        opt.database = opt.output.empty() ? default_database_for(opt.capture) : opt.output;
        if (opt.output.ends_with('/') && opt.merge_attack.empty()) {
            // A directory, as with several captures (a glob can match one file).
            opt.database = opt.output + default_database_for(opt.capture);
            std::error_code ec;
            std::filesystem::create_directories(opt.output, ec);
        }
    }

    try {
        return run(opt);
    } catch (const std::exception& e) {
        error_line(e.what());
        return kExitFailure;
    }
}
