/*
 * Holds one process-wide flag, on by default, without any locking.
 */
#include "driver_output.h"

namespace {
bool lines_on = true;
}  // namespace

bool driver_output::lines_shown() {
    return lines_on;
}

void driver_output::show_lines(bool shown) {
    lines_on = shown;
}
