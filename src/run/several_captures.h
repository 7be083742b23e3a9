// Several captures in one command: one database each, in the current directory or in the
// directory -o names, run by batch_runner in child processes, and with --html their
// reports and the index of them.
#ifndef PCAPSTATS_SEVERAL_CAPTURES_H
#define PCAPSTATS_SEVERAL_CAPTURES_H

#include "run/command_line.h"

// Returns the exit status: a usage error (printed) before any child starts, or the batch's.
int run_several(const run_options& opt);

#endif  // PCAPSTATS_SEVERAL_CAPTURES_H
