#include "base/local_time.h"

#include <ctime>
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

char* putDigits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

bool appendRfc3339Local(std::string& out, std::int64_t unixSeconds) {
  if (!std::in_range<std::time_t>(unixSeconds)) return false;
  settleZoneOnce();
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return false;

  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 0 || year > 9999) return false;
  const long offsetSeconds = local.tm_gmtoff;
  if (offsetSeconds <= -86400 || offsetSeconds >= 86400) return false;

  char text[kRfc3339LocalMaxSize];
  char* at = putDigits(text, year, 4);
  *at++ = '-';
  at = putDigits(at, local.tm_mon + 1, 2);
  *at++ = '-';
  at = putDigits(at, local.tm_mday, 2);
  *at++ = 'T';
  at = putDigits(at, local.tm_hour, 2);
  *at++ = ':';
  at = putDigits(at, local.tm_min, 2);
  *at++ = ':';
  at = putDigits(at, local.tm_sec, 2);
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
