#include "http/path_template.h"

#include <algorithm>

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
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
}

std::size_t PathTemplate::literals() const {
  return static_cast<std::size_t>(std::count_if(
      segments_.begin(), segments_.end(), [](const Segment& s) { return !s.isVariable; }));
}

bool PathTemplate::fits(std::span<const std::string_view> parts,
                        std::string_view* variable) const {
  if (parts.size() != segments_.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.isVariable) {
      if (parts[i].empty()) return false;
      if (variable != nullptr) *variable = parts[i];
    } else if (parts[i] != segment.literal) {
      return false;
    }
  }
  return true;
}

bool PathTemplate::covers(const PathTemplate& narrower) const {
  if (narrower.segments_.size() != segments_.size()) return false;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& mine = segments_[i];
    const Segment& theirs = narrower.segments_[i];
    if (mine.isVariable ? !theirs.isVariable && theirs.literal.empty() : mine != theirs) {
      return false;
    }
  }
  return true;
}

std::optional<PathTemplate> PathTemplate::meet(const PathTemplate& a, const PathTemplate& b) {
  if (a.segments_.size() != b.segments_.size()) return std::nullopt;
  PathTemplate both;
  for (std::size_t i = 0; i < a.segments_.size(); ++i) {
    const Segment& x = a.segments_[i];
    const Segment& y = b.segments_[i];
    if (x.isVariable && y.isVariable) {
      both.segments_.push_back(x);
      continue;
    }
    const Segment& literal = x.isVariable ? y : x;
    const Segment& other = x.isVariable ? x : y;
    // A variable takes no empty segment.
    if (other.isVariable ? literal.literal.empty() : other.literal != literal.literal) {
      return std::nullopt;
    }
    both.segments_.push_back(literal);
  }
  return both;
}

}  // namespace corvane::http
