/*
 * Checks readJsonObject() with tables of bodies and what each leaves in a record. readRecord()
 * binds the fields of a preset Record, reads one body and renders all the fields as one text,
 * which expectReads() compares with the text record() builds from the expected values; a failed
 * read becomes "fail" whatever it had stored by then. Tests that need other fields, the exact
 * bytes or the error message call the reader directly.
 */
#include "api/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

using namespace std::string_view_literals;

// A record with both kinds of field, preset so that a field the body leaves alone shows.
struct Record {
  // The presets are values that a case can tell from a real read: "-" differs from an empty text,
  // 42 from a version 0.
  std::string id = "-";
  std::string siteId = "-";
  std::string value = "-";
  std::string rolledBackBy = "-";
  std::int64_t versionId = 42;
};

// The rendering of a whole record, so that one comparison shows every field.
std::string record(std::string_view id, std::string_view siteId, std::string_view value,
                   std::int64_t versionId = 42, std::string_view rolledBackBy = "-") {
  // Must render the fields the same way for both sides; the defaults equal the presets of Record,
  // so a case names only what its body changes.
  return "id=" + std::string(id) + " site_id=" + std::string(siteId) + " value=" +
         std::string(value) + " version_id=" + std::to_string(versionId) +
         " rolled_back_by=" + std::string(rolledBackBy);
}

// The record after reading `body`, or "fail" when the read fails.
std::string readRecord(std::string_view body) {
  Record r;
  // The type of the pointer makes a field text or integer, and the reader writes through it, so
  // the Record must outlive the call.
  const JsonField fields[] = {
      {"id", &r.id},
      {"site_id", &r.siteId},
      {"value", &r.value},
      {"version_id", &r.versionId},
      {"rolled_back_by", &r.rolledBackBy},
  };
  // Fields stored before the error are not looked at, so no case depends on what a failed read
  // leaves behind.
  if (!readJsonObject(body, fields).ok()) return "fail";
  return record(r.id, r.siteId, r.value, r.versionId, r.rolledBackBy);
}

struct ReadCase {
  std::string_view body;
  std::string expected;  // record(...) or "fail"
};

void expectReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    // The body is cut to 160 characters because the nesting cases reach 100000 levels and would
    // flood the output.
    EXPECT_EQ(readRecord(c.body), c.expected) << "body: " << c.body.substr(0, 160);
  }
}

const std::string kUntouched = record("-", "-", "-");
const std::string kFail = "fail";

// Reading stops after the first whole value, so text behind it is ignored, even a stray bracket. A
// null member leaves its field as it was, also when an earlier duplicate has set it: "a" then null
// stays "a". Otherwise the last duplicate wins, and "ID" counts as a duplicate of "id".
TEST(JsonReaderTest, ObjectsAndNull) {
  expectReads({
      {R"({"id":"a","site_id":"s","value":"v","version_id":7,"rolled_back_by":"r"})",
       record("a", "s", "v", 7, "r")},
      {" \t\r\n{ \"id\" : \"a\" ,\n\"value\":\"\" } ", record("a", "-", "")},
      {"{}", kUntouched},
      {"null", kUntouched},
      {" null ", kUntouched},
      {"null, and more", kUntouched},
      {R"({"id":"a"} xyz)", record("a", "-", "-")},
      {R"({"id":"a"}{)", record("a", "-", "-")},
      {R"({"id":"a"}])", record("a", "-", "-")},
      {R"({"value":null,"version_id":null,"id":"a"})", record("a", "-", "-")},
      {R"({"value":"a","value":null})", record("-", "-", "a")},
      {R"({"id":"a","id":"b"})", record("b", "-", "-")},
      {R"({"id":"a","ID":"b"})", record("b", "-", "-")},
      {R"({"version_id":1,"version_id":2})", record("-", "-", "-", 2)},
  });
}

// Only an object or null is accepted, and only the four JSON whitespace characters may come before
// it: a form feed or a no-break space fails like any other stray character.
TEST(JsonReaderTest, TopLevelValuesOtherThanObjectOrNullFail) {
  expectReads({
      {"", kFail},
      {" \t\r\n", kFail},
      {"[]", kFail},
      {R"([{"id":"a"}])", kFail},
      {R"("str")", kFail},
      {"5", kFail},
      {"-1", kFail},
      {"true", kFail},
      {"false", kFail},
      {"nul", kFail},
      {"nil", kFail},
      {"x", kFail},
      {"\xEF\xBB\xBF{}", kFail},  // a byte order mark is not JSON whitespace
      {"\f{}", kFail},
      {"\xC2\xA0{}", kFail},
  });
}

