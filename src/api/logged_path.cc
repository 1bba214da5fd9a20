#include "api/logged_path.h"

#include <algorithm>

#include "api/json_writer.h"
#include "base/tuning.h"

namespace corvane::api {
namespace {

bool isAsciiWrittenAsIs(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Whether the well-formed character `sequence` (two bytes or more) is written as escapes: a C1
// control (C2 80 to C2 9F) or U+2028 and U+2029 (E2 80 A8 and E2 80 A9), which some readers take
// for the end of a line.
bool isEscapedCharacter(std::string_view sequence) {
  const auto byte = [sequence](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return byte(0) == 0xc2 && byte(1) < 0xa0;
  return sequence.size() == 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) & 0xfe) == 0xa8;
}

void appendEscapes(std::string& text, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    text.append(escape, sizeof escape);
  }
}

}  // namespace

void appendLoggedPath(std::string& text, std::string_view path) {
  std::size_t end = std::min(path.size(), tuning::kMaxLoggedPathBytes);
  std::size_t runStart = 0;  // of the bytes since the last escape, appended at once
  std::size_t i = 0;
  const auto special = [](char ch) { return !isAsciiWrittenAsIs(static_cast<unsigned char>(ch)); };
  // A plain ASCII path, nearly every path, is one search and one append.
  while ((i = static_cast<std::size_t>(
              std::find_if(path.begin() + i, path.begin() + end, special) - path.begin())) < end) {
    const std::size_t length =
        static_cast<unsigned char>(path[i]) < 0x80 ? 0 : utf8SequenceLength(path.substr(i));
    if (length > 0 && i + length > end) {  // a character across the cut: cut before it
      end = i;
      break;
    }
    if (length > 0 && !isEscapedCharacter(path.substr(i, length))) {
      i += length;
      continue;
    }
    text.append(path.substr(runStart, i - runStart));
    const std::size_t escaped = std::max<std::size_t>(length, 1);
    appendEscapes(text, path.substr(i, escaped));
    i += escaped;
    runStart = i;
  }
  text.append(path.substr(runStart, end - runStart));
  if (end < path.size()) {
    text.append("...[+").append(std::to_string(path.size() - end)).append(" bytes]");
  }
}

}  // namespace corvane::api
