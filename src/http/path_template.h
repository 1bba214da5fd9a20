// A route's path template ("/api/content/{id}"), parsed into its segments, each a literal or a
// variable that takes any non-empty segment: whether a split path fits it.
//
// Thread safety: a value; its members are const and may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

class PathTemplate {
 public:
  // A segment "{name}" is a variable, every other one a literal. "/a/{id}" has three segments, the
  // first empty, as a split path has.
  explicit PathTemplate(std::string_view text);

  std::size_t segments() const { return segments_.size(); }

  // Whether a path split at every "/" fits, segment for segment. `variable` (may be null) gets the
  // part that the last variable took, when the template has one.
  bool fits(std::span<const std::string_view> parts, std::string_view* variable = nullptr) const;
 private:
  struct Segment {
    std::string literal;  // empty for a variable
    bool isVariable = false;
  };
  std::vector<Segment> segments_;
};

}  // namespace corvane::http
