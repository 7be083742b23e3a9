// Where each record of a capture came from: the labels file of a statistics run (--labels).
// Either the record file a merge writes beside its capture (runs of consecutive records of
// one origin: exact), or a rules file (addresses, ports, protocol and a time window: how
// public datasets were labelled). Both are CSV with a header line.
#ifndef PCAPSTATS_RECORD_LABELS_H
#define PCAPSTATS_RECORD_LABELS_H

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "decode/packet_view.h"
#include "read/capture_moment.h"

// A labels file that cannot be read or does not parse; what() names the file, and the line
// and field where it does not parse.
class labels_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class record_labels {
  public:
    enum class file_kind { records, rules };
    using label_id = std::uint16_t;

    static constexpr const char* kRecordsHeader = "firstRecord,lastRecord,label";
    static constexpr const char* kRulesHeader = "label,src,dst,srcPort,dstPort,protocol,from,to";
    // The labels a merge gives the base capture's records and, unless told otherwise, the
    // attack's; the label of a record neither the file's ranges nor its rules cover.
    static constexpr const char* kBackground = "background";
    static constexpr const char* kAttack = "attack";
    static constexpr const char* kUnlabelled = "unlabelled";
    // Label ids: 0 is kUnlabelled, the others in the order the file names them.
    static constexpr label_id kUnlabelledId = 0;
    static constexpr std::size_t kMaxLabels = 65535;

    // Why `name` cannot be a label (it must be written into CSV as it is, and name one
    // origin): empty when it can.
    static std::string label_problem(const std::string& name);

    // Reads the file at `path`, which `name` names in messages; throws labels_error.
    static record_labels read(const std::string& path);
    // The same from the file's text.
    static record_labels parse(const std::string& text, const std::string& name);

    file_kind kind() const { return kind_; }
    const std::string& sha256() const { return sha256_; }
    // Every label, by id.
    const std::vector<std::string>& names() const { return names_; }
    // Of a record file: the last record it names (0 when it names none).
    std::uint64_t last_record() const { return ranges_.empty() ? 0 : ranges_.back().last; }

    // Sets the times of the rules from the capture's first record and latest timestamp
    // (microseconds since the epoch), and starts again at record 1: before a pass.
    void resolve(std::int64_t first, std::int64_t latest);

    // The label of record `number` (from 1, in file order, as the timestamp lookup numbers
    // them), whose view is `view`. Records are asked in order, each once.
    label_id label(std::uint64_t number, const packet_view& view) {
        if (kind_ == file_kind::rules) return rule_label(view);
        // Asked once a record: the range of the record before, or the next one.
        while (next_range_ < ranges_.size() && ranges_[next_range_].last < number) ++next_range_;
        return next_range_ < ranges_.size() && ranges_[next_range_].first <= number
                   ? ranges_[next_range_].label
                   : kUnlabelledId;
    }

  private:
    struct range {
        std::uint64_t first, last;
        label_id label;
    };
    struct prefix {
        bool v6 = false;
        int length = 0;
        std::array<std::uint8_t, 16> bytes{};
        bool holds(const packet_view& view, const std::array<std::uint8_t, 16>& address) const;
    };
    struct port_range {
        std::uint16_t low = 0, high = 65535;
    };
    struct rule {
        label_id label = 0;
        std::optional<prefix> src, dst;
        std::optional<port_range> sport, dport;
        std::optional<std::uint8_t> protocol;
        std::optional<capture_moment> from_written, to_written;
        std::int64_t from = INT64_MIN, to = INT64_MAX;
        bool matches(const packet_view& view) const;
    };

    label_id id_of(const std::string& name);
    label_id rule_label(const packet_view& view) const;
    // A line of a record file whose label was met before, read in place; false, having read
    // nothing, when it is not such a line or does not parse.
    bool record_line(std::string_view line);
    // One line after the header, its fields `f`, line number `line` of the file `name`.
    void parse_record(const std::vector<std::string>& f, std::size_t line, const std::string& name);
    void parse_rule(const std::vector<std::string>& f, std::size_t line, const std::string& name);

    file_kind kind_ = file_kind::records;
    std::string sha256_;
    std::vector<std::string> names_{kUnlabelled};
    std::vector<range> ranges_;
    std::size_t next_range_ = 0;
    std::vector<rule> rules_;
};

#endif  // PCAPSTATS_RECORD_LABELS_H
