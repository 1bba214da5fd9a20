#include "base/quoted.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace corvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view escape, std::uint32_t value, int digits) {
  out.append(escape);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank print as they are; other
// blanks, line and paragraph separators, controls, format characters, private-use and unassigned
// code points are escaped.
bool isPrintable(UChar32 c) {
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return c == ' ' || (U_GET_GC_MASK(c) & kPrintable) != 0;
}

}  // namespace

// Written here because no Debian library produces exactly this escaping; ICU supplies the UTF-8
// decoding and the Unicode categories.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  for (std::size_t next = 0; next < length;) {
    const std::size_t start = next;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0) {  // each byte of an ill-formed sequence is shown on its own
      for (std::size_t i = start; i < next; ++i) appendHex(out, "\\x", bytes[i], 2);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    const auto code = static_cast<std::uint32_t>(c);
    if (isPrintable(c)) {
      out.append(text.substr(start, next - start));
    } else if (code < 0x20 || code == 0x7F) {
      appendHex(out, "\\x", code, 2);
    } else if (code < 0x10000) {
      appendHex(out, "\\u", code, 4);
    } else {
      appendHex(out, "\\U", code, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane
