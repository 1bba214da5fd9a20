/*
 * Checks the percent-coding of paths in both directions and the splitting of a query string into
 * decoded pairs, malformed input included.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace corvane::http {
namespace {

// One bad escape refuses the whole path. A plus stays a plus, unlike in a query, and "%2F" turns
// into an ordinary slash. The "%00" row needs an explicit length, or the string would end at the
// zero byte.
TEST(DecodePath, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"/api/content/x", "/api/content/x"},
      {"/a%20b", "/a b"},
      {"/a%2Fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/%e2%82%ac", "/\xe2\x82\xac"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodePath(c.raw), c.decoded) << c.raw;
}

TEST(EncodePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(encodePath("/api/content/x"), "/api/content/x");
  EXPECT_EQ(encodePath("/a b?c#d%"), "/a%20b%3Fc%23d%25");
  EXPECT_EQ(encodePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  EXPECT_EQ(encodePath("/\xe2\x82\xac"), "/%E2%82%AC");
}

TEST(QueryParams, ParsesPairsInOrder) {
  QueryParams query("site_id=blog&ids[]=a&ids%5B%5D=b&ids=x,y&empty=&flag&a+b=c%20d");
  EXPECT_EQ(query.first("site_id"), "blog");
  EXPECT_EQ(query.all("ids[]"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(query.first("ids"), "x,y");
  EXPECT_EQ(query.first("empty"), "");
  EXPECT_EQ(query.first("flag"), "");
  EXPECT_EQ(query.first("a b"), "c d");
  EXPECT_EQ(query.first("missing"), std::nullopt);
}

// The bad pair alone is dropped, and parsing goes on. Three pairs remain: d and both site_id, of
// which first() gives the earlier.
TEST(QueryParams, DropsPairsWithSemicolonsOrBadEscapes) {
  QueryParams query("a=1;b=2&c=%zz&%=x&&d=4&site_id=first&site_id=second");
  EXPECT_EQ(query.first("a"), std::nullopt);
  EXPECT_EQ(query.first("c"), std::nullopt);
  EXPECT_EQ(query.first("d"), "4");
  EXPECT_EQ(query.first("site_id"), "first");
  EXPECT_EQ(query.pairs().size(), 3u);
}

}  // namespace
}  // namespace corvane::http
