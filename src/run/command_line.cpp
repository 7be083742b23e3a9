/*
 * Turns the command line into a run_options and supplies the small helpers that belong to it:
 * default names, printed errors, the quoted command line and the refusal of symbolic links as
 * outputs. The caller fills a run_options with default_run_options first, because
 * read_command_line writes the options that were typed over those defaults and takes the version
 * text from there. Values are checked while CLI11 parses, so a bad one ends as a usage error; what
 * depends on several options together is settled after the parse. An empty optional from
 * read_command_line means the run may go on, a number is the exit status to end with.
 */
#include "run/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "common/output_path.h"
#include "common/terminal_text.h"
#include "export/statistics_db.h"
#include "merge/address_map.h"
#include "read/capture_moment.h"
#include "read/record_selection.h"
#include "report/csv_export.h"
#include "run/batch_runner.h"
#include "store/record_labels.h"
#include "store/time_bins.h"

namespace {

// The database next to the current directory, named after the capture file.
std::string default_database_for(const std::string& capture) {
    // Standard input has no file name to derive one from; the general rule would give "-.sqlite3".
    if (capture == "-") {
        return "stdin.sqlite3";
    }
    // The last extension alone is replaced and the directory is dropped: "caps/day.pcap.gz"
    // becomes "day.pcap.sqlite3".
    return std::filesystem::path(capture).filename().replace_extension(".sqlite3").string();
}

// A number of seconds from `least` to `most`: NaN and the infinities are refused too, which
// a range alone lets through (every comparison with NaN is false).
CLI::Validator seconds_within(double least, double most, const std::string& range_text) {
    // A CLI11 validator returns an empty string to accept and a message to refuse. The lambda
    // copies its bounds and the range text, since it runs during the parse, long after this
    // function has returned.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double seconds = 0;
            const bool number = CLI::detail::lexical_cast(text, seconds);
            return number && std::isfinite(seconds) && seconds >= least && seconds <= most
                       ? ""
                       : "a number of seconds, " + range_text + ", not " + text;
        },
        "");
}

