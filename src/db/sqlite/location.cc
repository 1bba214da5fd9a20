#include "db/sqlite/location.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

namespace corvane::db::sqlite {
namespace {

// Double-quoted, with backslash escapes, so odd bytes in a bad option stay visible in the error.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, pass through;
  // as negative chars they would count as control bytes below 0x20.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating NUL: a newline becomes
      // \x0a.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out.append(escape);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Written here because Boost.URL's query parser refuses raw bytes that file locations carry
// (spaces, quotes) and keeps "+" as is, while URL query form decodes it as a space.
Result<std::string> decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size, so high
      // stays -1 and low is never read.
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
      if (low < 0) return Error("invalid escape " + quoted(text.substr(i, 3)) + " in location options");
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The two digits are then skipped here and the "%"
      // by the loop's own step.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Only a to z change, whatever the locale, since the words compared with are plain ASCII.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return out;
}

// The value in canonical (upper-case) spelling if it is one of allowed, compared case-insensitively.
template <std::size_t N>
std::optional<std::string> oneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  std::string canonical = upper(value);
  if (std::find(allowed.begin(), allowed.end(), canonical) == allowed.end()) return std::nullopt;
  return canonical;
}

Error badValue(std::string_view name, std::string_view value, std::string_view wanted) {
  return Error("invalid value " + quoted(value) + " for option " + std::string(name) + " (want " +
               std::string(wanted) + ")");
}

Status applyOption(std::string_view name, std::string_view value, OpenSettings& settings) {
  static constexpr std::array<std::string_view, 6> kJournalModes = {"DELETE", "TRUNCATE", "PERSIST",
                                                                    "MEMORY", "WAL",      "OFF"};
  // The order matters: a digit from 0 to 3 is used as an index into this table, so "1" means
  // NORMAL.
  static constexpr std::array<std::string_view, 4> kSynchronous = {"OFF", "NORMAL", "FULL", "EXTRA"};
  static constexpr std::array<std::string_view, 2> kLockingModes = {"NORMAL", "EXCLUSIVE"};

  if (name == "_journal_mode") {
    std::optional<std::string> mode = oneOf(value, kJournalModes);
    if (!mode) return badValue(name, value, "DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF");
    settings.journalMode = std::move(*mode);
  } else if (name == "_busy_timeout") {
    int ms = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars reports a number too large for int through ec and stops early at a stray
    // character, as in "5s", which the end check catches. The sign is tested by itself because
    // "-0" would parse as 0.
    if (value.empty() || value[0] == '-' || ec != std::errc() || end != value.data() + value.size()) {
      return badValue(name, value, "a non-negative number of milliseconds");
    }
    settings.busyTimeoutMs = ms;
  } else if (name == "_synchronous") {
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
      settings.synchronous = kSynchronous[static_cast<std::size_t>(value[0] - '0')];
      return Status::success();
    }
    std::optional<std::string> level = oneOf(value, kSynchronous);
    if (!level) return badValue(name, value, "OFF, NORMAL, FULL, EXTRA or 0 to 3");
    settings.synchronous = std::move(*level);
  } else if (name == "_locking_mode") {
    std::optional<std::string> mode = oneOf(value, kLockingModes);
    if (!mode) return badValue(name, value, "NORMAL or EXCLUSIVE");
    settings.lockingMode = std::move(*mode);
  } else if (name.starts_with("_")) {
    // Names without the underscore fall through to success and change nothing here; parseLocation
    // decides what they mean.
    return Error("unknown option " + quoted(name) + " in location");
  }
  return Status::success();
}

}  // namespace

Result<OpenSettings> parseLocation(std::string_view location) {
  // The file name reaches the engine as a C string, which would end at the NUL and name a
  // different file.
  if (location.find('\0') != std::string_view::npos) return Error("location holds a NUL byte");

  OpenSettings settings;
  const std::size_t mark = location.find('?');
  // A leading "?" is kept as part of the file name, which is how checkUsable recognises and
  // refuses it later.
  if (mark == std::string_view::npos || mark == 0) {
    settings.fileName = location;
    return settings;
  }
  const bool isUri = location.starts_with("file:");
  // "data.db?_busy_timeout=100" leaves "data.db", while "file:data.db?mode=ro" stays whole so that
  // the engine can read mode itself.
  settings.fileName = isUri ? location : location.substr(0, mark);

  std::string_view query = location.substr(mark + 1);
  while (!query.empty()) {
    // Pairs are split before anything is decoded, so an "&" or "=" written as %26 or %3D stays
    // inside its name or value. Empty pairs, as in "a=1&&b=2", are skipped. When an option is
    // repeated, the last value wins.
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;

    // Without "=", the whole pair is the name and the value is empty, which each option of this
    // layer refuses.
    const std::size_t eq = pair.find('=');
    Result<std::string> name = decodeQueryComponent(pair.substr(0, eq));
    if (!name) return name.error();
    Result<std::string> value =
        decodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    if (Status applied = applyOption(*name, *value, settings); !applied) return applied.error();
    // Only the first such name is kept, for the error text. It is moved from last, after
    // applyOption has used it.
    if (!isUri && !name->starts_with("_") && !settings.unreadOption) {
      settings.unreadOption = std::move(*name);
    }
  }
  return settings;
}

Status checkUsable(const OpenSettings& settings) {
  if (settings.fileName.starts_with("?")) return Error("no file name before \"?\" in location");
  if (settings.unreadOption) {
    return Error("option " + quoted(*settings.unreadOption) +
                 " in location is not read for a plain file name: use a file: location for SQLite's own URI "
                 "options");
  }
  // An exact comparison is enough because applyOption stores the canonical spelling; an empty
  // mode, meaning none was given, passes.
  if (settings.journalMode == "OFF") {
    return Error("_journal_mode OFF cannot roll back a refused write, which would leave its version stored "
                 "(want DELETE, TRUNCATE, PERSIST, MEMORY or WAL)");
  }
  return Status::success();
}

}  // namespace corvane::db::sqlite
