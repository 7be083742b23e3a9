// SQLite's settings for the whole process, made once before anything starts SQLite.
#ifndef PCAPSTATS_SQLITE_SETUP_H
#define PCAPSTATS_SQLITE_SETUP_H

// Switches SQLite's memory statistics off and starts SQLite. Those statistics count every
// allocation under one lock of the whole process, on which the export's threads, each
// building a table on a connection of its own, would queue; SQLite takes the setting only
// before it starts, which any connection does. So main calls this first, and the export's and
// the readers' ways to open a connection call it too (for programs other than main: the tests,
// the benchmark's tools); after the first call it does nothing. Returns whether the setting
// took effect, false when something had started SQLite before the first call.
bool configure_sqlite();

#endif  // PCAPSTATS_SQLITE_SETUP_H
