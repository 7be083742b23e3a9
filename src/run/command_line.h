// The command line of a run: its options, read with CLI11, the exit statuses and the one
// error line a run prints on standard error.
#ifndef PCAPSTATS_COMMAND_LINE_H
#define PCAPSTATS_COMMAND_LINE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command that cannot run as given, found once the options are read (a symbolic link at a
// path the run would write): one line, exit status kExitUsage, nothing read or written.
class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Refuses a symbolic link at any of `paths` that the run would write to (dangling or not):
// throws usage_error naming it.
void refuse_symlinks(const std::vector<std::string>& paths);

struct run_options {
    std::string capture;
    std::string database;
    std::vector<std::string> captures;
    std::string output;
    unsigned jobs = 1;
    bool quiet = false;
    int status_fd = -1;  // the channel to a batch runner, in a child
    bool tests = false;
    int lookup_packet = 87;
    bool lookup = true;  // on the command line, only with --timestamp
    bool report = false;
    std::string report_address;
    std::string merge_attack;
    // The merge's placement, address mapping and attack label (--at, --map, --map-mac,
    // --label).
    std::string at;
    std::vector<std::string> map, map_mac;
    std::string label = "attack";
    // A labelled run: the labels file (--labels).
    std::string labels;
    bool progress = false;
    bool vlan = false;
    bool tunnels = false;
    // The records read: a libpcap filter expression (empty: all) and a time range
    // [from, to) in microseconds since the epoch.
    std::string filter;
    std::optional<std::int64_t> from, to;
    bool from_command_line = false;
    std::string html;
    std::vector<std::string> compare;
    std::optional<double> busy_timeout;  // seconds
    // The wire-true tables.
    bool wire_tables = true;
    bool skip_existing = false;
    std::string bin;  // a width with its unit; empty: the default
    // The size a decompressed capture may reach whatever its compression ratio; 0: none.
    std::uint64_t max_spool = 0;
    double flow_idle = 120;
    double flow_active = 1800;
    std::string command_line;
    std::string version;  // "pcapstats X.Y.Z"
};

// The options before any argument is read, which are the fixed driver's: the compiled-in
// capture into the compiled-in database, progress when standard error is a terminal.
run_options default_run_options(std::string capture, std::string database, std::string version);

// Reads the arguments into opt for a run from the command line; for one capture, also
// names its database. Returns the exit status when the command ends here: after --help or
// --version, or on a usage error, which it has printed.
std::optional<int> read_command_line(int argc, char** argv, run_options& opt);

// How long a run waits for another program's lock on a database: --busy-timeout, or 30 s.
std::chrono::milliseconds busy_timeout_of(const run_options& opt);

// The command line as a shell would read it back: words quoted where they need it.
std::string command_line_of(int argc, char** argv);

// "pcapstats: TEXT" on standard error, after whatever standard output holds.
void error_line(const std::string& text);

#endif  // PCAPSTATS_COMMAND_LINE_H
