// A JSON writer for data that an HTML page carries inside a script element: members and
// elements are separated as they are added, and every text is escaped so that nothing it
// holds can end the element or start a comment.
#ifndef PCAPSTATS_JSON_WRITER_H
#define PCAPSTATS_JSON_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// `text` as a JSON string literal that is also safe inside an HTML script element: no
// "<", ">" or "&" appears, U+2028 and U+2029 are escaped, and bytes that are not UTF-8
// become U+FFFD.
std::string quoted(std::string_view text);

class writer {
  public:
    writer& begin_object();
    writer& end_object();
    writer& begin_array();
    writer& end_array();
    // The name of the next member of the object being written.
    writer& key(std::string_view name);

    writer& string(std::string_view text);
    // Not-a-number and infinities become null: JSON has no such numbers.
    writer& number(double value);
    writer& integer(std::int64_t value);
    writer& boolean(bool value);
    writer& null();
    // A value written by another writer, taken as it is.
    writer& raw(std::string_view json);

    // The text so far; complete once every object and array is ended.
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();

    std::string out_;
    std::vector<bool> has_members_;  // per open object or array
    bool after_key_ = false;
};

}  // namespace json

#endif  // PCAPSTATS_JSON_WRITER_H
