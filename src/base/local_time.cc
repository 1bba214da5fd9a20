#include "base/local_time.h"

#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

namespace corvane {
namespace {

// localtime_r is not required to read TZ; tzset makes the first call settle the zone, and the
// static keeps every later call from reading the environment again.
void settleZoneOnce() {
  [[maybe_unused]] static const bool settled = [] {
    tzset();
    return true;
  }();
}

// The zone offset at `when` from the C library, or nullopt when it cannot convert `when`.
std::optional<long> libraryOffsetAt(std::int64_t when) {
  if (!std::in_range<std::time_t>(when)) return std::nullopt;
  settleZoneOnce();
  const std::time_t moment = static_cast<std::time_t>(when);
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// The offset at `when`, remembered per thread for whole hours whose two ends have the same
// offset (zones change their offset at most once within an hour).
std::optional<long> offsetAt(std::int64_t when) {
  struct Entry {
    std::int64_t hour = std::numeric_limits<std::int64_t>::min();
    long offset = 0;
  };
  thread_local std::array<Entry, 64> cache;
  const std::int64_t hour = when >= 0 ? when / 3600 : -((-when + 3599) / 3600);
  Entry& entry = cache[static_cast<std::size_t>(hour & 63)];
  if (entry.hour == hour) return entry.offset;
  std::optional<long> start = libraryOffsetAt(hour * 3600);
  std::optional<long> end = libraryOffsetAt(hour * 3600 + 3599);
  if (start && end && *start == *end) {
    entry = Entry{hour, *start};
    return *start;
  }
  return libraryOffsetAt(when);
}

char* putDigits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

bool toLocalTime(std::int64_t unixSeconds, LocalTime& out) {
  // Beyond about a day outside years 0..9999 no offset brings the time back in range.
  constexpr std::int64_t kEarliest = -62167219200 - 86400;  // 0000-01-01T00:00:00Z - 1 day
  constexpr std::int64_t kLatest = 253402300799 + 86400;    // 9999-12-31T23:59:59Z + 1 day
  if (unixSeconds < kEarliest || unixSeconds > kLatest) return false;
  std::optional<long> offset = offsetAt(unixSeconds);
  if (!offset || *offset <= -86400 || *offset >= 86400) return false;

  // Civil date from days since the epoch (H. Hinnant's algorithm; no library does this without
  // the C library's zone lock).
  const std::int64_t local = unixSeconds + *offset;
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t secondOfDay = local - days * 86400;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return false;

  out.year = year;
  out.month = month;
  out.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  out.hour = static_cast<int>(secondOfDay / 3600);
  out.minute = static_cast<int>(secondOfDay / 60 % 60);
  out.second = static_cast<int>(secondOfDay % 60);
  out.offsetSeconds = *offset;
  return true;
}

bool appendRfc3339Local(std::string& out, std::int64_t unixSeconds) {
  LocalTime local;
  if (!toLocalTime(unixSeconds, local)) return false;
  const long offsetSeconds = local.offsetSeconds;

  char text[kRfc3339LocalMaxSize];
  char* at = putDigits(text, local.year, 4);
  *at++ = '-';
  at = putDigits(at, local.month, 2);
  *at++ = '-';
  at = putDigits(at, local.day, 2);
  *at++ = 'T';
  at = putDigits(at, local.hour, 2);
  *at++ = ':';
  at = putDigits(at, local.minute, 2);
  *at++ = ':';
  at = putDigits(at, local.second, 2);
  if (offsetSeconds == 0) {
    *at++ = 'Z';
  } else {
    // RFC 3339 offsets have no seconds, so the few historical zones with sub-minute offsets are
    // cut toward zero; a cut offset of zero is written "+00:00", since "-00:00" means "unknown".
    const long minutes = offsetSeconds / 60;
    *at++ = minutes < 0 ? '-' : '+';
    const long magnitude = minutes < 0 ? -minutes : minutes;
    at = putDigits(at, magnitude / 60, 2);
    *at++ = ':';
    at = putDigits(at, magnitude % 60, 2);
  }
  out.append(text, static_cast<std::size_t>(at - text));
  return true;
}

}  // namespace corvane
