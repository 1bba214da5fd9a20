#include "utf8_oracle.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace corvane::fuzz {

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t next = 0; next < length;) {
    const std::size_t start = next;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c >= 0) {
      out.append(text.substr(start, next - start));
      continue;
    }
    // ICU passes over a maximal ill-formed subpart at once; the repair replaces each of its bytes.
    for (std::size_t i = start; i < next; ++i) out.append("\xEF\xBF\xBD");
  }
  return out;
}

bool isValidUtf8(std::string_view text) { return repairUtf8(text) == text; }

}  // namespace corvane::fuzz
