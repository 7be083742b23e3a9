// Text from outside (file names, addresses) in the lines pcapstats prints: control
// characters are written escaped, so that a name cannot move the cursor, recolour or retitle
// the terminal, or split a line.
#ifndef PCAPSTATS_TERMINAL_TEXT_H
#define PCAPSTATS_TERMINAL_TEXT_H

#include <string>
#include <string_view>

namespace terminal_text {

// `text` with tab and newline as \t and \n, the other control characters (C0, DEL, and C1
// whether written as UTF-8 or as single bytes) as \xHH, and, when `backslashes`, a backslash
// as \\ so that the escapes can be undone. Other bytes, UTF-8 or not, stay as they are.
std::string escaped(std::string_view text, bool backslashes = false);

}  // namespace terminal_text

#endif  // PCAPSTATS_TERMINAL_TEXT_H