TEST(JsonReaderTest, KeysMatchExactlyThenIgnoringCase) {
  expectReads({
      {R"({"ID":"a","SITE_ID":"s","Value":"v","VERSION_ID":3})", record("a", "s", "v", 3)},
      {R"({"vAlUe":"v","Rolled_Back_By":"r"})", record("-", "-", "v", 42, "r")},
      {"{\"\xC5\xBFite_id\":\"s\"}", record("-", "s", "-")},                       // long s
      {"{\"rolled_bac\xE2\x84\xAA_by\":\"r\"}", record("-", "-", "-", 42, "r")},  // Kelvin
      {R"({"\u017fITE_ID":"s","rolled_bac\u212a_by":"r"})", record("-", "s", "-", 42, "r")},
      {R"({"v\u0061lue":"x"})", record("-", "-", "x")},
      {R"({"\u0069\u0064":"x"})", record("x", "-", "-")},
      {"{\"\xC4\xB0" "d\":\"x\"}", kUntouched},  // U+0130 has no simple folding to 'i'
      {"{\"\xEF\xBD\x89\xEF\xBD\x84\":\"x\"}", kUntouched},  // fullwidth letters are not ASCII
      {R"({"id ":"x","i":"x","idd":"x","":"x"})", kUntouched},
      {R"({"site-id":"x","siteid":"x"})", kUntouched},
  });
}

// "Name" stands first in the list, yet "name" goes to the second field because an exact match is
// preferred. "NAME" matches neither exactly and goes to the first that folds to it; the second
// field still holds "exact" from the read before.
TEST(JsonReaderTest, ExactKeyWinsOverCaseFold) {
  std::string upper = "-";
  std::string lower = "-";
  const JsonField fields[] = {{"Name", &upper}, {"name", &lower}};
  ASSERT_TRUE(readJsonObject(R"({"name":"exact"})", fields).ok());
  EXPECT_EQ(upper + " " + lower, "- exact");
  ASSERT_TRUE(readJsonObject(R"({"NAME":"folded"})", fields).ok());
  EXPECT_EQ(upper + " " + lower, "folded exact");
}

// A member without a field is still parsed in full, so bad syntax inside it fails the read. Bytes
// that are not UTF-8 are let through here. The last case has already read a good "id" when it
// meets the open array, and fails all the same.
TEST(JsonReaderTest, UnknownMembersAreCheckedAndSkipped) {
  expectReads({
      {R"({"extra":{"a":[1,2,{"b":null}],"c":true},"id":"a","more":[],"n":-1.5e+3,)"
       R"("f":false,"s":"\u00e9\"","o":{},"z":0,"e":1E-2,"g":[[],{}] })",
       record("a", "-", "-")},
      {"{\"x\xFF\":\"\xFF\",\"id\":\"a\"}", record("a", "-", "-")},
      {R"({"x":[1,]})", kFail},
      {R"({"x":{"a":1,}})", kFail},
      {R"({"x":{"a" 1}})", kFail},
      {R"({"x":{1:2}})", kFail},
      {R"({"x":[1 2]})", kFail},
      {R"({"x":[[1]})", kFail},
      {R"({"x":[1}})", kFail},
      {R"({"x":{"a":1]})", kFail},
      {R"({"x":01})", kFail},
      {R"({"x":-01})", kFail},
      {R"({"x":.5})", kFail},
      {R"({"x":1.})", kFail},
      {R"({"x":1.e3})", kFail},
      {R"({"x":1e})", kFail},
      {R"({"x":1e+})", kFail},
      {R"({"x":-})", kFail},
      {R"({"x":+1})", kFail},
      {R"({"x":tru})", kFail},
      {R"({"x":nulL})", kFail},
      {R"({"x":NaN})", kFail},
      {R"({"x":Infinity})", kFail},
      {R"({"x":'a'})", kFail},
      {R"({"x":"\x"})", kFail},
      {"{\"x\":\"a\x01\"}", kFail},
      {R"({"id":"a","x":[})", kFail},  // the whole first value must be well-formed
  });
}

// Bodies cut off at each stage, then wrong punctuation, unquoted or single-quoted keys and
// comments. Unlike text after the closing brace, all of this lies within the first value and must
// fail.
TEST(JsonReaderTest, MalformedObjectsFail) {
  expectReads({
      {"{", kFail},
      {R"({"id")", kFail},
      {R"({"id":)", kFail},
      {R"({"id":"a")", kFail},
      {R"({"id":"a",)", kFail},
      {R"({"id":"a)", kFail},
      {R"({"id":"a\)", kFail},
      {R"({"id":"\u00)", kFail},
      {R"({"id":"a",})", kFail},
      {R"({,"id":"a"})", kFail},
      {R"({"id":"a",,"value":"b"})", kFail},
      {R"({"id" "a"})", kFail},
      {R"({"id":"a" "value":"b"})", kFail},
      {R"({id:"a"})", kFail},
      {R"({'id':'a'})", kFail},
      {R"({/*c*/"id":"a"})", kFail},
      {R"({"id":"a"//c
})", kFail},
      {R"({"id":"a"])", kFail},
  });
}

