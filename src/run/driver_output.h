// Whether the lines of progress and failure the fixed driver has always printed on standard
// output still go there. The fixed driver keeps them; a run from the command line keeps
// standard output for what its options ask for, and says on standard error what matters.
#ifndef PCAPSTATS_DRIVER_OUTPUT_H
#define PCAPSTATS_DRIVER_OUTPUT_H

namespace driver_output {

// True unless show_lines(false) was called.
bool lines_shown();
// Set before any work starts: the export's threads read it.
void show_lines(bool shown);

}  // namespace driver_output

#endif  // PCAPSTATS_DRIVER_OUTPUT_H
