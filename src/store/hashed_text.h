// Text ids: an address text with its hash, and the ids, unique in the process, that name
// one text for good and let a store find its address id without a look-up of the text.
#ifndef PCAPSTATS_HASHED_TEXT_H
#define PCAPSTATS_HASHED_TEXT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A text and its std::hash, worked out once and reused by every table the text is part of
// the key of. The text must outlive the call it is passed to. A nonzero `id` is a text id:
// it promises that the text stays the same for as long as the id is used and that no other
// text ever gets the id (new_text_id gives such ids); the store then finds the text's
// address id in its record_memo instead of looking the text up.
struct hashed_text {
    const std::string* text;
    std::size_t hash;
    std::uint64_t id = 0;
};

// An id never given before in this process.
inline std::uint64_t new_text_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

inline hashed_text hashed(const std::string& text) {
    return {&text, std::hash<std::string>()(text)};
}

#endif  // PCAPSTATS_HASHED_TEXT_H
