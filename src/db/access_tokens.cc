/*
 * Packs site names into one line-separated string and unpacks it again.
 */
#include "db/access_tokens.h"

namespace corvane::db::detail {

std::string joinSites(std::span<const std::string> sites) {
  std::string joined;
  for (const std::string& site : sites) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(site);
  }
  return joined;
}

std::vector<std::string> splitSites(std::string_view joined) {
  std::vector<std::string> sites;
  while (true) {
    const std::size_t end = joined.find('\n');
    // With no break left, end is npos and substr takes the rest: "a\nb" yields "a", then "b";
    // empty text yields one empty name.
    sites.emplace_back(joined.substr(0, end));
    if (end == std::string_view::npos) return sites;
    joined.remove_prefix(end + 1);
  }
}

}  // namespace corvane::db::detail