// A size in bytes: a whole number, with K, M, G or T (powers of 1024, "MiB" and "MB" alike)
// or none. Empty when the text is none.
std::optional<std::uint64_t> parse_size(const std::string& text) {
    // Traced for "500M": from_chars reads 500 and stops at the M, the unit "M" gives shift 20, and
    // 500 << 20 is 524288000. A sign, a leading space or no digit at all fails in from_chars, and
    // "1.5G" fails later because its unit would be ".5G".
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    std::string unit(end, text.data() + text.size());
    // The cast to unsigned char is needed: toupper is undefined for a negative char, which a
    // non-ASCII byte can be.
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "MiB" and "MB" both shrink to "M" here. A lone "B" is one character long, so neither branch
    // takes it and "500B" is refused as an unknown unit.
    if (unit.ends_with("IB")) {
        unit.resize(unit.size() - 2);
    } else if (unit.size() == 2 && unit.back() == 'B') {
        unit.pop_back();
    }
    int shift = 0;
    if (unit == "K") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (unit == "T") {
        shift = 40;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Bits shifted out would be lost silently, so the test comes before the shift. With T the
    // limit is 2^64 - 1 >> 40 = 16777215: "16777215T" passes and "16777216T", exactly 2^64, is
    // refused.
    if (shift > 0 && value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

}  // namespace

// Sets the defaults that depend on the machine and the terminal. Call it before read_command_line,
// where an option that is not typed leaves its field as set here.
run_options default_run_options(std::string capture, std::string database, std::string version) {
    run_options opt;
    opt.capture = std::move(capture);
    opt.database = std::move(database);
    opt.version = std::move(version);
    opt.jobs = available_cores();
    // Progress goes to standard error, so that stream decides, even when standard output is
    // redirected to a file.
    opt.progress = isatty(STDERR_FILENO) != 0;
    return opt;
}

// Declares the options, then their conflicts and dependencies, then parses and derives the
// remaining fields. The options write straight into opt by reference, so opt may be partly filled
// when a usage error is returned; use it only after an empty result.
std::optional<int> read_command_line(int argc, char** argv, run_options& opt) {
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
                // from_chars stops at the first character that is no digit, hence the comparison
                // with the end of the text: "4x" is refused, as are "0" and "-2".
                unsigned value = 0;
                const auto [end, ec] =
                    std::from_chars(text.data(), text.data() + text.size(), value);
                // A number beyond unsigned gets its own message, since "not a whole number" would
                // be untrue of it.
                if (ec == std::errc::result_out_of_range) {
                    return "'" + text + "' is too large a number of jobs";
                }
                return ec == std::errc() && end == text.data() + text.size() && value >= 1
                           ? std::string()
                           : "'" + text + "' is not a whole number of at least 1";
            },
            ""))
        ->type_name("N");
    app.add_flag("-q,--quiet", opt.quiet,
                 "No closing line and, unless --progress is given, no progress; errors "
                 "are still printed");
    // CLI11 leaves an option with an empty group name out of the help text, yet still parses it.
    app.add_option("--status-fd", opt.status_fd)->group("");  // a batch runner's child
    app.add_flag("--tests", opt.tests,
                 "Also run the conformance checks (ToS, payload, TCP checksums) and compute "
                 "address entropies");
    // The pointers kept from here on serve the excludes and needs rules below; options without
    // such a rule are not kept.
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
    auto* at = app.add_option("--at", opt.at,
                              "With --merge, place the attack: its first record at WHEN, an "
                              "ISO 8601 time (2023-11-14T22:18:00Z), +SECONDS after the first "
                              "record of CAPTURE, or P% of CAPTURE's duration; every attack "
                              "record moves by the same offset")
                   ->type_name("WHEN")
                   ->check([](const std::string& text) -> std::string {
                       try {
                           // The parse is run for its exception alone and its result dropped.
                           // Turning invalid_argument into the validator's message makes a bad
                           // WHEN a usage error before any capture is read.
                           capture_moment::parse(text);
                           return "";
                       } catch (const std::invalid_argument& e) {
                           return e.what();
                       }
                   });
    // CLI11 lets an option that collects values take several words in a row.
    // allow_extra_args(false) limits it to one per --map, otherwise "--map OLD=NEW base.pcap"
    // would take base.pcap as a second mapping and leave CAPTURE missing.
    auto* map = app.add_option("--map", opt.map,
                               "With --merge, rewrite the attack's addresses OLD to NEW "
                               "(repeatable): IPv4 or IPv6, single addresses or prefixes of "
                               "one length (10.66.0.0/16=192.168.7.0/16), also in headers "
                               "quoted by ICMP errors; checksums are updated to match")
                    ->type_name("OLD=NEW")
                    ->allow_extra_args(false)
                    ->check([](const std::string& text) -> std::string {
                        try {
                            // Each value is tried in a fresh address_map, so this judges one
                            // mapping alone; a conflict between two --map values cannot show here.
                            address_map().add_ip(text);
                            return "";
                        } catch (const std::invalid_argument& e) {
                            return e.what();
                        }
                    });
    auto* map_mac = app.add_option("--map-mac", opt.map_mac,
                                   "With --merge, rewrite the attack's Ethernet address OLD "
                                   "to NEW (repeatable)")
                        ->type_name("OLD=NEW")
                        ->allow_extra_args(false)
                        ->check([](const std::string& text) -> std::string {
                            try {
                                address_map().add_mac(text);
                                return "";
                            } catch (const std::invalid_argument& e) {
                                return e.what();
                            }
                        });
    auto* label = app.add_option("--label", opt.label,
                                 "With --merge, the label of the attack's records in the "
                                 "record file written beside the merged capture (default: "
                                 "attack; the base's are background)")
                      ->type_name("NAME")
                      ->check([](const std::string& text) -> std::string {
                          // With the same name on both sides the record file could not tell the
                          // attack's records from the base's.
                          if (text == record_labels::kBackground) {
                              return "'background' is the label of the base capture's records";
                          }
                          // label_problem returns its complaint as text, which serves directly as
                          // the validator's result: empty accepts the name.
                          return record_labels::label_problem(text);
                      });
    auto* labels = app.add_option("--labels", opt.labels,
                                  "Label each record from FILE and write the figures of each "
                                  "label: a merge's record file (CAPTURE.labels.csv), or rules "
                                  "(header label,src,dst,srcPort,dstPort,protocol,from,to; the "
                                  "first rule that matches a record labels it)")
                       ->type_name("FILE");
    // The upper bound is the largest double, so any finite wait is accepted here; busy_timeout_of
    // caps it before converting to milliseconds.
    app.add_option("--busy-timeout", opt.busy_timeout,
                   "How long to wait for a lock another program holds on the database "
                   "(a reader's, or a writer's) before a table fails; default: 30")
        ->check(seconds_within(0, std::numeric_limits<double>::max(), "0 or more"))
        ->type_name("SECONDS");
    // The "!" makes --no-progress store false in the same field. Both spellings count as one
    // option, which the test for --quiet after the parse relies on.
    app.add_flag("--progress,!--no-progress", opt.progress,
                 "Show progress on standard error (default: when it is a terminal)");
    app.add_flag("--tunnels", opt.tunnels,
                 "See through encapsulations (MPLS, GRE and ERSPAN, VXLAN, Geneve, GTP-U, IP in "
                 "IP, Teredo, L2TPv2, PBB): the innermost IP packet is the network layer of "
                 "every table, and VLAN tags inside tunnels are seen through; flows are told "
                 "apart by their tunnel too");
    app.add_flag("--vlan", opt.vlan,
                 "See through 802.1Q and 802.1ad tags: dissect tagged frames as if untagged");
    auto* filter =
        app.add_option("--filter", opt.filter,
                       "Read only the records this libpcap filter expression matches (the "
                       "syntax of tcpdump, e.g. 'tcp port 22'); every other record is as if "
                       "absent from the capture, also to --timestamp N, which counts the "
                       "matching records only")
            ->type_name("EXPRESSION");
    // The two times are kept as text first: the validator refuses a malformed one during the
    // parse, and the conversion into opt follows afterwards, when the original words are still at
    // hand for the error message.
    std::string from_text, to_text;
    const auto time_check = CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                parse_time(text);
                return "";
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        "");
    auto* from = app.add_option("--from", from_text,
                                "Read only the records at or after TIME: ISO 8601 with a zone "
                                "(2023-11-14T22:15:00Z, 2023-11-14T23:15:00+01:00) or seconds "
                                "since the epoch (1700000100.5); also to --timestamp N")
                     ->check(time_check)
                     ->type_name("TIME");
    auto* to = app.add_option("--to", to_text,
                              "Read only the records before TIME (as for --from); also to "
                              "--timestamp N")
                   ->check(time_check)
                   ->type_name("TIME");
    // A plain flag would store true, but this one has to switch a field off, so a callback does
    // it.
    app.add_flag_callback(
        "--no-wire-tables", [&opt] { opt.wire_tables = false; },
        "Write the eleven tables alone, without flows, time_bins, hosts and capture_info");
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
    app.add_option("--max-spool", opt.max_spool,
                   "A compressed capture may decompress to SIZE (500M, 20G) whatever its "
                   "ratio; without it, one that inflates more than 1000 times its size stops")
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                const std::optional<std::uint64_t> size = parse_size(text);
                if (!size) return "a size in bytes, with K, M, G or T or none, not " + text;
                text = std::to_string(*size);
                return "";
            },
            ""))
        ->type_name("SIZE");
    app.add_option("--flow-idle", opt.flow_idle,
                   "A flow ends after a gap of more than SECONDS without packets "
                   "(default 120)")
        ->check(seconds_within(1e-6, 9e12, "from 0.000001 to 9e12"))
        ->type_name("SECONDS");
    app.add_option("--flow-active", opt.flow_active,
                   "A flow ends SECONDS after its first packet at the latest (default 1800)")
        ->check(seconds_within(1e-6, 9e12, "from 0.000001 to 9e12"))
        ->type_name("SECONDS");
    auto* features = app.add_flag(
        "--features", opt.features,
        "Also write the table flow_features: per flow and direction, packet sizes, "
        "inter-arrival times, payload and header bytes, TCP flag counts, first window, TTL "
        "and SYN options, activity and idle periods (docs/tables.md)");
    // needs(features) makes the gap without --features a usage error instead of a setting that is
    // silently ignored.
    app.add_option("--flow-activity-gap", opt.activity_gap,
                   "With --features, a gap of more than SECONDS between two packets of a "
                   "flow ends an activity period (default 5)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                double seconds = 0;
                const bool number = CLI::detail::lexical_cast(text, seconds);
                return number && std::isfinite(seconds) && seconds >= 1e-6 && seconds <= 9e12
                           ? ""
                           : "a number of seconds from 0.000001 to 9e12, not " + text;
            },
            ""))
        ->needs(features)
        ->type_name("SECONDS");
    auto* csv = app.add_option("--csv", opt.csv,
                               "Write flows.csv (with the features when the database has "
                               "them), hosts.csv, time_bins.csv and capture_info.csv into "
                               "DIR, created when missing; CAPTURE may be a database written "
                               "earlier, which is then only read. With several captures, "
                               "one directory per capture in DIR")
                    ->type_name("DIR");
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
    // An exclusion in CLI11 holds both ways, so it makes no difference which of the two options
    // declares it.
    html->excludes(merge);
    csv->excludes(merge);
    features->excludes(merge);
    skip->excludes(merge);
    labels->excludes(merge);
    // get_option looks an option up by name and throws when it is not declared yet, so these rules
    // must stay below the declarations.
    labels->excludes(app.get_option("--no-wire-tables"));
    // Unlike an exclusion, needs works in one direction: --at requires --merge, while --merge
    // alone is fine.
    for (CLI::Option* merge_only : {at, map, map_mac, label}) {
        merge_only->needs(merge);
    }
    for (CLI::Option* other :
         {timestamp, report, app.get_option("--tests"), app.get_option("--vlan"),
          app.get_option("--tunnels"), filter, from, to}) {
        merge->excludes(other);
    }
    app.footer(
        "Examples:\n"
        "  pcapstats trace.pcap                   statistics into trace.sqlite3\n"
        "  pcapstats --tests -o dbs/ caps/*.pcap  one database per capture in dbs/\n"
        "  pcapstats --features --csv out/ trace.pcap\n"
        "                                         flows with their features, as CSV in out/\n"
        "  pcapstats --html trace.html trace.sqlite3\n"
        "                                         the report of a database written earlier\n"
        "  pcapstats --report 10.0.0.1 trace.sqlite3\n"
        "                                         one address's figures, from the database\n"
        "  pcapstats --merge attack.pcap -o mixed.pcap base.pcap\n"
        "                                         attack.pcap merged into base.pcap by time,\n"
        "                                         the origin of each record in\n"
        "                                         mixed.labels.csv\n"
        "  pcapstats --merge scan.pcap --at +2 --map 10.66.0.0/16=192.168.0.0/16 base.pcap\n"
        "                                         the scan 2 s into base.pcap, in its network\n"
        "  pcapstats --labels mixed.labels.csv mixed.pcap\n"
        "                                         statistics by label");
    // The version text is handed over here, so opt.version must be set before this function is
    // called.
    app.set_version_flag("--version", opt.version);
    try {
        // CallForHelp and CallForVersion derive from ParseError, so their handlers must come
        // first; otherwise --help would be reported as a usage error. For those two, exit prints
        // the text and returns 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The error is printed here rather than by app.exit, which would return CLI11's own code
        // for each kind of error instead of the single kExitUsage.
        error_line(e.what());
        std::cerr << "Run with --help for the options." << std::endl;
        return kExitUsage;
    }
    // Presence is counted because an empty address is a valid request, for the capture alone, and
    // could not be told from an absent option.
    opt.report = app.count("--report") > 0;
    if (!from_text.empty()) opt.from = parse_time(from_text);
    if (!to_text.empty()) opt.to = parse_time(to_text);
    // The range includes --from and excludes --to, so equal times are empty too: --from 100 --to
    // 100 is refused just like --from 200 --to 100.
    if (opt.from && opt.to && *opt.from >= *opt.to) {
        error_line("--from " + from_text + " is not before --to " + to_text +
                   ": no record lies in the range");
        std::cerr << "Run with --help for the options." << std::endl;
        return kExitUsage;
    }
    if (opt.busy_timeout) {
        statistics_db::setBusyTimeout(busy_timeout_of(opt));
    }
    // Counted for the same reason as --report: the field's value does not say whether a number was
    // typed.
    opt.lookup = app.count("--timestamp") > 0;
    // --quiet overrides the terminal default but not a typed --progress. With --no-progress the
    // count is above zero as well, and the field is already false.
    if (opt.quiet && app.count("--progress") == 0) {
        opt.progress = false;
    }
    opt.from_command_line = true;
    // With several captures, capture and database keep the caller's values, and the names have to
    // be worked out from captures and output.
    if (opt.captures.size() == 1) {
        opt.capture = opt.captures.front();
        opt.database = opt.output.empty() ? default_database_for(opt.capture) : opt.output;
        // The trailing slash marks the directory: "-o dbs/" with caps/a.pcap gives
        // "dbs/a.sqlite3", while "-o dbs" is taken as the database path itself. For a merge, -o
        // names the merged capture and is left alone.
        if (opt.output.ends_with('/') && opt.merge_attack.empty()) {
            // A directory, as with several captures (a glob can match one file).
            opt.database = opt.output + default_database_for(opt.capture);
            // With an error_code the call does not throw on a file system error, and a directory
            // that already exists is no error.
            std::error_code ec;
            std::filesystem::create_directories(opt.output, ec);
        }
    }
    return std::nullopt;
}

