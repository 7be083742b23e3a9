// Names printed on a terminal: control characters escaped, everything else as it is.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(TerminalText, EscapesControlCharactersAndKeepsTheRest) {
    const struct {
        std::string text, line, field;  // as a message shows it, and as a result field does
    } cases[] = {
        {"dbs/office.sqlite3", "dbs/office.sqlite3", "dbs/office.sqlite3"},
        {"a\tb\nc", "a\\tb\\nc", "a\\tb\\nc"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        // A title change, a colour, a bell, a carriage return, DEL and NUL.
        {"\x1b]0;owned\x07x", "\\x1B]0;owned\\x07x", "\\x1B]0;owned\\x07x"},
        {"\x1b[31mred\rx\x7f", "\\x1B[31mred\\x0Dx\\x7F", "\\x1B[31mred\\x0Dx\\x7F"},
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        // C1: CSI as UTF-8 and as the single byte of an 8-bit terminal.
        {"\xc2\x9b"
         "31m",
         "\\xC2\\x9B31m", "\\xC2\\x9B31m"},
        {"\x9b"
         "31m",
         "\\x9B31m", "\\x9B31m"},
        // UTF-8 and Latin-1 letters stay; U+00A0 and later are no controls.
        {"é ünïcode \xe2\x82\xac \xf0\x9f\x93\xa6", "é ünïcode \xe2\x82\xac \xf0\x9f\x93\xa6",
         "é ünïcode \xe2\x82\xac \xf0\x9f\x93\xa6"},
        {"caf\xe9", "caf\xe9", "caf\xe9"},
        {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_text::escaped(c.text), c.line) << c.text;
        EXPECT_EQ(terminal_text::escaped(c.text, true), c.field) << c.text;
        // Escaping what is escaped already changes nothing in a message.
        EXPECT_EQ(terminal_text::escaped(c.line), c.line) << c.text;
    }
}
