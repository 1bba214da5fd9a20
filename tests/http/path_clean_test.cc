/*
 * Checks cleanPath against a table of paths, then isCleanPath against cleanPath over an exhaustive
 * set of short texts.
 */
#include "http/path_clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

TEST(CleanPath, ResolvesDotsAndSlashesAndKeepsTrailingSlash) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"api", "/api"},
      {"//api//content", "/api/content"},
      {"/api/content/", "/api/content/"},
      {"/api/content/./x", "/api/content/x"},
      {"/api/content/../health", "/api/health"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/b/../../..", "/"},
      {"/a/./", "/a/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/health", "/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Every text of up to seven characters from "/", "." and "a": the quick test says "clean" exactly
// when cleaning would change nothing.
TEST(CleanPath, TheQuickTestAgreesWithCleaning) {
  std::vector<std::string> texts = {""};
  // Each pass appends the three characters to the texts of the length before, which lie from begin
  // up to end: 1 text, then 3, then 9, up to 2187 of length seven, 3280 in all. The end is taken
  // before the inner loop because texts grows inside it.
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : {'/', '.', 'a'}) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  for (const std::string& text : texts)
    EXPECT_EQ(isCleanPath(text), cleanPath(text) == text) << text;
}

}  // namespace
}  // namespace corvane::http
