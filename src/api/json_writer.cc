/*
 * Turns text, integers and instants into JSON appended to a caller's string. String escaping runs
 * over spans: a scan finds the next byte needing attention, the pending unchanged bytes are copied
 * in one append, then the escape follows. The scan's vector path and its byte table must agree on
 * which bytes are plain, and both draw on the same list of escaped printables. JsonWriter adds
 * structure on top, with one flag deciding commas, so it keeps no stack of open containers and
 * relies on callers to nest correctly.
 */
#include "api/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/local_time.h"

namespace corvane::api {
namespace {

enum ByteClass : unsigned char {
  kPlain,     // written as it is
  kEscaped,   // ASCII written as an escape
  kNonAscii,  // part of a UTF-8 sequence, or an invalid byte
};

// Built at compile time from isPlainAscii, so the table follows kEscapedPrintables. The index is
// an int because an unsigned char would wrap at 255 and never end the loop.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      classes[b] = kNonAscii;
    } else {
      classes[b] = isPlainAscii(static_cast<char>(b)) ? kPlain : kEscaped;
    }
  }
  return classes;
}();

void appendAsciiEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escape, sizeof escape);
}

// The index of the first byte at or after `i` that is not plain; `size` when there is none.
// Values are mostly plain text, so sixteen bytes are looked at together where SSE2 exists.
std::size_t plainRunEnd(const char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  // Loads only full blocks, never reading past `size`; the remaining bytes, at most 15, go through
  // the table loop below.
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed, bytes from 0x80 up are negative: one comparison finds control and non-ASCII bytes.
    __m128i special = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    for (char escaped : kEscapedPrintables) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(escaped)));
    }
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first special
    // byte. The zero test must come first, as __builtin_ctz is undefined for 0.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  while (i < size && kByteClasses[static_cast<unsigned char>(data[i])] == kPlain) ++i;
  return i;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  const auto byteAt = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  if (lead < 0x80) return 1;
  // The range allowed for the second byte is what excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Covers stray continuation bytes (80 to BF) and C0 and C1, which could only start overlong
  // two-byte forms.
  if (lead < 0xC2) {
    return 0;
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first so that no byte past the end is read.
  if (text.size() < length || byteAt(1) < low || byteAt(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byteAt(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void appendJsonString(std::string& out, std::string_view text, Repair repair) {
  out.push_back('"');
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t runStart = 0;  // start of the bytes that are copied unchanged in one append
  std::size_t i = 0;
  while ((i = plainRunEnd(data, i, size)) < size) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    if (kByteClasses[byte] == kNonAscii) {
      // An invalid byte gives 0 here. The test for length 3 below precedes the reads of data[i +
      // 1] and data[i + 2], keeping them inside the text.
      const std::size_t length = utf8SequenceLength(text.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool separator = length == 3 && byte == 0xE2 &&
                             static_cast<unsigned char>(data[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8;
      // Valid characters stay in the pending run and are copied with it later.
      if (length != 0 && !separator) {
        i += length;
        continue;
      }
      out.append(data + runStart, i - runStart);
      if (length == 0) {
        out.append(repair == Repair::kEscape ? std::string_view("\\ufffd") : "\xEF\xBF\xBD");
        // Steps over one byte only, so the rest is examined afresh: E2 82 41 gives two
        // replacements, then 'A'.
        i += 1;
      } else {
        out.append(data[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += length;
      }
      runStart = i;
      continue;
    }
    out.append(data + runStart, i - runStart);
    appendAsciiEscape(out, byte);
    runStart = ++i;
  }
  out.append(data + runStart, size - runStart);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (afterValue_) out_.push_back(',');
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  afterValue_ = false;
}

// Sets the flag even for an empty container, since the container is itself a value its next
// sibling must be separated from.
void JsonWriter::endObject() {
  out_.push_back('}');
  afterValue_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  afterValue_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  afterValue_ = true;
}

// Clears the flag so that the value after the colon gets no comma.
void JsonWriter::key(JsonKey name) {
  separate();
  out_.push_back('"');
  out_.append(name.name());
  out_.append("\":", 2);
  afterValue_ = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(out_, text, repair_);
  afterValue_ = true;
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  // The longest value fills all 20 characters; to_chars adds no terminator, so the conversion
  // cannot run out of room.
  char digits[20];  // "-9223372036854775808"
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  afterValue_ = true;
}

bool JsonWriter::time(std::int64_t unixSeconds) {
  // Taken before separate(), so a failure also removes the comma and the opening quote.
  const std::size_t before = out_.size();
  separate();
  out_.push_back('"');
  // The length test is needed because lastTimeSeconds_ starts at 0, itself a valid instant.
  if (lastTimeLength_ != 0 && unixSeconds == lastTimeSeconds_) {
    out_.append(lastTime_.data(), lastTimeLength_);
  } else {
    const std::size_t start = out_.size();
    if (!appendRfc3339Local(out_, unixSeconds)) {
      out_.resize(before);
      return false;
    }
    const std::size_t length = out_.size() - start;
    // A text too long for the buffer is still written, and the earlier cached instant stays
    // usable.
    if (length <= lastTime_.size()) {
      std::memcpy(lastTime_.data(), out_.data() + start, length);
      lastTimeLength_ = length;
      lastTimeSeconds_ = unixSeconds;
    }
  }
  out_.push_back('"');
  afterValue_ = true;
  return true;
}

}  // namespace corvane::api
