/*
 * Turns the escaped text of a request target into plain strings, and a plain path back into
 * escaped text. Path and query share one decoder, which gives up on the whole text at the first
 * malformed escape. The query constructor cuts and decodes everything once, so lookups only scan
 * the decoded pairs.
 */
#include "http/url.h"

#include <algorithm>

namespace corvane::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view raw, bool plusIsBlank) {
  // Most texts hold nothing to decode; those are taken whole. (find_first_of would search the
  // set once for every byte.)
  std::size_t first = 0;
  while (first < raw.size() && raw[first] != '%' && !(plusIsBlank && raw[first] == '+')) ++first;
  if (first == raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  out.append(raw.substr(0, first));
  for (std::size_t i = first; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside raw: for "%41", i is 0 and 2 < 3 passes, while "%4" has 2 >= 2
      // and fails.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) { return unescape(raw, false); }

std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, a byte from 0x80 up would be negative and index before kHex; as
    // unsigned, 0xE9 gives 14 and 9, so "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryParams::QueryParams(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // The last pair has no "&" after it, so pair.size() + 1 would reach one past the end; min
    // keeps the removal inside the view.
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the cuts at "&" and the first "=", so an escaped "%26" or "%3D" stays
    // part of its key or value.
    auto key = unescape(rawKey, true);
    auto value = unescape(rawValue, true);
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

// The view points into pairs_, so it must not outlive this object.
std::optional<std::string_view> QueryParams::first(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> QueryParams::all(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const auto& [k, v] : pairs_) {
    if (k == key) values.emplace_back(v);
  }
  return values;
}

}  // namespace corvane::http
