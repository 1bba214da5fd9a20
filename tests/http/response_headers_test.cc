#include "http/response_headers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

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
  headers.set("content-type", "application/json");
  headers.set("X-Two", " \t2 \t");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"X-One", "1"}, {"content-type", "application/json"}, {"X-Two", "2"}}));
  EXPECT_EQ(headers.value("CONTENT-TYPE"), "application/json");
  EXPECT_TRUE(headers.contains("x-two"));

  headers.erase("X-ONE");
  headers.erase("missing");
  EXPECT_EQ(fieldsOf(headers), (Fields{{"content-type", "application/json"}, {"X-Two", "2"}}));
  EXPECT_FALSE(headers.contains("X-One"));
  EXPECT_EQ(headers.value("X-One"), "");
}

TEST(ResponseHeaders, AnAddedFieldGoesLastAsASettingWould) {
  ResponseHeaders headers;
  headers.set("Content-Type", "application/json");
  headers.add("ETag", " \"a\" ");
  headers.add("Cache-Control", "no-cache");
  EXPECT_EQ(fieldsOf(headers),
            (Fields{{"Content-Type", "application/json"}, {"ETag", "\"a\""}, {"Cache-Control", "no-cache"}}));
  headers.set("etag", "\"b\"");
  EXPECT_EQ(fieldsOf(headers),
            (Fields{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"etag", "\"b\""}}));
}

TEST(ResponseHeaders, KeepsManyFieldsAndValuesReadFromThemselves) {
  ResponseHeaders headers;
  Fields expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "X-Field-" + std::to_string(i);
    const std::string value(200, static_cast<char>('a' + i % 26));
    headers.set(name, value);
    expected.emplace_back(name, value);
  }
  // Each copy grows the text the value is read from.
  for (int i = 0; i < 40; ++i) {
    headers.set("Copy-" + std::to_string(i), headers.value("X-Field-" + std::to_string(i)));
    expected.emplace_back("Copy-" + std::to_string(i), expected[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(fieldsOf(headers), expected);
}

}  // namespace
}  // namespace corvane::http
