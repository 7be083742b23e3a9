// One run: a capture into its database (with the report or the address's figures when
// asked), a merge of two captures, or the report of a database written earlier. The fixed
// driver is such a run too, with the lines it has always printed.
#ifndef PCAPSTATS_CAPTURE_RUN_H
#define PCAPSTATS_CAPTURE_RUN_H

#include "run/command_line.h"

// Returns the exit status; the library's and the database's errors reach the caller.
int run_capture(const run_options& opt);

#endif  // PCAPSTATS_CAPTURE_RUN_H
