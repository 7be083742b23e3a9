/*
 * Reads a labels file, either ranges of record numbers or matching rules, and finds the label that
 * the rules give a packet. The header line decides the kind, and each later line adds a range or a
 * rule; whatever is malformed throws labels_error with the file's name and mostly the line and
 * field. Labels become ids in order of first appearance, shared through names_. Rules with written
 * times need resolve, once the capture's first and latest times are known, before rule_label is
 * asked.
 */
#include "store/record_labels.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

// The fields of one CSV line into `fields`, whose room is used again from line to line (RFC
// 4180: a field in double quotes may hold commas, and "" for a quote); false when a quote
// is not closed.
bool split_fields(std::string_view line, std::vector<std::string>& fields) {
    // Even an empty line gives one empty field, and "a," gives two, the last one empty.
    fields.resize(1);
    fields[0].clear();
    bool quoted = false, was_quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote must be tested before a closing one: "a""b" in quotes reads as a"b,
            // and the step over the second quote keeps it from closing the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == ',') {
            fields.emplace_back();
            fields.back().clear();
            was_quoted = false;
        } else if (c == '"' && fields.back().empty() && !was_quoted) {
            // A quote opens a field only as its first character; in ab"c it falls to the branch
            // below and stays as text.
            quoted = was_quoted = true;
        } else {
            fields.back() += c;
        }
    }
    return !quoted;
}

// Gives two lowercase digits a byte, high half first: 0xAF becomes "af", and the whole digest 64
// characters.
std::string hex_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw labels_error("cannot compute the SHA-256 of the labels file");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// "NAME: line N, field F: WHY".
[[noreturn]] void refuse(const std::string& name, std::size_t line, const std::string& field,
                         const std::string& why) {
    // An empty field name leaves that part out, for faults of a whole line.
    throw labels_error(name + ": line " + std::to_string(line) +
                       (field.empty() ? std::string() : ", field " + field) + ": " + why);
}

// Takes digits only: from_chars reads no sign or space for an unsigned type, reports an overflow
// as an error, and stops at the first other character, so "12a" fails on the end test. On false,
// `value` may still have been changed and is not to be used.
bool whole_number(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Returns why a name cannot be a label, or an empty string when it can. Both kinds of file go
// through it before a name gets an id.
std::string record_labels::label_problem(const std::string& name) {
    if (name.empty()) return "a label cannot be empty";
    // Counts bytes, so a name in UTF-8 with characters of several bytes reaches the limit sooner.
    if (name.size() > 200) return "a label is at most 200 characters long";
    for (const char c : name) {
        // The cast matters where char is signed: bytes from 0x80 on, as in UTF-8 text, would be
        // negative and pass for control characters.
        if (c == ',' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "'" + name + "': a label holds no comma, double quote or control character";
        }
    }
    // front and back need a name that is not empty, which the first test has made sure of.
    if (name.front() == ' ' || name.back() == ' ') {
        return "'" + name + "': a label does not begin or end with a space";
    }
    if (name == kUnlabelled) return "'unlabelled' is the label of what no label covers";
    return {};
}

record_labels record_labels::read(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw labels_error(path + ": cannot read the labels file (" + std::strerror(errno) + ")");
    }
    // Opening a directory for reading can succeed and fail only at the first read, so it is told
    // apart here with a clear message.
    if (S_ISDIR(st.st_mode)) {
        throw labels_error(path + ": cannot read the labels file (it is a directory)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw labels_error(path + ": cannot read the labels file (" + std::strerror(errno) + ")");
    }
    std::string text;
    if (S_ISREG(st.st_mode)) {
        // The size is known, so one read fills the text. Should the file have shrunk since the
        // stat, gcount cuts the text to the bytes that came.
        text.resize(static_cast<std::size_t>(st.st_size));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        // A pipe: as it comes.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Only badbit counts as a failure: reaching the end of the file sets the other bits as well.
    if (in.bad()) throw labels_error(path + ": cannot read the labels file");
    return parse(text, path);
}

record_labels record_labels::parse(const std::string& text, const std::string& name) {
    record_labels labels;
    // Taken over the bytes as they came, with any byte order mark, blank lines and line ends, so
    // it equals the digest of the file itself.
    labels.sha256_ = hex_sha256(text);
    std::vector<std::string> fields;
    bool header_read = false;
    std::size_t number = 0;
    std::size_t begin = 0;
    // A byte order mark as some editors write it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) begin = 3;
    // At most a range a line: room for them all at once.
    labels.ranges_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                           1);
    // Line by line, so that a record file of a large capture costs its ranges only.
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // The last line may lack its newline; begin then moves past the end of the text and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        // Blank lines are counted before they are skipped, so that messages give the line an
        // editor shows.
        ++number;
        // Lines ended by CR LF lose the CR, which would otherwise become part of the last field.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Most lines of a record file continue a label already met: read in place.
        if (header_read && labels.kind_ == file_kind::records && labels.record_line(line)) {
            continue;
        }
        if (!split_fields(line, fields)) refuse(name, number, "", "a quoted field is not closed");
        if (header_read) {
            if (labels.kind_ == file_kind::records) {
                labels.parse_record(fields, number, name);
            } else {
                labels.parse_rule(fields, number, name);
            }
            continue;
        }
        header_read = true;
        std::string header;
        // The fields are joined again after splitting, so a header with its names in quotes is
        // accepted too.
        for (std::size_t i = 0; i < fields.size(); ++i) header += (i > 0 ? "," : "") + fields[i];
        if (header == kRecordsHeader) {
            labels.kind_ = file_kind::records;
        } else if (header == kRulesHeader) {
            labels.kind_ = file_kind::rules;
        } else {
            refuse(name, number, "",
                   "the header is '" + header + "'; want " + kRecordsHeader +
                       " (a merge's record file) or " + kRulesHeader + " (rules)");
        }
    }
    if (!header_read) {
        refuse(name, 1, "",
               std::string("no header line: want ") + kRecordsHeader + " or " + kRulesHeader);
    }
    // A file of rules has no use for the room reserved for ranges; the swap frees it.
    if (labels.kind_ == file_kind::rules) std::vector<range>().swap(labels.ranges_);
    return labels;
}

