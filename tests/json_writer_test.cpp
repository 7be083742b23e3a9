// The page's JSON: texts that cannot leave a script element, and members separated as
// they are written.
#include "report/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

// The name becomes the test's suffix through the generator at the end of the suite, so it must be
// unique and hold only letters, digits and underscores. The expected text is the whole output,
// surrounding quotes included.
struct JsonCase {
    std::string name;
    std::string input;
    std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JsonCase.
void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonString : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, IsValidJsonThatCannotLeaveAScriptElement) {
    EXPECT_EQ(json::quoted(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonString,
    testing::Values(
        JsonCase{"plain", "10.0.0.1", "\"10.0.0.1\""},
        JsonCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        JsonCase{"end_of_script", "</script><script>x()</script>",
                 "\"\\u003c/script\\u003e\\u003cscript\\u003ex()\\u003c/script\\u003e\""},
        JsonCase{"comment_opener_and_ampersand", "<!-- &amp;", "\"\\u003c!-- \\u0026amp;\""},
        JsonCase{"control_characters", std::string("a\nb\x01\x7f", 5),
                 "\"a\\u000ab\\u0001\\u007f\""},
        JsonCase{"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        JsonCase{"line_separators",
                 "a\xE2\x80\xA8"
                 "b\xE2\x80\xA9",
                 "\"a\\u2028b\\u2029\""},
        JsonCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                 "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        JsonCase{"stray_byte",
                 "a\xFF"
                 "b",
                 "\"a\\ufffdb\""},
        JsonCase{"cut_sequence_at_end", "a\xE2\x82", "\"a\\ufffd\\ufffd\""},
        JsonCase{"cut_sequence_in_the_middle",
                 "\xE2\x82"
                 "a",
                 "\"\\ufffd\\ufffda\""},
        JsonCase{"overlong_slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        JsonCase{"overlong_three_bytes", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"beyond_unicode", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return info.param.name; });

struct WriterCase {
    std::string name;
    // Called once on a fresh writer. It has to close what it opens, as text() is compared as it
    // stands.
    std::function<void(json::writer&)> write;
    std::string expected;
};
void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonWriter : public testing::TestWithParam<WriterCase> {};

TEST_P(JsonWriter, SeparatesAndEscapesWhatItIsGiven) {
    json::writer w;
    GetParam().write(w);
    EXPECT_EQ(w.text(), GetParam().expected);
}

// JSON has no literal for NaN or the infinities; the numbers case expects null for each.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonWriter,
    testing::Values(
        WriterCase{"nested",
                   [](json::writer& w) {
                       // A comma belongs before each member but the first, and none between a key
                       // and its value: the object after 2 gets one, the null after "b" does not.
                       w.begin_object().key("a").begin_array().integer(1).integer(2);
                       w.begin_object().key("b").null().end_object().end_array();
                       w.key("c").string("x").key("d").boolean(false).end_object();
                   },
                   R"({"a":[1,2,{"b":null}],"c":"x","d":false})"},
        WriterCase{"empty_containers",
                   [](json::writer& w) {
                       // The array closed here is empty, yet "b" needs its comma: closing a
                       // container has to count as a member of the one around it.
                       w.begin_object().key("a").begin_array().end_array();
                       w.key("b").begin_object().end_object().end_object();
                   },
                   R"({"a":[],"b":{}})"},
        WriterCase{"arrays_of_arrays",
                   [](json::writer& w) {
                       w.begin_array().begin_array().integer(1).end_array();
                       w.begin_array().end_array().begin_array().null().null().end_array();
                       w.end_array();
                   },
                   "[[1],[],[null,null]]"},
        WriterCase{
            "keys_are_escaped_too",
            [](json::writer& w) { w.begin_object().key("</script>\"").integer(0).end_object(); },
            R"({"\u003c/script\u003e\"":0})"},
        WriterCase{"numbers",
                   [](json::writer& w) {
                       w.begin_array().number(0.1).number(-2.5e300).number(3).number(kNaN);
                       w.number(kInf).number(-kInf).end_array();
                   },
                   "[0.1,-2.5e+300,3,null,null,null]"},
        WriterCase{"integers_at_the_ends",
                   [](json::writer& w) {
                       // Both ends lie beyond 2^53, so a detour through double would change their
                       // last digits.
                       w.begin_array().integer(std::numeric_limits<std::int64_t>::min());
                       w.integer(std::numeric_limits<std::int64_t>::max()).end_array();
                   },
                   "[-9223372036854775808,9223372036854775807]"},
        WriterCase{"parts_written_elsewhere",
                   [](json::writer& w) {
                       json::writer part;
                       part.begin_object().key("x").integer(1).end_object();
                       // A raw part takes the place of a value: the second one in the array is set
                       // off by a comma, the one behind "one" is not.
                       w.begin_object().key("parts").begin_array().raw(part.text());
                       w.raw(part.text()).end_array().key("one").raw(part.text()).end_object();
                   },
                   R"({"parts":[{"x":1},{"x":1}],"one":{"x":1}})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
