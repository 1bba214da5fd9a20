/*
 * Judges a request's If-None-Match and If-Match lines against an item's tag. Tag checks pass
 * through fieldMatches, which gives each line of the field to listMatches until one matches; the
 * caller picks the tag and whether weak entries count. A star alone and the mere presence of a
 * field are looked up in the headers directly.
 */
#include "api/preconditions.h"

#include "api/entity_tags.h"

namespace corvane::api {
namespace {

enum class Comparison { kWeak, kStrong };

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Whether the field value lists `current` (or "*" when `current` names an item). A malformed
// entry ends the list: what follows it cannot be told apart reliably.
bool listMatches(std::string_view value, const db::EntityTag* current, Comparison comparison) {
  std::size_t at = 0;
  while (at < value.size()) {
    if (isSpace(value[at]) || value[at] == ',') {
      ++at;
      continue;
    }
    if (value[at] == '*') {
      // With no current item a star is passed over and the tag test below fails as well, so a null
      // current yields false for every list.
      if (current != nullptr) return true;
      ++at;
      continue;
    }
    const bool weak = value.compare(at, 2, "W/") == 0;
    if (weak) at += 2;
    if (at >= value.size() || value[at] != '"') return false;
    const std::size_t close = value.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    // The quotes stay part of the tag: in W/"a", "b" the first pass compares "a" with its quotes
    // and goes on at the comma.
    const std::string_view tag = value.substr(at, close + 1 - at);
    if (current != nullptr && tag == current->view() &&
        (!weak || comparison == Comparison::kWeak)) {
      return true;
    }
    at = close + 1;
  }
  return false;
}

bool fieldMatches(const http::Request& request, std::string_view name,
                  const db::EntityTag* current, Comparison comparison) {
  auto [line, end] = request.headers.equal_range(name);
  for (; line != end; ++line) {
    if (listMatches(line->value(), current, comparison)) return true;
  }
  return false;
}

bool isStar(std::string_view value) {
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  return value == "*";
}

}  // namespace

bool noneMatchHolds(const http::Request& request, const db::EntityTag& current) {
  return fieldMatches(request, "If-None-Match", &current, Comparison::kWeak);
}

bool createsOnlyNew(const http::Request& request) {
  auto [line, end] = request.headers.equal_range("If-None-Match");
  for (; line != end; ++line) {
    // The star must fill the whole line here: "a", * does not count, though noneMatchHolds would
    // accept it.
    if (isStar(line->value())) return true;
  }
  return false;
}

bool hasIfMatch(const http::Request& request) {
  return request.headers.find("If-Match") != request.headers.end();
}

bool ifMatchHolds(const http::Request& request, const db::EntityTag* current) {
  if (fieldMatches(request, "If-Match", current, Comparison::kStrong)) return true;
  if (current == nullptr) return false;
  // The null check above must come first, because the tag is dereferenced here.
  const db::EntityTag gzipped = gzipTagOf(*current);
  return fieldMatches(request, "If-Match", &gzipped, Comparison::kStrong);
}

}  // namespace corvane::api
