// Which records of a capture a run reads: those a libpcap filter expression matches and
// whose timestamp lies in [from, to). A record left out is as if absent from the capture.
#ifndef PCAPSTATS_RECORD_SELECTION_H
#define PCAPSTATS_RECORD_SELECTION_H

#include <pcap/pcap.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// A filter expression that does not compile, or a time that cannot be read; what() is the
// one line a run prints.
class selection_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Microseconds since the epoch of `text`: ISO 8601 with a zone ("2023-11-14T22:15:00Z",
// "2023-11-14T23:15:00.5+01:00"; a space may stand for the T) or seconds since the epoch
// with a fraction ("1700000100.25"). A fraction finer than a microsecond rounds up, so
// that a bound keeps the same records of a microsecond capture as the exact time would.
// Throws std::invalid_argument saying what is wrong.
std::int64_t parse_time(const std::string& text);

class record_selection {
  public:
    // Keeps every record.
    record_selection() = default;
    // An empty filter matches every record; a bound not given leaves that side open.
    record_selection(std::string filter, std::optional<std::int64_t> from,
                     std::optional<std::int64_t> to);
    ~record_selection();
    record_selection(const record_selection&) = delete;
    record_selection& operator=(const record_selection&) = delete;

    bool keeps_everything() const { return filter_.empty() && !from_ && !to_; }
    const std::string& filter() const { return filter_; }
    const std::optional<std::int64_t>& from() const { return from_; }
    const std::optional<std::int64_t>& to() const { return to_; }

    // Compiles the filter for records of link type `dlt` (a DLT value); throws
    // selection_error naming the expression and libpcap's reason when it does not compile.
    void require_compiles_for(int dlt) const;

    enum class verdict { kept, out_of_range, filtered_out };
    // The range is asked first. A record of a link type the filter does not compile for
    // matches nothing.
    verdict judge(std::int64_t timestamp, int dlt, const pcap_pkthdr& header,
                  const std::uint8_t* data) const {
        if ((from_ && timestamp < *from_) || (to_ && timestamp >= *to_)) {
            return verdict::out_of_range;
        }
        if (filter_.empty()) {
            return verdict::kept;
        }
        const program& p = program_for(dlt);
        return p.compiled && pcap_offline_filter(&p.code, &header, data) != 0
                   ? verdict::kept
                   : verdict::filtered_out;
    }

    // The link types met that the filter does not compile for, with libpcap's reason.
    std::map<int, std::string> uncompiled() const;

  private:
    struct program {
        bpf_program code{};
        bool compiled = false;
        std::string error;
    };
    const program& program_for(int dlt) const {
        if (dlt != last_dlt_ || last_ == nullptr) {
            last_ = &compile(dlt);
            last_dlt_ = dlt;
        }
        return *last_;
    }
    const program& compile(int dlt) const;

    std::string filter_;
    std::optional<std::int64_t> from_, to_;
    // Compiled once per link type, as records of each are met.
    mutable std::map<int, std::unique_ptr<program>> programs_;
    mutable int last_dlt_ = -1;
    mutable const program* last_ = nullptr;
};

#endif  // PCAPSTATS_RECORD_SELECTION_H
