/*
 * Hides passwords by editing a copy of the text in place. maskLocationIn gets the masked location
 * from maskPassword, which covers URL authorities first and then runs maskPasswordSettings over
 * the result. The mask has a fixed length, so it does not tell how long the password was.
 */
#include "db/location_mask.h"

namespace corvane::db {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Masks the value of every "password=" setting, in a URL query or in key=value form.
void maskPasswordSettings(std::string& text) {
  static constexpr std::string_view kKey = "password=";
  std::size_t pos = 0;
  while ((pos = text.find(kKey, pos)) != std::string::npos) {
    bool startsSetting = pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&' ||
                         text[pos - 1] == ' ' || text[pos - 1] == '\t';
    std::size_t valueStart = pos + kKey.size();
    if (!startsSetting) {
      pos = valueStart;
      continue;
    }
    std::size_t valueEnd = valueStart;
    if (valueEnd < text.size() && text[valueEnd] == '\'') {  // quoted key=value setting
      ++valueEnd;
      while (valueEnd < text.size() && text[valueEnd] != '\'') {
        // A backslash takes the next character with it, so \' does not end the value. A backslash
        // at the very end moves valueEnd one past the size, which replace() cuts back to the
        // text's end.
        if (text[valueEnd] == '\\') ++valueEnd;
        ++valueEnd;
      }
      if (valueEnd < text.size()) ++valueEnd;
    } else {
      valueEnd = text.find_first_of("& \t#", valueStart);
      if (valueEnd == std::string::npos) valueEnd = text.size();
    }
    text.replace(valueStart, valueEnd - valueStart, kMask);
    pos = valueStart + kMask.size();
  }
}

}  // namespace

std::string maskPassword(std::string_view location) {
  std::string text(location);
  // user:password@ in the authority of every URL in the text
  std::size_t scheme = 0;
  while ((scheme = text.find("://", scheme)) != std::string::npos) {
    std::size_t authority = scheme + 3;
    std::size_t authorityEnd = text.find_first_of("/?# ", authority);
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    // The last @ of the authority ends the password, which may itself hold one: u:p@q@h becomes
    // u:xxxxx@h.
    std::size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority) {
      std::size_t colon = text.find(':', authority);
      // A colon behind the @ belongs to a port, so u@h:5432 stays as it is.
      if (colon != std::string::npos && colon < at) {
        text.replace(colon + 1, at - colon - 1, kMask);
      }
    }
    scheme = authority;
  }
  maskPasswordSettings(text);
  return text;
}

std::string maskLocationIn(std::string_view message, std::string_view location) {
  std::string masked = maskPassword(location);
  std::string text(message);
  // Nothing to replace. An empty location must not reach the loop, where it would match at every
  // position without moving pos on.
  if (location.empty() || masked == location) return text;
  std::size_t pos = 0;
  while ((pos = text.find(location, pos)) != std::string::npos) {
    text.replace(pos, location.size(), masked);
    pos += masked.size();
  }
  return text;
}

}  // namespace corvane::db
