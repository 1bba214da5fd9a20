// Comma-separated lists, as HTTP's list fields write them (Accept-Encoding, Content-Encoding, a
// preflight's Access-Control-Request-Headers), as a bulk read joins its ids and as the settings
// list their values: one walk over the members, and the trim of the blanks around a member that
// the fields allow.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// text without the spaces and tabs at its ends.
inline std::string_view trimmedBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls visit(member) -> bool for each member of list in order, untrimmed: an empty list has one
// empty member, and so has each side of every comma. Stops at the first visit that returns false;
// returns whether every member was visited.
template <class Visit>
bool eachCommaMember(std::string_view list, Visit&& visit) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (!visit(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace corvane
