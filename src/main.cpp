// Entry point: with no arguments the fixed driver over the compiled-in capture; with a
// capture on the command line, the same run over the user's file.
#include <CLI/CLI.hpp>
#include <SQLiteCpp/Exception.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "pcap_processor.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct options {
    std::string capture = PCAPSTATS_DEFAULT_CAPTURE;
    std::string database = PCAPSTATS_DEFAULT_DB_PATH;
    bool tests = false;
    int lookup_packet = 87;
    bool report = false;
    std::string report_address;
    std::string merge_attack;
    bool progress = isatty(STDERR_FILENO) != 0;
    bool vlan = false;
    bool from_command_line = false;
};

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
    return std::filesystem::path(capture).filename().replace_extension(".sqlite3").string();
}

void error_line(const std::string& text) {
    std::cout.flush();
    std::cerr << "pcapstats: " << text << std::endl;
}

// Refuses, before anything is printed or written, a capture the pass could not read.
void check_capture(const options& opt) {
    if (!pcap_processor::file_exists(opt.capture)) {
        throw capture_error(opt.capture + ": no such file");
    }
    capture_reader reader(opt.capture);
    if (opt.merge_attack.empty()) {
        reader.require_supported_link_type();
    }
}

int run(const options& opt) {
    if (opt.from_command_line) {
        check_capture(opt);
    }
    pcap_processor processor(opt.capture, opt.tests ? "True" : "False");
    if (!opt.merge_attack.empty()) {
        std::cout << processor.merge_pcaps(opt.merge_attack) << std::endl;
        return 0;
    }
    processor.seeThroughVlan = opt.vlan;

    std::cout << "Starting application." << std::endl;
    long double t = processor.get_timestamp_mu_sec(opt.lookup_packet);
    std::cout << t << std::endl;

    std::time_t start = std::time(nullptr);
    {
        progress_line line;
        if (opt.progress) {
            processor.progress = [&line](std::uint64_t done, std::uint64_t total) {
                line.update(done, total);
            };
        }
        processor.collect_statistics();
        processor.progress = nullptr;
    }
    std::time_t end = std::time(nullptr);
    double dif = std::difftime(end, start);
    std::printf("Elapsed time is %.2lf seconds.", dif);
    std::fflush(stdout);

    bool complete = false;
    try {
        complete = processor.write_to_database(opt.database);
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(opt.database + ": cannot open the database: " + e.what());
    }
    if (opt.report) {
        processor.stats.printStats(opt.report_address);
    }
    if (!complete) {
        error_line(opt.database + ": some tables could not be written (see the lines above)");
        return kExitFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (argc > 1) {
        CLI::App app{"Computes the traffic statistics of a packet capture and stores them in an "
                     "SQLite database.",
                     "pcapstats"};
        std::string output;
        app.add_option("CAPTURE", opt.capture, "The capture to read (pcap or pcapng)")
            ->required()
            ->type_name("");
        app.add_option("-o,--output", output,
                       "The database to write (\".sqlite3\" is appended when the path holds it "
                       "nowhere); default: the capture's file name with the extension "
                       "\".sqlite3\", in the current directory")
            ->type_name("DB");
        app.add_flag("--tests", opt.tests,
                     "Also run the conformance checks (ToS, payload, TCP checksums) and compute "
                     "address entropies");
        app.add_option("--timestamp", opt.lookup_packet,
                       "Print the timestamp lookup for packet N (from 1) instead of 87")
            ->type_name("N");
        app.add_option("--report", opt.report_address,
                       "After the pass, print the report for address IP (empty: the capture only)")
            ->type_name("IP");
        app.add_option("--merge", opt.merge_attack,
                       "Merge the capture ATTACK into CAPTURE by timestamp instead of computing "
                       "statistics, and print the path written")
            ->type_name("ATTACK");
        app.add_flag("--progress,!--no-progress", opt.progress,
                     "Show progress on standard error (default: when it is a terminal)");
        app.add_flag("--vlan", opt.vlan,
                     "See through 802.1Q and 802.1ad tags: dissect tagged frames as if untagged");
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
        opt.database = output.empty() ? default_database_for(opt.capture) : output;
        opt.from_command_line = true;
    }

    try {
        return run(opt);
    } catch (const std::exception& e) {
        error_line(e.what());
        return kExitFailure;
    }
}
