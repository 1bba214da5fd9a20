#include "http/path_clean.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::http
