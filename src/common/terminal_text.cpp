#include "common/terminal_text.h"

namespace terminal_text {

namespace {

void hex(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

// The length of the UTF-8 sequence at `at` when it is one (2 to 4 bytes); 0 otherwise.
std::size_t sequence_at(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t size = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (size == 0 || c > 0xF4 || at + size > text.size()) return 0;
    for (std::size_t k = 1; k < size; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    }
    return size;
}

}  // namespace

std::string escaped(std::string_view text, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' && backslashes) {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            hex(out, c);  // a control character, or a byte that 8-bit terminals take for one
        } else if (const std::size_t size = sequence_at(text, at); size > 0) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const auto next = static_cast<unsigned char>(text[at + 1]);
            if (c == 0xC2 && next <= 0x9F) {
                hex(out, c);
                hex(out, next);
            } else {
                out.append(text.substr(at, size));
            }
            at += size;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out;
}

}  // namespace terminal_text
