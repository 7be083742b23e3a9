/*
 * Builds JSON text in one string, a call at a time. Each value and key passes through
 * `before_value`, which settles the comma from a stack with one flag for each open object or
 * array. Nesting is not checked: the caller must match begins with ends and follow each key with
 * one value.
 */
#include "report/json_writer.h"

#include <charconv>
#include <cmath>

namespace json {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    static const char kHex[] = "0123456789abcdef";
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += kHex[(code >> shift) & 0xF];
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Besides what JSON requires, <, > and & are escaped, so the text can stand inside an
            // HTML script element without closing it.
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
                escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else becomes U+FFFD.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // The masks keep the payload bits of the lead byte; length 0 marks a byte that cannot
        // start a sequence. For E2 82 AC the code grows from 0x02 to 0x82 to 0x20AC.
        unsigned code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        bool valid = length != 0 && c <= 0xF4 && i + length <= text.size();
        for (std::size_t j = 1; valid && j < length; ++j) {
            const auto next = static_cast<unsigned char>(text[i + j]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, surrogates and codes above U+10FFFF, whose bytes look well
        // formed one by one.
        valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (!valid) {
            escape(0xFFFD);
            // Only one byte is skipped, so the next may start a sequence of its own; a cut-off E2
            // 82 at the end gives two U+FFFD.
            ++i;
        } else if (code == 0x2028 || code == 0x2029) {
            // Line terminators in older JavaScript string literals.
            escape(code);
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

// A value right after its key takes no comma. Otherwise the innermost open object or array gets
// one before each member but its first; at the top level nothing is written.
void writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_members_.empty()) {
        if (has_members_.back()) {
            out_ += ',';
        }
        has_members_.back() = true;
    }
}

writer& writer::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after `before_value`, which must still see the flag of the enclosing level.
    has_members_.push_back(false);
    return *this;
}

writer& writer::end_object() {
    out_ += '}';
    has_members_.pop_back();
    return *this;
}

writer& writer::begin_array() {
    before_value();
    out_ += '[';
    has_members_.push_back(false);
    return *this;
}

writer& writer::end_array() {
    out_ += ']';
    has_members_.pop_back();
    return *this;
}

writer& writer::key(std::string_view name) {
    before_value();
    out_ += quoted(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

writer& writer::string(std::string_view text) {
    before_value();
    out_ += quoted(text);
    return *this;
}

writer& writer::number(double value) {
    before_value();
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    // The shortest text that reads back as the same double.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, ec == std::errc() ? end : buffer);
    return *this;
}

writer& writer::integer(std::int64_t value) {
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, ec == std::errc() ? end : buffer);
    return *this;
}

writer& writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

writer& writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// `json` must be one complete JSON value, as it goes in unescaped and unchecked.
writer& writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace json
