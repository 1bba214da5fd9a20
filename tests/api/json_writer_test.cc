/*
 * Runs one table of texts through appendJsonString and JsonWriter, compares the exact bytes, and
 * feeds the results to readJsonObject to check the round trip. Four tests share the table: exact
 * output, placement within long texts, reading back, and repair as the character itself. The
 * remaining tests drive JsonWriter directly for commas, nesting, integers and timestamps. Output
 * is appended to a string the test holds, so each check looks at that string after the calls.
 */
#include "api/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/json_reader.h"
#include "base/local_time.h"

namespace corvane::api {
namespace {

using namespace std::string_view_literals;

// U+FFFD in UTF-8: three bytes, where its JSON escape takes six.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// The views point into string literals, which outlive the table. The sv suffix keeps the true
// length, so "a\0b"sv has three bytes, where a plain pointer would end at the NUL.
struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view json;      // the whole JSON string, quotes included
  // An empty value can't ask for an empty result in its own right; it does so only where `text` is
  // empty too.
  std::string_view readBack;  // what the reader makes of `json`; empty: `text` itself
};

// Every escaping rule, with the repair of invalid UTF-8 one U+FFFD per byte.
const std::vector<EscapeCase>& escapeCases() {
  // A hex escape takes in every hex digit that follows, so "\x80" "b" is split to keep the b a
  // letter. Expected texts holding raw bytes use ordinary literals, since a raw literal would keep
  // \xC3 as four characters.
  static const std::vector<EscapeCase> cases = {
      {"empty", ""sv, R"("")"sv, ""sv},
      {"plain", "hello, world ~"sv, R"("hello, world ~")"sv, ""sv},
      {"quote", "a\"b"sv, R"("a\"b")"sv, ""sv},
      {"backslash", "a\\b"sv, R"("a\\b")"sv, ""sv},
      {"short escapes", "\b\f\n\r\t"sv, R"("\b\f\n\r\t")"sv, ""sv},
      {"nul", "a\0b"sv, R"("a\u0000b")"sv, ""sv},
      {"other controls", "\x01\x0b\x0e\x1f"sv, R"("\u0001\u000b\u000e\u001f")"sv, ""sv},
      {"markup", "<b>&\n"sv, R"("\u003cb\u003e\u0026\n")"sv, ""sv},
      {"less-than alone", "a<b"sv, R"("a\u003cb")"sv, ""sv},
      {"greater-than alone", "a>b"sv, R"("a\u003eb")"sv, ""sv},
      {"ampersand alone", "a&b"sv, R"("a\u0026b")"sv, ""sv},
      {"one control alone", "a\x1f"sv, R"("a\u001f")"sv, ""sv},
      {"space and tilde are raw", " ~"sv, R"(" ~")"sv, ""sv},
      {"del is raw", "a\x7f"sv, "\"a\x7f\""sv, ""sv},
      {"slash is raw", "a/b"sv, R"("a/b")"sv, ""sv},
      {"two-byte", "caf\xC3\xA9"sv, "\"caf\xC3\xA9\""sv, ""sv},
      {"three-byte", "\xE2\x82\xAC 5"sv, "\"\xE2\x82\xAC 5\""sv, ""sv},
      {"four-byte", "\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv, ""sv},
      {"last code point", "\xF4\x8F\xBF\xBF"sv, "\"\xF4\x8F\xBF\xBF\""sv, ""sv},
      {"around surrogates", "\xED\x9F\xBF\xEE\x80\x80"sv, "\"\xED\x9F\xBF\xEE\x80\x80\""sv, ""sv},
      {"replacement char is raw", kFFFD, "\"\xEF\xBF\xBD\""sv, ""sv},
      {"line separator", "a\xE2\x80\xA8" "b"sv, R"("a\u2028b")"sv, ""sv},
      {"paragraph separator", "\xE2\x80\xA9"sv, R"("\u2029")"sv, ""sv},
      {"neighbours of separators", "\xE2\x80\xA7\xE2\x80\xAA"sv, "\"\xE2\x80\xA7\xE2\x80\xAA\""sv,
       ""sv},
      {"lone continuation", "a\x80" "b"sv, R"("a\ufffdb")"sv, "a\xEF\xBF\xBD" "b"sv},
      {"never valid bytes", "\xFF\xFE\xF5\xC0\xC1"sv, R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong two-byte", "\xC0\x80"sv, R"("\ufffd\ufffd")"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong three-byte", "\xE0\x9F\xBF"sv, R"("\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"encoded high surrogate", "\xED\xA0\x80"sv, R"("\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"encoded low surrogate", "\xED\xBF\xBF"sv, R"("\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"cut at the end", "\xF0\x9F\x98"sv, R"("\ufffd\ufffd\ufffd")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"cut before ASCII", "\xE2\x82" "a\xC3" "A"sv, R"("\ufffd\ufffda\ufffdA")"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBD" "a\xEF\xBF\xBD" "A"sv},
      {"cut before a new lead", "\xC3\xC3\xA9"sv, "\"\\ufffd\xC3\xA9\""sv,
       "\xEF\xBF\xBD\xC3\xA9"sv},
      {"mixed runs", "ab<\xC3\xA9\xFF\"\xE2\x80\xA8z"sv,
       "\"ab\\u003c\xC3\xA9\\ufffd\\\"\\u2028z\""sv,
       "ab<\xC3\xA9\xEF\xBF\xBD\"\xE2\x80\xA8z"sv},
  };
  return cases;
}

TEST(JsonWriterTest, EscapesEveryRuleExactly) {
  for (const EscapeCase& c : escapeCases()) {
    // Text already in the string must survive, as the function appends.
    std::string out = "kept";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "kept" + std::string(c.json)) << c.name;
  }
}

// Long texts are scanned in blocks of bytes: every rule must hold wherever its bytes fall, at the
// start, inside or across the end of a block, or in the rest after the last whole block.
TEST(JsonWriterTest, EscapesAlikeAtEveryPlaceInALongText) {
  for (const EscapeCase& c : escapeCases()) {
    // Drops the surrounding quotes. For the empty case the size is 2, so this is substr(1, 0), an
    // empty view.
    const std::string_view inner = c.json.substr(1, c.json.size() - 2);
    // These offsets put sequences across multiples of 16: after 15 bytes a two-byte character lies
    // at offsets 15 and 16, and after 13 a four-byte one lies at 13 to 16.
    for (std::size_t before : {0, 1, 13, 15, 16, 17, 31}) {
      for (std::size_t after : {0, 1, 15, 16, 40}) {
        // The filler must be ASCII that needs no escape. A sequence cut at the end then stays cut
        // when 'q' follows it, so the expected text is the same at every place.
        const std::string head(before, 'p');
        const std::string tail(after, 'q');
        std::string out;
        appendJsonString(out, head + std::string(c.text) + tail);
        EXPECT_EQ(out, "\"" + head + std::string(inner) + tail + "\"")
            << c.name << " after " << before << " plain bytes, before " << after;
      }
    }
  }
}

// What the writer writes, the reader reads back, repaired where the text was not valid UTF-8.
TEST(JsonWriterTest, ReaderReadsBackWhatWriterWrote) {
  for (const EscapeCase& c : escapeCases()) {
    std::string body;
    JsonWriter writer(body);
    writer.beginObject();
    writer.key("value");
    writer.string(c.text);
    writer.endObject();
    // A start value that no case expects, so a reader that reports success without storing
    // anything fails the comparison.
    std::string value = "unread";
    const JsonField fields[] = {{"value", &value}};
    const Status status = readJsonObject(body, fields);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ(value, c.readBack.empty() ? c.text : c.readBack) << c.name;
  }
}

// Repaired as the character U+FFFD, an invalid byte is written as the bytes the reader then holds:
// the escapes are otherwise the same, and writing what was read gives the same JSON again.
TEST(JsonWriterTest, RepairAsTheCharacterWritesWhatItReadsTheSame) {
  for (const EscapeCase& c : escapeCases()) {
    std::string expected(c.json);
    // Each pass swaps one six-character escape for three bytes without a backslash, so the loop
    // ends. The search is purely textual: a row whose text held a backslash followed by ufffd
    // would be changed wrongly, and the table has none.
    for (std::size_t at; (at = expected.find("\\ufffd")) != std::string::npos;) {
      expected.replace(at, 6, kFFFD);
    }
    std::string first;
    appendJsonString(first, c.text, Repair::kCharacter);
    EXPECT_EQ(first, expected) << c.name;

    std::string value = "unread";
    const JsonField fields[] = {{"value", &value}};
    // `first` already carries its quotes, so it is placed as the value unchanged.
    ASSERT_TRUE(readJsonObject("{\"value\":" + first + "}", fields).ok()) << c.name;
    std::string second;
    JsonWriter writer(second, Repair::kCharacter);
    // `value` is valid UTF-8 by now, so nothing is left to repair and the output must not change.
    writer.string(value);
    EXPECT_EQ(second, first) << c.name;
  }
}

TEST(JsonWriterTest, CommasAndNesting) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject();
  writer.key("content");
  writer.beginArray();
  // The second object needs a comma before it, but its first key must not get one.
  for (std::string_view id : {"a", "b"}) {
    writer.beginObject();
    writer.key("id");
    writer.string(id);
    writer.key("n");
    writer.integer(id == "a" ? -5 : 0);
    writer.endObject();
  }
  writer.endArray();
  // Back in the outer object, the writer must still know that a member came before, although the
  // inner containers began afresh.
  writer.key("empty");
  writer.beginArray();
  writer.endArray();
  writer.key("none");
  writer.beginObject();
  writer.endObject();
  writer.key("nested");
  writer.beginArray();
  writer.beginArray();
  writer.endArray();
  // An empty array still counts as an element, so this one follows a comma.
  writer.beginArray();
  writer.endArray();
  writer.endArray();
  writer.endObject();
  EXPECT_EQ(out,
            R"({"content":[{"id":"a","n":-5},{"id":"b","n":0}],"empty":[],"none":{},)"
            R"("nested":[[],[]]})");
}

