/*
 * Checks a header list that is seen in two ways: as fields through forEach, and as the finished
 * lines that appendLinesTo puts out. The tests change the list by set, add, addToList and erase,
 * then compare the fields in order with the expected ones, and the lines with text built anew from
 * those fields. Names match without regard to case throughout, and order counts, since a field
 * that is set again moves to the end.
 */
#include "http/response_headers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings of their own, so the result does not depend on the headers'
// storage, which later calls change.
Fields fieldsOf(const ResponseHeaders& headers) {
  Fields fields;
  headers.forEach([&](ResponseHeaders::Field field) {
    fields.emplace_back(std::string(field.name), std::string(field.value));
  });
  return fields;
}

// The order of the fields on the wire is the order of their last setting, which the byte-exact
// answers rely on.
TEST(ResponseHeaders, ASettingReplacesEveryFieldOfItsNameAndGoesLast) {
  ResponseHeaders headers;
  headers.set("Content-Type", "text/plain");
  headers.set("X-One", "1");
  // Replaces the field set first although the case differs; the new spelling is the one kept.
  headers.set("content-type", "application/json");
  // Spaces and tabs around a value are dropped, here leaving "2".
  headers.set("X-Two", " \t2 \t");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"X-One", "1"}, {"content-type", "application/json"}, {"X-Two", "2"}}));
  EXPECT_EQ(headers.value("CONTENT-TYPE"), "application/json");
  EXPECT_TRUE(headers.contains("x-two"));

  headers.erase("X-ONE");
  // Erasing a name that is not there must change nothing.
  headers.erase("missing");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"content-type", "application/json"}, {"X-Two", "2"}}));
  EXPECT_FALSE(headers.contains("X-One"));
  // A missing field reads as the empty text, so only contains tells it from a field with an empty
  // value.
  EXPECT_EQ(headers.value("X-One"), "");
}

TEST(ResponseHeaders, AnAddedFieldGoesLastAsASettingWould) {
  ResponseHeaders headers;
  headers.set("Content-Type", "application/json");
  headers.add("ETag", " \"a\" ");
  headers.add("Cache-Control", "no-cache");
  EXPECT_EQ(fieldsOf(headers),
            (Fields{{"Content-Type", "application/json"}, {"ETag", "\"a\""}, {"Cache-Control", "no-cache"}}));
  // A field that came by add is found and replaced by set like any other, and moves behind
  // Cache-Control.
  headers.set("etag", "\"b\"");
  EXPECT_EQ(fieldsOf(headers),
            (Fields{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"etag", "\"b\""}}));
}

TEST(ResponseHeaders, KeepsManyFieldsAndValuesReadFromThemselves) {
  ResponseHeaders headers;
  Fields expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "X-Field-" + std::to_string(i);
    // Long values, 8000 bytes over the 40 fields, make the storage grow; the changing letter shows
    // up a value that ends under a neighbour's name.
    const std::string value(200, static_cast<char>('a' + i % 26));
    headers.set(name, value);
    expected.emplace_back(name, value);
  }
  // Each copy grows the text the value is read from.
  for (int i = 0; i < 40; ++i) {
    headers.set("Copy-" + std::to_string(i), headers.value("X-Field-" + std::to_string(i)));
    // The second argument refers into the vector that is growing; emplace_back has to build the
    // new pair before the old elements go.
    expected.emplace_back("Copy-" + std::to_string(i), expected[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(fieldsOf(headers), expected);
}

// The lines as they go out must be the fields as they are, however they were set.
std::string linesOf(const ResponseHeaders& headers) {
  std::string lines;
  headers.appendLinesTo(lines);
  return lines;
}

std::string expectedLines(const Fields& fields) {
  std::string lines;
  for (const auto& [name, value] : fields) lines += name + ": " + value + "\r\n";
  return lines;
}

TEST(ResponseHeaders, TheLinesSentAreTheFieldsAfterEverySettingAndErasure) {
  ResponseHeaders headers;
  // Compares the two views of the list with each other only, so a value wrong in both would pass;
  // the checks of value and fieldsOf further down cover that.
  const auto expectLines = [&](const std::string& step) {
    EXPECT_EQ(linesOf(headers), expectedLines(fieldsOf(headers))) << step;
  };
  headers.add("Access-Control-Allow-Origin", "*");
  headers.add("Content-Type", "application/json");
  expectLines("added");
  headers.set("Content-Type", "text/plain");  // last: written over its own line
  expectLines("the last set again");
  // The new value, "text", is read from the very bytes that are being written over.
  headers.set("Content-Type", headers.value("Content-Type").substr(0, 4));  // from its own line
  expectLines("the last set from itself");
  EXPECT_EQ(headers.value("Content-Type"), "text");
  headers.set("Access-Control-Allow-Origin", "https://a.example");  // not last: moved
  expectLines("an earlier one set again");
  headers.erase("Content-Type");
  expectLines("erased");
  // With Content-Type erased this field is the last one again, so its line is rewritten where it
  // stands.
  headers.set("Access-Control-Allow-Origin", "https://b.example");  // last again
  expectLines("the last set after an erasure");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"Access-Control-Allow-Origin", "https://b.example"}}));
}

TEST(ResponseHeaders, AnItemAddedToAListGoesLastWithTheElementsBefore) {
  ResponseHeaders headers;
  headers.addToList("Vary", "Accept-Encoding");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"Vary", "Accept-Encoding"}}));

  ResponseHeaders listed;
  listed.add("Vary", "Origin");
  listed.add("ETag", "\"a\"");
  // The element joins the existing value after a comma and the field moves behind ETag. Unlike
  // set, this keeps the earlier spelling of the name: "Vary", not "vary".
  listed.addToList("vary", "Accept-Encoding");
  EXPECT_EQ(fieldsOf(listed), (Fields{{"ETag", "\"a\""}, {"Vary", "Origin, Accept-Encoding"}}));
  EXPECT_EQ(linesOf(listed), "ETag: \"a\"\r\nVary: Origin, Accept-Encoding\r\n");
}

// The exchange writes Date, Content-Length and Connection from the answer itself; a handler's own
// would make a second, perhaps contradicting, field.
TEST(ResponseHeaders, TheExchangesOwnFieldsAreLeftOut) {
  // Each way of setting a field, set, add and addToList, must drop these names, in any case of
  // letters, and still take X-Kept.
  ResponseHeaders headers;
  headers.set("Content-Length", "5");
  headers.add("date", "Thu, 01 Jan 1970 00:00:00 GMT");
  headers.set("Connection", "close");
  headers.addToList("CONTENT-LENGTH", "6");
  headers.set("X-Kept", "1");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"X-Kept", "1"}}));
  EXPECT_EQ(linesOf(headers), "X-Kept: 1\r\n");
}

}  // namespace
}  // namespace corvane::http
