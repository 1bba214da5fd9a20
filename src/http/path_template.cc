/*
 * Splits a template at its slashes once, then compares an already split path with it segment by
 * segment.
 */
#include "http/path_template.h"

namespace corvane::http {

PathTemplate::PathTemplate(std::string_view text) {
  while (true) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segments_.push_back({.literal = {}, .isVariable = true});
    } else {
      segments_.push_back({.literal = std::string(part), .isVariable = false});
    }
    // With no slash left, npos + 1 would wrap to 0 and the loop would never end.
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

bool PathTemplate::fits(std::span<const std::string_view> parts,
                        std::string_view* variable) const {
  if (parts.size() != segments_.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.isVariable) {
      if (parts[i].empty()) return false;
      // Written before later segments are compared, so it may be set even when the result is
      // false.
      if (variable != nullptr) *variable = parts[i];
    } else if (parts[i] != segment.literal) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::http
