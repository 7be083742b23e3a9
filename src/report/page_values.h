// What a page carries of a database, and its caps: a crafted database may hold any number
// of rows and texts of any length, and a page shows each text several times.
#ifndef PCAPSTATS_PAGE_VALUES_H
#define PCAPSTATS_PAGE_VALUES_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "report/json_writer.h"

namespace report {

// Rows of a top list.
inline constexpr int kTopN = 20;
// Rows of interval_statistics, and points of a time series.
inline constexpr int kMaxIntervals = 1000;
inline constexpr int kMaxBins = 1000;
// Bytes of one outside text (an address, a MAC, a value, a path, a warning line).
inline constexpr std::size_t kMaxText = 256;
// Lines of one capture's warnings on the index of a batch.
inline constexpr std::size_t kMaxWarningLines = 20;
// Captures listed on the index of a batch.
inline constexpr std::size_t kMaxIndexRows = 10000;

// `text` cut to `limit` bytes, not within a UTF-8 sequence, marked with "…" when cut.
std::string cut_text(std::string_view text, std::size_t limit = kMaxText);

// The texts cut short on a page, counted once however often they appear; safe to share
// between the threads that read the databases.
class cut_texts {
  public:
    void note(std::string_view text);
    std::int64_t count();

  private:
    std::mutex mutex_;
    std::unordered_set<std::size_t> seen_;
};

// Writes database values as JSON, the outside texts cut to kMaxText.
class value_writer {
  public:
    explicit value_writer(cut_texts& cut) : cut_(cut) {}

    void text(json::writer& out, std::string_view value);
    // NULL as null, numbers as numbers, texts and blobs as (cut) strings.
    void put(json::writer& out, const SQLite::Column& column);
    // The row `q` stands on as an object of its values under their column names.
    void row(json::writer& out, SQLite::Statement& q);

  private:
    cut_texts& cut_;
};

}  // namespace report

#endif  // PCAPSTATS_PAGE_VALUES_H
