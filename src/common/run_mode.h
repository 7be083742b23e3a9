// Who is running the stages, which decides where their lines of progress and failure go:
// the fixed driver has always printed them on standard output; a run from the command line
// keeps standard output for what its options ask for and tells what matters on standard
// error. Passed down to each stage that prints such a line.
#ifndef PCAPSTATS_RUN_MODE_H
#define PCAPSTATS_RUN_MODE_H

#include <cstdint>

enum class run_mode : std::uint8_t {
    fixed_driver,  // no arguments: the long-standing lines on standard output
    command_line,  // captures given: standard output only for what the options ask for
};

#endif  // PCAPSTATS_RUN_MODE_H
