// Entry point: with no arguments the fixed driver over the compiled-in capture; with a
// capture on the command line, the same run over the user's file; with several, one run
// per capture in child processes (batch_runner).
#include <unistd.h>

#include <csignal>
#include <exception>
#include <optional>
#include <string>

#include "common/interrupt.h"
#include "export/sqlite_setup.h"
#include "run/capture_run.h"
#include "run/command_line.h"
#include "run/several_captures.h"

int main(int argc, char** argv) {
    // Before anything opens a database: the report of an existing one, the checks of the
    // output, --skip-existing.
    configure_sqlite();
    interrupt::install();
    // Past a file size limit a write then fails with EFBIG and takes the path of a full
    // disk, instead of the signal ending the run with its files half written.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader of standard error or output that goes away (2>&1 | head) ends the lines, not
    // the work: a failed write is ignored and the exit status says what the run did.
    std::signal(SIGPIPE, SIG_IGN);
    run_options opt = default_run_options(PCAPSTATS_DEFAULT_CAPTURE, PCAPSTATS_DEFAULT_DB_PATH,
                                          std::string("pcapstats ") + PCAPSTATS_VERSION);
    opt.command_line = command_line_of(argc, argv);
    if (argc > 1) {
        if (const std::optional<int> status = read_command_line(argc, argv, opt)) {
            return *status;
        }
    }
    if (opt.status_fd >= 0) {
        // A child of a batch runner, which is its parent.
        interrupt::end_with_runner(getppid());
    }
    try {
        return opt.captures.size() > 1 ? run_several(opt) : run_capture(opt);
    } catch (const usage_error& e) {
        error_line(e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        error_line(e.what());
        return kExitFailure;
    }
}