// The id is the name's place in names_, so names are only ever appended. The search is linear, and
// the callers check the limit on labels before they add a name.
record_labels::label_id record_labels::id_of(const std::string& name) {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) return static_cast<label_id>(it - names_.begin());
    names_.push_back(name);
    return static_cast<label_id>(names_.size() - 1);
}

// The quick path for a plain line with a label already known: it reads within the line and makes
// no strings. It has to accept nothing that parse_record would refuse, and must add the same
// range.
bool record_labels::record_line(std::string_view line) {
    const std::size_t first_comma = line.find(',');
    const std::size_t second_comma = line.find(',', first_comma + 1);
    if (first_comma == std::string_view::npos || second_comma == std::string_view::npos) {
        return false;
    }
    const std::string_view label = line.substr(second_comma + 1);
    // The search leaves out the first entry of names_, so that one must exist beforehand. A label
    // in quotes does not match as written and goes to the full path, where the quotes are taken
    // off.
    const auto known = std::find(names_.begin() + 1, names_.end(), label);
    if (known == names_.end() || label.find_first_of(",\"") != std::string_view::npos) return false;
    range r{};
    const char* const begin = line.data();
    // Each number must end exactly at its comma; "5 ,9,a" stops at the space and is left to the
    // full path.
    const auto [first_end, first_error] = std::from_chars(begin, begin + first_comma, r.first);
    const auto [last_end, last_error] =
        std::from_chars(begin + first_comma + 1, begin + second_comma, r.last);
    if (first_error != std::errc() || first_end != begin + first_comma ||
        last_error != std::errc() || last_end != begin + second_comma || r.first == 0 ||
        r.last < r.first || (!ranges_.empty() && r.first <= ranges_.back().last)) {
        return false;  // the full reading says what is wrong
    }
    r.label = static_cast<label_id>(known - names_.begin());
    // Joins touching ranges: 1 to 5 and then 6 to 9 with one label become 1 to 9. Adding 1 to the
    // last record cannot overflow, since r.first was found to be above it.
    if (!ranges_.empty() && ranges_.back().label == r.label && ranges_.back().last + 1 == r.first) {
        ranges_.back().last = r.last;
    } else {
        ranges_.push_back(r);
    }
    return true;
}