TEST(JsonReaderTest, TextFields) {
  expectReads({
      {R"({"value":"\"\\\/\b\f\n\r\t"})", record("-", "-", "\"\\/\b\f\n\r\t")},
      {R"({"value":"caf\u00e9 \u20AC \u20ac"})",
       record("-", "-", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x82\xAC")},
      {R"({"value":"\ud83d\ude00"})", record("-", "-", "\xF0\x9F\x98\x80")},
      {R"({"value":"\uD83D\uDE00"})", record("-", "-", "\xF0\x9F\x98\x80")},
      {R"({"value":"\ud83d"})", record("-", "-", "\xEF\xBF\xBD")},
      {R"({"value":"\ude00"})", record("-", "-", "\xEF\xBF\xBD")},
      {R"({"value":"\ud83dx"})", record("-", "-", "\xEF\xBF\xBDx")},
      {R"({"value":"\ud83d\u0041"})", record("-", "-", "\xEF\xBF\xBD" "A")},
      {R"({"value":"\ud83d\ud83d\ude00"})", record("-", "-", "\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {R"({"value":"\ude00\ud83d"})", record("-", "-", "\xEF\xBF\xBD\xEF\xBF\xBD")},
      {R"({"value":"\ud83d\n"})", record("-", "-", "\xEF\xBF\xBD\n")},
      {R"({"value":"<b>&\u003c\u0026"})", record("-", "-", "<b>&<&")},
      {"{\"value\":\"a\x7f\xC3\xA9\"}", record("-", "-", "a\x7f\xC3\xA9")},
      {"{\"value\":\"a\xFF" "b\"}", record("-", "-", "a\xEF\xBF\xBD" "b")},
      {"{\"value\":\"\xED\xA0\x80\"}", record("-", "-", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"value\":\"\xE2\x82\"}", record("-", "-", "\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"value\":\"\xC0\xAF\"}", record("-", "-", "\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"value\":\"a\nb\"}", kFail},  // raw control characters are not allowed
      {"{\"value\":\"a\tb\"}", kFail},
      {"{\"value\":\"\x1f\"}", kFail},
      {R"({"value":"\u12"})", kFail},
      {R"({"value":"\u12G4"})", kFail},
      {R"({"value":"\U0041"})", kFail},
      {R"({"value":"\ud83d\uZZZZ"})", kFail},
      {R"({"value":"\'"})", kFail},
      {R"({"value":5})", kFail},
      {R"({"value":true})", kFail},
      {R"({"value":{}})", kFail},
      {R"({"value":[]})", kFail},
      {R"({"value":"a"x})", kFail},
  });
}

TEST(JsonReaderTest, NulInsideText) {
  Record r;
  const JsonField fields[] = {{"value", &r.value}};
  ASSERT_TRUE(readJsonObject(R"({"value":"a\u0000b"})", fields).ok());
  // The sv literal carries its length of 3; a plain literal would end at the zero byte and compare
  // as "a".
  EXPECT_EQ(r.value, "a\0b"sv);
}

// The number must be written as an integer: 5.0 and 1e3 fail although their values are whole, and
// -0 reads as 0 while -0.0 fails. Both ends of the 64-bit range are read and one step beyond each
// fails. The lowest value is spelled as a subtraction because its digits alone do not fit the
// type.
TEST(JsonReaderTest, IntegerFields) {
  expectReads({
      {R"({"version_id":0})", record("-", "-", "-", 0)},
      {R"({"version_id":-0})", record("-", "-", "-", 0)},
      {R"({"version_id":5})", record("-", "-", "-", 5)},
      {R"({"version_id":-17})", record("-", "-", "-", -17)},
      {R"({"version_id":9223372036854775807})", record("-", "-", "-", 9223372036854775807)},
      {R"({"version_id":-9223372036854775808})",
       record("-", "-", "-", -9223372036854775807 - 1)},
      {R"({"version_id":9223372036854775808})", kFail},
      {R"({"version_id":-9223372036854775809})", kFail},
      {R"({"version_id":100000000000000000000000})", kFail},
      {R"({"version_id":"5"})", kFail},
      {R"({"version_id":5.5})", kFail},
      {R"({"version_id":5.0})", kFail},
      {R"({"version_id":1e3})", kFail},
      {R"({"version_id":5e0})", kFail},
      {R"({"version_id":-0.0})", kFail},
      {R"({"version_id":05})", kFail},
      {R"({"version_id":+5})", kFail},
      {R"({"version_id":-})", kFail},
      {R"({"version_id":true})", kFail},
      {R"({"version_id":[5]})", kFail},
      {R"({"version_id":{}})", kFail},
      {R"({"version_id":"5)", kFail},
      {R"({"version_id":5)", kFail},
  });
}

// `depth` containers, each opened with `open` and closed with `close`, around `inner`.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  // The exact final size, so that the deep cases build in one allocation. nested(2, "[", "0", "]")
  // gives "[[0]]".
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text.append(open);
  text.append(inner);
  for (std::size_t i = 0; i < depth; ++i) text.append(close);
  return text;
}

// The body's own object is one level, so a member may nest kMaxJsonDepth - 1 levels.
TEST(JsonReaderTest, NestingIsBounded) {
  // Inside the body's object this reaches the bound exactly and must pass.
  const std::string deepest = nested(kMaxJsonDepth - 1, "[", "", "]");
  // One level more than the deepest that passes, with everything else equal, so only the depth can
  // be the reason to fail.
  const std::string tooDeep = nested(kMaxJsonDepth, "[", "", "]");
  const std::string deepestObjects = nested(kMaxJsonDepth - 1, R"({"a":)", "0", "}");
  const std::string tooDeepObjects = nested(kMaxJsonDepth, R"({"a":)", "0", "}");
  // Each repetition opens two levels, an array and an object, hence half the count; this checks
  // that both kinds add to one depth.
  const std::string mixed = nested(kMaxJsonDepth / 2 - 1, R"([{"a":)", R"("x")", "}]");
  const std::string huge = std::string(100000, '[');
  // Closed properly, unlike `huge`, so the depth is the only thing wrong with it.
  const std::string hugeObjects = nested(100000, R"({"a":)", "0", "}");
  // The "id" behind the nested member shows that the reader found the end of the skipped value and
  // went on with the next one.
  expectReads({
      {R"({"x":)" + deepest + R"(,"id":"after"})", record("after", "-", "-")},
      {R"({"x":)" + deepestObjects + R"(,"id":"after"})", record("after", "-", "-")},
      {R"({"x":)" + mixed + R"(,"id":"after"})", record("after", "-", "-")},
      {R"({"x":)" + tooDeep + R"(,"id":"after"})", kFail},
      {R"({"x":)" + tooDeepObjects + R"(,"id":"after"})", kFail},
      {R"({"x":)" + huge, kFail},
      {R"({"x":)" + hugeObjects + "}", kFail},
      {R"({"value":)" + huge, kFail},
  });
}

TEST(JsonReaderTest, LargeTextInOnePiece) {
  // 4 MiB with a '<' every 4096 bytes, 1024 in all, which must come through unchanged; the escape
  // after the last byte checks that a long plain run does not hide what follows it.
  std::string text(4 << 20, 'a');
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = '<';
  std::string body = R"({"value":")" + text + R"(\n"})";
  std::string value;
  const JsonField fields[] = {{"value", &value}};
  ASSERT_TRUE(readJsonObject(body, fields).ok());
  EXPECT_EQ(value, text + "\n");
}

// The messages are only logged, but they must say where and what went wrong.
TEST(JsonReaderTest, ErrorMessages) {
  struct MessageCase {
    std::string_view body;
    std::string_view message;
  };
  // Offsets count bytes from 0: in {"id":"a",} the brace that should have been a key is at 10.
  // Type errors name the field as the caller declared it, so "Version_ID" in the body is reported
  // as "version_id".
  const MessageCase cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"id":"a")", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {R"({"id":"a",})",
       "invalid character '}' looking for beginning of object key string at offset 10"},
      {"{\"id\":\"a\nb\"}", "invalid character byte 0x0a in string literal at offset 8"},
      {"[1]", "cannot read an array as an object"},
      {R"({"value":5})", "cannot read a number into text field \"value\""},
      {R"({"Version_ID":"5"})", "cannot read a string into integer field \"version_id\""},
      {R"({"version_id":5.5})",
       "cannot read a number with a fraction into integer field \"version_id\""},
      {R"({"version_id":1e3})",
       "cannot read a number with an exponent into integer field \"version_id\""},
      {R"({"version_id":9223372036854775808})",
       "number 9223372036854775808 is out of the range of integer field \"version_id\""},
  };
  for (const MessageCase& c : cases) {
    Record r;
    // There is no field for "id", so the errors inside that member come from skipping it.
    const JsonField fields[] = {{"value", &r.value}, {"version_id", &r.versionId}};
    const Status status = readJsonObject(c.body, fields);
    // Ends the test on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(status.ok()) << c.body;
    EXPECT_EQ(status.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace corvane::api
