#include "http/path_clean.h"

#include <vector>

namespace corvane::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments of the rooted path; ".." at the root stays at the root.
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    cleaned.push_back('/');
    cleaned.append(segment);
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned.push_back('/');
  return cleaned;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    // Only the last segment may be empty: the trailing slash, or the root itself.
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace corvane::http