std::chrono::milliseconds busy_timeout_of(const run_options& opt) {
    if (!opt.busy_timeout) return statistics_db::kDefaultBusyTimeout;
    // The cap of 1e9 seconds comes before the multiplication: 1e12 milliseconds fit an int64,
    // whereas a huge accepted value would make the cast undefined. Fractions of a millisecond are
    // cut off: 2.5 gives 2500, 0.0005 gives 0.
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(*opt.busy_timeout, 1e9) * 1000.0));
}

// Joins the words, the program's name included, so that a POSIX shell would split the text into
// the same words again. Words made of the listed harmless characters stay bare; others, such as
// one with a space, "*" or "$", are put in single quotes.
std::string command_line_of(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (i > 0) text += ' ';
        // An empty word has no character outside the list either, so it needs its own test;
        // unquoted it would vanish from the line, quoted it becomes ''.
        if (!word.empty() &&
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789-_./=:,+@%") == std::string::npos) {
            text += word;
            continue;
        }
        text += '\'';
        for (const char c : word) {
            if (c == '\'') {
                // Nothing can be escaped inside single quotes, so the quote is closed, an escaped
                // one added and the quote reopened: it's becomes 'it'\''s'.
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

void error_line(const std::string& text) {
    // Standard output is buffered; flushing it first keeps earlier output ahead of the error when
    // both streams go to the same place.
    std::cout.flush();
    std::cerr << "pcapstats: " << terminal_text::escaped(text) << std::endl;
}

// Throws usage_error at the first link found, so it has to run before the outputs are opened.
// Empty paths stand for outputs that were not asked for and are skipped.
void refuse_symlinks(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (!path.empty() && output_path::is_symlink(path)) {
            throw usage_error(path +
                              ": is a symbolic link; pcapstats writes no output through one "
                              "(name the file itself)");
        }
    }
}

// Checks the directory itself and the path of each file the export names: for "out" that is "out",
// "out/flows.csv" and so on. An empty dir means no CSV output, and returning early keeps bare file
// names in the current directory from being checked.
void refuse_csv_symlinks(const std::string& dir) {
    if (dir.empty()) return;
    std::vector<std::string> paths{dir};
    // The names come from csv_export, so a file added to that list is checked here without a
    // change.
    for (const std::string& name : csv_export::file_names()) {
        paths.push_back((std::filesystem::path(dir) / name).string());
    }
    refuse_symlinks(paths);
}
