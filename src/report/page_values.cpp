/*
 * Turns database values into JSON and shortens long texts on the way. value_writer hands each
 * column of a row to the JSON writer by its SQLite type; texts and blobs pass through the cut, and
 * each shortened one is noted in the shared cut_texts.
 */
#include "report/page_values.h"

#include <functional>

namespace report {

std::string cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    // Steps back while the first byte left out continues a character. With a limit of 256 and a
    // three-byte character at 255 to 257, 255 bytes are kept; the mark is added on top.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

void cut_texts::note(std::string_view text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.insert(std::hash<std::string_view>()(text));
}

std::int64_t cut_texts::count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::int64_t>(seen_.size());
}

void value_writer::text(json::writer& out, std::string_view value) {
    if (value.size() <= kMaxText) {
        out.string(value);
        return;
    }
    out.string(cut_text(value));
    // The whole text is noted, so two that share their first 256 bytes still count as two.
    cut_.note(value);
}

void value_writer::row(json::writer& out, SQLite::Statement& q) {
    out.begin_object();
    for (int c = 0; c < q.getColumnCount(); ++c) {
        out.key(q.getColumnName(c));
        put(out, q.getColumn(c));
    }
    out.end_object();
}

void value_writer::put(json::writer& out, const SQLite::Column& column) {
    if (column.isNull()) {
        out.null();
    } else if (column.isInteger()) {
        out.integer(column.getInt64());
    } else if (column.isFloat()) {
        out.number(column.getDouble());
    } else {
        // Taken by length, so a zero byte inside does not end the text.
        text(out, std::string_view(static_cast<const char*>(column.getBlob()),
                                   static_cast<std::size_t>(column.getBytes())));
    }
}

}  // namespace report