// Reads the lines record_line declined: the first of each label, those with quotes, and the faulty
// ones, for which it names the field.
void record_labels::parse_record(const std::vector<std::string>& f, std::size_t line,
                                 const std::string& name) {
    static const char* const kFields[] = {"firstRecord", "lastRecord", "label"};
    if (f.size() != 3) {
        refuse(name, line, "",
               std::to_string(f.size()) + " fields; want 3 (" + kRecordsHeader + ")");
    }
    range r{};
    for (int k = 0; k < 2; ++k) {
        std::uint64_t& value = k == 0 ? r.first : r.last;
        if (!whole_number(f[static_cast<std::size_t>(k)], value) || value == 0) {
            refuse(name, line, kFields[k],
                   "'" + f[static_cast<std::size_t>(k)] + "' is not a record number (1 or more)");
        }
    }
    if (r.last < r.first) {
        refuse(name, line, kFields[1],
               std::to_string(r.last) + " is before firstRecord " + std::to_string(r.first));
    }
    if (!ranges_.empty() && r.first <= ranges_.back().last) {
        refuse(name, line, kFields[0],
               std::to_string(r.first) + " is not after the line before's lastRecord " +
                   std::to_string(ranges_.back().last));
    }
    if (const std::string problem = label_problem(f[2]); !problem.empty()) {
        refuse(name, line, kFields[2], problem);
    }
    // At the limit only a new name is refused; lines with known labels still pass. The size is
    // tested first, so the search is made only when the table is full.
    if (names_.size() > kMaxLabels &&
        std::find(names_.begin(), names_.end(), f[2]) == names_.end()) {
        refuse(name, line, kFields[2], "more than 65535 labels");
    }
    r.label = id_of(f[2]);
    // Runs of one label that touch are one run.
    if (!ranges_.empty() && ranges_.back().label == r.label && ranges_.back().last + 1 == r.first) {
        ranges_.back().last = r.last;
    } else {
        ranges_.push_back(r);
    }
}