TEST(JsonWriterTest, IntegersInDecimal) {
  std::string out;
  JsonWriter writer(out);
  writer.beginArray();
  // The minimum's magnitude is one more than the maximum, so it can't be negated within 64 bits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t v : {kMin, std::int64_t{-1}, std::int64_t{0}, std::int64_t{7}, kMax}) {
    writer.integer(v);
  }
  writer.endArray();
  EXPECT_EQ(out, "[-9223372036854775808,-1,0,7,9223372036854775807]");
}

// The zone's own rules are covered by the local-time tests; here only quoting and commas count.
TEST(JsonWriterTest, TimeIsAQuotedLocalTimestamp) {
  // Repeats too: the writer keeps the text of the last instant it wrote.
  const std::vector<std::int64_t> instants = {0, 0, 1234567890, 1234567890, 0, 1234567891};
  // The expected text comes from appendRfc3339Local in the same process, so the test holds
  // whatever the host's zone.
  std::string expected = "[";
  std::string out;
  JsonWriter writer(out);
  writer.beginArray();
  for (std::int64_t seconds : instants) {
    std::string text;
    ASSERT_TRUE(appendRfc3339Local(text, seconds));
    // Anything beyond the opening bracket means an element is already there, so a comma goes
    // first.
    expected += (expected.size() > 1 ? ",\"" : "\"") + text + "\"";
    ASSERT_TRUE(writer.time(seconds));
  }
  writer.endArray();
  EXPECT_EQ(out, expected + "]");
}

TEST(JsonWriterTest, UnwritableTimeWritesNothing) {
  // Year 10000 in every zone whose offset is under a day.
  constexpr std::int64_t kYear10000 = 253402300800 + 86400;
  for (std::int64_t seconds : {kYear10000, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()}) {
    std::string out;
    JsonWriter writer(out);
    writer.beginArray();
    // With an element written, the next one would need a comma. A refused time must leave not even
    // that: "[1", not "[1,".
    writer.integer(1);
    EXPECT_FALSE(writer.time(seconds)) << seconds;
    EXPECT_EQ(out, "[1") << seconds;
  }
}

}  // namespace
}  // namespace corvane::api
