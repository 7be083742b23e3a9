#include "run/capture_run.h"

#include <SQLiteCpp/Exception.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/output_file.h"
#include "common/output_path.h"
#include "common/terminal_text.h"
#include "decode/tcp_checksum.h"
#include "export/database_export.h"
#include "export/export_lock.h"
#include "export/statistics_db.h"
#include "merge/merge.h"
#include "pass/pcap_processor.h"
#include "read/capture_spool.h"
#include "report/address_report.h"
#include "report/csv_export.h"
#include "report/report.h"
#include "run/batch_runner.h"
#include "run/existing_database.h"
#include "run/progress_line.h"
#include "store/record_labels.h"
#include "store/time_bins.h"

namespace {

std::int64_t seconds_to_micros(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

// Where a merge writes: the directory of -o, or of the base capture.
std::string merge_directory(const run_options& opt) {
    const std::string& beside = opt.output.empty() ? opt.capture : opt.output;
    const std::string directory = std::filesystem::path(beside).parent_path().string();
    return directory.empty() ? "." : directory;
}

// Refuses, before anything is printed or written, a capture the pass could not read, and a
// filter that does not compile for its link type.
void check_capture(const run_options& opt, const std::string& read_path,
                   const record_selection* selection) {
    capture_reader reader(read_path, capture_reader::read_path::direct_when_simple, opt.capture);
    if (opt.merge_attack.empty()) {
        require_supported_link_type(reader);
    }
    if (selection != nullptr) {
        selection->require_compiles_for(reader.link_type());
    }
}

std::shared_ptr<const record_selection> selection_of(const run_options& opt) {
    if (opt.filter.empty() && !opt.from && !opt.to) {
        return nullptr;
    }
    return std::make_shared<const record_selection>(opt.filter, opt.from, opt.to);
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
    std::fprintf(
        stderr, "pcapstats: %s written: %lld packets, %zu hosts, %zu conversations%s, %.2f s\n",
        terminal_text::escaped(database).c_str(), static_cast<long long>(stats.getPacketCount()),
        hosts, conversations, records.c_str(), seconds);
}

// Refuses, before anything is read, an output whose name or whose companion's name (SQLite's
// journal beside a database) its directory cannot hold: such a run would fail only at its end.
void check_output_name(const std::string& path, const std::string& what,
                       const std::vector<std::string>& suffixes = {}) {
    if (const std::string problem = output_path::name_problem(path, suffixes); !problem.empty()) {
        throw std::runtime_error(path + ": cannot write the " + what + ": " + problem);
    }
}

void check_database_name(const std::string& database) {
    check_output_name(database, "database", {"-journal"});
    // SQLite opens a database by its absolute path, which has a limit of its own.
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const std::string absolute = std::filesystem::absolute(database).lexically_normal().string();
    if (vfs != nullptr && absolute.size() > static_cast<std::size_t>(vfs->mxPathname)) {
        throw std::runtime_error(database + ": cannot write the database: its absolute path is " +
                                 "longer than the " + std::to_string(vfs->mxPathname) +
                                 " bytes SQLite opens");
    }
}

// A report a run writes: no symbolic link there, and a name its directory holds.
void check_report_path(const std::string& html) {
    refuse_symlinks({html});
    check_output_name(html, "report");
}

// The line of a run that ran out of memory in `stage`: what it held by then, the figures a
// run's memory grows with.
std::string out_of_memory(const std::string& capture, const std::string& stage,
                          pcap_processor& processor) {
    std::string held = std::to_string(processor.stats.ipStatistics().size()) + " addresses, " +
                       std::to_string(processor.stats.convStatistics().size()) + " conversations";
    if (processor.wire) {
        held += ", " + std::to_string(processor.wire->flows.live()) + " open flows";
    }
    return capture + ": out of memory in " + stage + " after " +
           std::to_string(processor.stats.getPacketCount()) + " packets, holding " + held +
           " (a run's memory grows with the addresses, ports and conversations of its capture)";
}

// The databases of the report: the first one, then those it is compared with.
std::vector<std::string> report_sources(const std::string& first, const run_options& opt) {
    std::vector<std::string> sources{first};
    sources.insert(sources.end(), opt.compare.begin(), opt.compare.end());
    return sources;
}

// Says, where someone watches, that the run waits for another pcapstats' export into
// `database`; a script sees only the one line of a failure.
std::function<void()> export_wait_line(const std::string& database, const run_options& opt) {
    return [&database, &opt] {
        if (opt.progress) error_line(database + ": waits for another pcapstats writing it to end");
    };
}

// The export's lock on each of `databases` as a reader holds it: a report drawn while
// another pcapstats writes one of them waits for that export to end, and so shows one
// export whole.
std::vector<export_lock> read_locks(const std::vector<std::string>& databases,
                                    const run_options& opt) {
    std::vector<export_lock> locks;
    for (const std::string& database : databases) {
        locks.push_back(export_lock::for_reading(database, busy_timeout_of(opt),
                                                 export_wait_line(database, opt)));
    }
    return locks;
}

void write_report_of(const std::string& html, const std::vector<std::string>& sources,
                     const run_options& opt) {
    const std::vector<export_lock> locks = read_locks(sources, opt);
    report::write_report(html, sources);
}

// The CSV files of `database` into `dir`, read as a report is, between exports.
void write_csv_of(const std::string& database, const std::string& dir, const run_options& opt) {
    const std::vector<export_lock> locks = read_locks({database}, opt);
    csv_export::write_files(database, dir);
}

// A database given where a capture goes, with --report, --html or --csv: its reports and
// CSV files. Returns false for a capture. A pipe's first bytes, once looked at, would be missing
// from the capture, so only what can be read as it is gets looked at.
bool report_of_database(const run_options& opt) {
    if (!(opt.report || !opt.html.empty() || !opt.csv.empty()) ||
        !capture_spool::readable_as_is(opt.capture) || !report::is_sqlite_database(opt.capture)) {
        return false;
    }
    if (!opt.labels.empty()) {
        throw usage_error(opt.capture +
                          ": a database holds the labels of the run that wrote it; --labels "
                          "labels a capture");
    }
    const std::string html = opt.html.empty() ? "" : report::report_path(opt.html, opt.capture);
    if (!html.empty()) check_report_path(html);
    if (!opt.csv.empty()) {
        refuse_csv_symlinks(opt.csv);
        csv_export::prepare_directory(opt.csv);
    }
    if (opt.report) {
        const std::vector<export_lock> locks = read_locks({opt.capture}, opt);
        std::cout << format_address_report(read_address_report(opt.capture, opt.report_address),
                                           number_style::fixed);
    }
    if (!opt.csv.empty()) write_csv_of(opt.capture, opt.csv, opt);
    if (!html.empty()) {
        write_report_of(html, report_sources(opt.capture, opt), opt);
    }
    return true;
}

// --skip-existing: when an earlier run's database of the capture stands whole, says so (and
// writes the report `html` and the CSV files from it when asked) and returns true. --report and
// --timestamp print what only the pass knows, so their runs are not skipped.
bool skipped_as_finished(const run_options& opt, const std::string& database,
                         const std::string& html, const record_labels* labels) {
    if (!opt.skip_existing || !opt.merge_attack.empty() || opt.report || opt.lookup ||
        opt.capture == "-") {
        return false;
    }
    asked_records asked;
    asked.filter = opt.filter;
    asked.from = opt.from;
    asked.to = opt.to;
    asked.tunnels = opt.tunnels;
    asked.features = opt.features;
    if (labels != nullptr) asked.labels_sha256 = labels->sha256();
    const auto existing = finished_database(opt.capture, database, asked, busy_timeout_of(opt));
    if (!existing) return false;
    if (!opt.csv.empty()) {
        write_csv_of(database, opt.csv, opt);
    }
    if (!html.empty()) {
        write_report_of(html, report_sources(database, opt), opt);
    }
    if (opt.status_fd >= 0) {
        // The batch runner prints the lines, as for a capture it wrote.
        status_writer(opt.status_fd).skipped(existing->packets, existing->hosts);
    } else if (!opt.quiet) {
        error_line(skipped_text(opt.capture, database));
    }
    return true;
}

// The captures of a run from the command line, each read once into the directory of what
// the run writes, where there is room for it too (the database, or the merged capture),
// when it cannot be read twice as it is.
struct capture_spools {
    std::unique_ptr<capture_spool> base, attack;
};

// Throws selection_error when the filter does not compile for the capture.
capture_spools read_once(const run_options& opt, const std::string& database,
                         const record_selection* selection) {
    capture_spools spools;
    if (!opt.from_command_line) return spools;
    const std::string directory = opt.merge_attack.empty()
                                      ? std::filesystem::path(database).parent_path().string()
                                      : merge_directory(opt);
    spool_limits limits;
    limits.max_size = opt.max_spool;
    spools.base = std::make_unique<capture_spool>(opt.capture, directory, limits);
    if (!opt.merge_attack.empty()) {
        spools.attack = std::make_unique<capture_spool>(opt.merge_attack, directory, limits);
    }
    check_capture(opt, spools.base->read_path(), selection);
    return spools;
}

int run_merge(const run_options& opt, const capture_spools& spools) {
    merge_reads reads;
    if (spools.base) reads.base = spools.base->read_path();
    if (spools.attack) {
        reads.attack = spools.attack->read_path();
        // A merge copies every record: one whose stream ended early would lose the rest.
        for (const auto& [name, s] : {std::pair{opt.capture, spools.base.get()},
                                      std::pair{opt.merge_attack, spools.attack.get()}}) {
            if (!s->ended_early().empty()) {
                throw capture_error(name + ": " + s->ended_early() + ", merge abandoned");
            }
        }
    }
    merge_options options;
    if (!opt.at.empty()) options.at = capture_moment::parse(opt.at);
    for (const std::string& rule : opt.map) options.map.add_ip(rule);
    for (const std::string& rule : opt.map_mac) options.map.add_mac(rule);
    options.write_labels = true;
    options.attack_label = opt.label;
    const merge_result merged =
        merge_captures(opt.capture, opt.merge_attack, opt.output, reads, options);
    std::cout << merged.capture << '\n' << merged.labels << std::endl;
    if (!merged.warning.empty()) {
        std::cerr << "pcapstats: warning: " << terminal_text::escaped(merged.warning) << std::endl;
    }
    return 0;
}

// The labels file of a labelled run, read before anything is read or written; a file that
// does not parse is a usage error.
std::shared_ptr<record_labels> labels_of(const run_options& opt) {
    if (opt.labels.empty()) return nullptr;
    try {
        return std::make_shared<record_labels>(record_labels::read(opt.labels));
    } catch (const labels_error& e) {
        throw usage_error(e.what());
    }
}

// The options of the pass and of its tables.
void configure(pcap_processor& processor, const run_options& opt, const capture_spools& spools,
               std::shared_ptr<const record_selection> selection,
               std::shared_ptr<record_labels> labels) {
    if (spools.base && spools.base->spooled()) {
        processor.readPath = spools.base->read_path();
        processor.inputEndedEarly = spools.base->ended_early();
    }
    processor.mode = opt.from_command_line ? run_mode::command_line : run_mode::fixed_driver;
    processor.seeThroughVlan = opt.vlan;
    processor.seeThroughTunnels = opt.tunnels;
    processor.selection = std::move(selection);
    processor.wireTables = opt.wire_tables;
    if (!opt.bin.empty()) {
        processor.binWidth = time_bins::parse_width(opt.bin);
    }
    processor.flowTimeouts.idle = seconds_to_micros(opt.flow_idle);
    processor.flowTimeouts.active = seconds_to_micros(opt.flow_active);
    processor.flowFeatures.on = opt.features;
    processor.flowFeatures.activity_gap =
        std::max<std::int64_t>(1, seconds_to_micros(opt.activity_gap));
    processor.labels = std::move(labels);
    processor.labelsFile = opt.labels;
    processor.commandLine = opt.command_line;
    processor.version = opt.version;
}

// The pass over the capture with its progress, then the lines that follow it. Returns
// false, after its line, when the bins' width does not suit the capture.
bool run_pass(pcap_processor& processor, const run_options& opt, status_writer* status) {
    const std::time_t start = std::time(nullptr);
    {
        progress_line line;
        if (status != nullptr) {
            processor.progress = [status](std::uint64_t done, std::uint64_t total) {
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
            return false;
        } catch (const std::bad_alloc&) {
            throw std::runtime_error(out_of_memory(opt.capture, "the pass", processor));
        } catch (const capture_error&) {
            throw;
        } catch (const std::runtime_error& e) {
            // What failed beside the reading (a scratch file of the pass) names its capture.
            const std::string what = e.what();
            if (what.rfind(opt.capture + ": ", 0) == 0) throw;
            throw std::runtime_error(opt.capture + ": " + what);
        }
        processor.progress = nullptr;
    }
    // What the pass freed (its flow table, indexes, logs) goes back to the system before the
    // export builds its tables, rather than staying scattered in the heap under them.
    ::malloc_trim(0);
    const std::time_t end = std::time(nullptr);
    if (opt.from_command_line) {
        if (const std::uint64_t n = unserialisable_segments(); n > 0) {
            std::cerr << "pcapstats: warning: " << terminal_text::escaped(opt.capture) << ": " << n
                      << " TCP segment(s) could not be serialised for the checksum check; they "
                         "count as incorrect"
                      << std::endl;
        }
    } else {
        double dif = std::difftime(end, start);
        std::printf("Elapsed time is %.2lf seconds.", dif);  // no line end, as it always was
        std::fflush(stdout);
    }
    return true;
}

// The export of a run into its database as a signal sees it: a database the run creates
// goes again when the run stops before the export has ended; into one that existed, a
// signal waits for the export, so that each table is either the old one or the new one.
// The guard holds the export's lock from before the first table to after capture_info: a
// second run on the database waits for it (at most --busy-timeout), so that the database
// is always one export, whole. However the scope is left, the export ends with the guard.
class export_guard {
  public:
    export_guard(const std::string& database, const run_options& opt) {
        lock_ = export_lock::for_writing(
            database, busy_timeout_of(opt),
            [&] { new_database_ = output_file(database, {"-journal"}); },
            export_wait_line(database, opt));
        if (!lock_.created()) interrupt::begin_export();
    }
    export_guard(const export_guard&) = delete;
    export_guard& operator=(const export_guard&) = delete;
    // A signal that waited stops the run here; a database the export did not finish
    // creating goes after that.
    ~export_guard() {
        if (!ended_) interrupt::end_export();
    }

    // The export has returned: a database it created stays, whatever comes.
    void written() { new_database_.commit(); }
    // The lock, which the export moves over to a new database it built apart.
    export_lock& lock() { return lock_; }
    // Ends the export. `announce` runs first, with the signals held back, so that a signal
    // that waited for the export stops the run only after it: the batch runner hears first
    // that the database is whole, and a new signal cannot remove it between.
    template <class Announce>
    void end(Announce announce) {
        const interrupt::held_back held;
        announce();
        ended_ = true;
        interrupt::end_export();
    }

  private:
    export_lock lock_;  // let go last, after a new database that did not stay has gone
    output_file new_database_;
    bool ended_ = false;
};

// What an export left: whether every table went in, and how many hosts it wrote.
struct export_result {
    bool complete;
    std::size_t hosts;
};

export_result export_run(pcap_processor& processor, const run_options& opt,
                         const std::string& database, status_writer* status) {
    export_guard guard(database, opt);
    bool complete = false;
    try {
        complete = exportCapture(processor, opt.database, &guard.lock());
    } catch (const SQLite::Exception& e) {
        throw std::runtime_error(opt.database + ": cannot open the database: " + e.what());
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            out_of_memory(opt.capture, "the export to " + opt.database, processor));
    }
    guard.written();
    // Counted before the report, whose look-up enters an address the database does not hold.
    const std::size_t hosts = processor.stats.ipStatistics().size();
    guard.end([&] {
        if (complete && status != nullptr) {
            status->finished(static_cast<std::uint64_t>(processor.stats.getPacketCount()), hosts);
        }
    });
    return {complete, hosts};
}

}  // namespace

int run_capture(const run_options& opt) {
    const auto began = std::chrono::steady_clock::now();
    if (opt.from_command_line && opt.capture != "-" && !pcap_processor::file_exists(opt.capture)) {
        throw capture_error(opt.capture + ": no such file");
    }
    std::shared_ptr<record_labels> labels;
    try {
        if (report_of_database(opt)) return 0;
        labels = labels_of(opt);
    } catch (const usage_error& e) {
        error_line(e.what());
        return kExitUsage;
    }
    const std::string database = statistics_db::filePath(opt.database);
    // --html DIR names the report as a batch would.
    const std::string html = opt.html.empty() ? "" : report::report_path(opt.html, database);
    if (opt.merge_attack.empty()) {
        refuse_symlinks({database});
        check_database_name(database);
    } else if (!opt.output.empty()) {
        refuse_symlinks({opt.output, labels_path_of(opt.output)});
        check_output_name(opt.output, "merged capture");
        check_output_name(labels_path_of(opt.output), "record file");
    }
    if (!html.empty()) {
        check_report_path(html);
        report::check_report(html, opt.compare, {opt.capture, database});
    }
    if (!opt.csv.empty()) {
        refuse_csv_symlinks(opt.csv);
        csv_export::prepare_directory(opt.csv);
    }
    if (skipped_as_finished(opt, database, html, labels.get())) return 0;
    const std::shared_ptr<const record_selection> selection = selection_of(opt);
    capture_spools spools;
    try {
        spools = read_once(opt, database, selection.get());
    } catch (const selection_error& e) {
        error_line(e.what());
        return kExitUsage;
    }
    if (!opt.merge_attack.empty()) return run_merge(opt, spools);
    {
        // Checked between exports of other runs, whose writes it would wait for otherwise.
        const export_lock between = export_lock::for_reading(database, busy_timeout_of(opt),
                                                             export_wait_line(database, opt));
        statistics_db::check(opt.database);
    }
    std::unique_ptr<status_writer> status;
    if (opt.status_fd >= 0) {
        status = std::make_unique<status_writer>(opt.status_fd);
    }

    pcap_processor processor(opt.capture, opt.tests ? "True" : "False");
    configure(processor, opt, spools, selection, labels);
    if (!opt.from_command_line) {
        std::cout << "Starting application." << std::endl;
    }
    if (opt.lookup) {
        long double t = processor.get_timestamp_mu_sec(opt.lookup_packet);
        std::cout << t << std::endl;
    }
    if (!run_pass(processor, opt, status.get())) return kExitUsage;
    // Known only now; looking the address up would enter it into the store.
    if (opt.report && !opt.report_address.empty() &&
        processor.stats.ipStatistics().count(opt.report_address) == 0) {
        error_line(opt.report_address + ": no such address in " + opt.capture +
                   " (--report); nothing written");
        return kExitFailure;
    }

    const export_result exported = export_run(processor, opt, database, status.get());
    if (opt.report) {
        std::cout << format_address_report(
            store_address_figures(processor.stats, opt.report_address), number_style::fixed);
    }
    if (!exported.complete) {
        error_line(opt.database + ": some tables could not be written (see the lines above)");
        return kExitFailure;
    }
    if (!opt.csv.empty()) write_csv_of(database, opt.csv, opt);
    if (!html.empty()) {
        write_report_of(html, report_sources(database, opt), opt);
    }
    if (opt.from_command_line && !opt.quiet) {
        closing_line(
            database, processor.stats, exported.hosts, processor.wire.get(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    return 0;
}