// The fields are label, src, dst, srcPort, dstPort, protocol, from and to. An empty one sets no
// condition, so a rule with a label alone matches on everything else.
void record_labels::parse_rule(const std::vector<std::string>& f, std::size_t line,
                               const std::string& name) {
    if (f.size() != 8) {
        refuse(name, line, "", std::to_string(f.size()) + " fields; want 8 (" + kRulesHeader + ")");
    }
    rule r;
    if (const std::string problem = label_problem(f[0]); !problem.empty()) {
        refuse(name, line, "label", problem);
    }
    if (names_.size() > kMaxLabels &&
        std::find(names_.begin(), names_.end(), f[0]) == names_.end()) {
        refuse(name, line, "label", "more than 65535 labels");
    }
    r.label = id_of(f[0]);
    for (int k = 0; k < 2; ++k) {
        const std::string& text = f[1 + static_cast<std::size_t>(k)];
        const char* field = k == 0 ? "src" : "dst";
        if (text.empty()) continue;
        prefix p;
        const std::size_t slash = text.find('/');
        // Without a slash, substr takes the whole text.
        const std::string address = text.substr(0, slash);
        // IPv4 is tried first and fills the first four bytes; holds compares these with the start
        // of the packet's address.
        if (::inet_pton(AF_INET, address.c_str(), p.bytes.data()) == 1) {
            p.v6 = false;
        } else if (::inet_pton(AF_INET6, address.c_str(), p.bytes.data()) == 1) {
            p.v6 = true;
        } else {
            refuse(name, line, field, "'" + text + "' is not an address or a CIDR prefix");
        }
        const int bits = p.v6 ? 128 : 32;
        p.length = bits;
        if (slash != std::string::npos) {
            std::uint64_t length = 0;
            if (!whole_number(text.substr(slash + 1), length) ||
                length > static_cast<std::uint64_t>(bits)) {
                refuse(name, line, field,
                       "'" + text + "' has no prefix length of 0 to " + std::to_string(bits));
            }
            p.length = static_cast<int>(length);
        }
        (k == 0 ? r.src : r.dst) = p;
    }
    for (int k = 0; k < 2; ++k) {
        const std::string& text = f[3 + static_cast<std::size_t>(k)];
        const char* field = k == 0 ? "srcPort" : "dstPort";
        if (text.empty()) continue;
        const std::size_t dash = text.find('-');
        std::uint64_t low = 0, high = 0;
        // A single port is read as both ends: "80" gives 80 to 80, "1-1024" gives 1 to 1024. "80-"
        // and "-80" have an empty end and are refused.
        const bool read =
            whole_number(text.substr(0, dash), low) &&
            whole_number(dash == std::string::npos ? text.substr(0, dash) : text.substr(dash + 1),
                         high);
        if (!read || low > 65535 || high > 65535 || low > high) {
            refuse(name, line, field,
                   "'" + text + "' is not a port or a range of ports (80, 1-1024)");
        }
        (k == 0 ? r.sport : r.dport) =
            port_range{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
    }
    if (!f[5].empty()) {
        std::string text = f[5];
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::uint64_t number = 0;
        if (text == "tcp") {
            r.protocol = 6;
        } else if (text == "udp") {
            r.protocol = 17;
        } else if (text == "icmp") {
            r.protocol = 1;
        } else if (text == "icmpv6") {
            r.protocol = 58;
        } else if (whole_number(text, number) && number <= 255) {
            r.protocol = static_cast<std::uint8_t>(number);
        } else {
            refuse(name, line, "protocol",
                   "'" + f[5] + "' is not a protocol number (0 to 255) or tcp, udp, icmp, icmpv6");
        }
    }
    for (int k = 0; k < 2; ++k) {
        const std::string& text = f[6 + static_cast<std::size_t>(k)];
        if (text.empty()) continue;
        try {
            (k == 0 ? r.from_written : r.to_written) = capture_moment::parse(text);
        } catch (const std::invalid_argument& e) {
            refuse(name, line, k == 0 ? "from" : "to", e.what());
        }
    }
    // Two moments of one kind can be compared as written; for the others the order is known only
    // after resolve. Equal moments are accepted, as both ends belong to the interval.
    if (r.from_written && r.to_written && r.from_written->what == r.to_written->what &&
        r.from_written->what != capture_moment::kind::share &&
        r.to_written->micros < r.from_written->micros) {
        refuse(name, line, "to", "'" + f[7] + "' is before from '" + f[6] + "'");
    }
    // Kept in file order, which decides between rules that both match.
    rules_.push_back(r);
}

// Turns the written times into the bounds that matches compares, and sets the place in the ranges
// back to the start. It works from the written forms, which stay, so another call with other times
// is possible; a bound not written keeps its value.
void record_labels::resolve(std::int64_t first, std::int64_t latest) {
    next_range_ = 0;
    for (rule& r : rules_) {
        if (r.from_written) r.from = r.from_written->resolve(first, latest);
        if (r.to_written) r.to = r.to_written->resolve(first, latest);
    }
}

bool record_labels::prefix::holds(const packet_view& view,
                                  const std::array<std::uint8_t, 16>& address) const {
    if (view.network == packet_view::network_kind::none ||
        (view.network == packet_view::network_kind::ipv6) != v6) {
        return false;
    }
    const int whole = length / 8;
    const int rest = length % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, address.begin())) return false;
    // Whole bytes were all there was to compare. For a full IPv6 length of 128, going on would
    // read byte 16, past the end of the address.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
    return ((bytes[static_cast<std::size_t>(whole)] ^ address[static_cast<std::size_t>(whole)]) &
            mask) == 0;
}

// Each condition that is set must hold; the first that fails ends the test.
bool record_labels::rule::matches(const packet_view& view) const {
    const std::int64_t ts = view.timestamp.count();
    // Both ends are included, so equal bounds still match packets of that microsecond.
    if (ts < from || ts > to) return false;
    if (src && !src->holds(view, view.ip_src)) return false;
    if (dst && !dst->holds(view, view.ip_dst)) return false;
    if (protocol &&
        (view.network == packet_view::network_kind::none || view.ip_protocol != *protocol)) {
        return false;
    }
    // A port condition also limits the rule to TCP and UDP, even with no protocol given: an ICMP
    // packet fails any rule with a dstPort.
    if (sport || dport) {
        const packet_view::transport_kind t = view.flow_transport();
        if (view.network == packet_view::network_kind::none ||
            (t != packet_view::transport_kind::tcp && t != packet_view::transport_kind::udp)) {
            return false;
        }
        if (sport && (view.sport < sport->low || view.sport > sport->high)) return false;
        if (dport && (view.dport < dport->low || view.dport > dport->high)) return false;
    }
    return true;
}

// The first matching rule in file order wins, so a narrow rule has to stand above a broad one that
// covers it. The rules are tried one by one for each packet, and a packet that none matches gets
// kUnlabelledId.
record_labels::label_id record_labels::rule_label(const packet_view& view) const {
    for (const rule& r : rules_) {
        if (r.matches(view)) return r.label;
    }
    return kUnlabelledId;
}
