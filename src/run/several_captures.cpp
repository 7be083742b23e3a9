/*
 * Turns one command over several captures into a list of batch jobs and hands them to run_batch.
 * The arguments are checked first, and a command refused with kExitUsage returns before the output
 * directories are made. Settings then travel two ways: the report options go into each job's own
 * options, the shared ones into child_options as the text of command-line arguments. With --html,
 * jobs and reports run in parallel, so index k means the same capture in both.
 */
#include "run/several_captures.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/interrupt.h"
#include "report/batch_index.h"
#include "report/report.h"
#include "run/batch_runner.h"
#include "store/record_labels.h"

int run_several(const run_options& opt) {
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
    if (!opt.labels.empty()) {
        // Once, not in every child; a record file belongs to one capture.
        try {
            // Only the kind of the file is used here; the children get its path through --labels
            // further down. A file that cannot be read as labels ends the command with one message
            // instead of one per capture.
            if (record_labels::read(opt.labels).kind() == record_labels::file_kind::records) {
                error_line(opt.labels +
                           ": a record file labels the records of one capture; "
                           "several captures take a rules file");
                return kExitUsage;
            }
        } catch (const labels_error& e) {
            error_line(e.what());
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
    // A path that does not exist yet passes, since it is created below; only an existing
    // non-directory is refused.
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
            // Only the file name of the database is kept and its last extension replaced: with
            // --html r, a database out/a.sqlite3 gives r/a.html.
            reports.push_back(
                (std::filesystem::path(opt.html) / std::filesystem::path(job.database).filename())
                    .replace_extension(".html")
                    .string());
            // A database whose stem is "index" would have its report overwritten by the index.
            // Both paths are built from opt.html in the same way, so comparing their texts is
            // enough.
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
    try {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            // Without --html the reports list is empty, so reports[k] may only be read behind this
            // test.
            refuse_symlinks({jobs[k].database, opt.html.empty() ? "" : reports[k]});
        }
        refuse_symlinks({index.string()});
    } catch (const usage_error& e) {
        error_line(e.what());
        return kExitUsage;
    }
    for (const std::string& dir : {opt.output, opt.html}) {
        if (dir.empty()) {
            continue;
        }
        std::error_code ec;
        // Parent directories are made too, and a directory that already exists is no error. An
        // empty name was skipped above, as there is nothing to create for it.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            throw std::runtime_error(dir + ": cannot create the directory: " + ec.message());
        }
    }
    batch_settings settings;
    settings.jobs = opt.jobs;
    settings.progress = opt.progress;
    settings.summary = !opt.quiet;
    // From here on a switch is passed only when it departs from the default, so a child left
    // without it falls back to its own default.
    if (opt.tests) {
        settings.child_options.push_back("--tests");
    }
    if (opt.vlan) {
        settings.child_options.push_back("--vlan");
    }
    if (opt.tunnels) {
        settings.child_options.push_back("--tunnels");
    }
    if (!opt.filter.empty()) {
        settings.child_options.insert(settings.child_options.end(), {"--filter", opt.filter});
    }
    // The bounds as seconds since the epoch, to the microsecond each was read to.
    for (const auto& [name, bound] : {std::pair{"--from", opt.from}, std::pair{"--to", opt.to}}) {
        if (!bound) continue;
        const std::int64_t micros = *bound;
        // Negating in unsigned arithmetic is defined even for the smallest int64, which has no
        // positive counterpart.
        const std::uint64_t magnitude = micros < 0 ? 0 - static_cast<std::uint64_t>(micros)
                                                   : static_cast<std::uint64_t>(micros);
        char text[64];
        // The sign is printed apart from the digits because a whole part of zero would lose it:
        // -500000 gives "-0.500000", and -1500000 gives "-1.500000". The fraction is padded to six
        // digits, so 5 microseconds read as ".000005" and not ".5".
        std::snprintf(text, sizeof text, "%s%llu.%06llu", micros < 0 ? "-" : "",
                      static_cast<unsigned long long>(magnitude / 1000000),
                      static_cast<unsigned long long>(magnitude % 1000000));
        settings.child_options.insert(settings.child_options.end(), {name, text});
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
    if (opt.max_spool > 0) {
        settings.child_options.insert(settings.child_options.end(),
                                      {"--max-spool", std::to_string(opt.max_spool)});
    }
    if (!opt.bin.empty()) {
        settings.child_options.insert(settings.child_options.end(), {"--bin", opt.bin});
    }
    if (!opt.labels.empty()) {
        settings.child_options.insert(settings.child_options.end(), {"--labels", opt.labels});
    }
    // Seconds as given, so that a child reads exactly the same timeout.
    for (const auto& [name, value] :
         {std::pair{"--flow-idle", opt.flow_idle}, std::pair{"--flow-active", opt.flow_active}}) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", value);
        settings.child_options.insert(settings.child_options.end(), {name, text});
    }
    if (!opt.html.empty()) {
        // Also after a signal: the index lists what finished and what did not.
        settings.at_end = [&](const std::vector<batch_outcome>& outcomes) {
            std::vector<index_entry> entries;
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                entries.push_back({jobs[k].capture, jobs[k].database, reports[k], outcomes[k]});
            }
            try {
                write_batch_index(index.string(), entries);
            } catch (const std::runtime_error& e) {
                // With no signal counted, a failure to write the index is passed on to the caller.
                // After a signal it is only printed, so that the interrupted batch still ends
                // through its normal return.
                if (interrupt::signals_counted() == 0) {
                    throw;
                }
                error_line(e.what());
            }
        };
    }
    return run_batch(jobs, settings);
}
