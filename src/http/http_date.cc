/*
 * Formats the time into a per-thread buffer that callers view, not own.
 */
#include "http/http_date.h"

#include <ctime>

namespace corvane::http {

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  // Unequal, not later: a clock set back also reformats.
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  // This thread's next call in another second overwrites the viewed bytes.
  return std::string_view(text, length);
}

}  // namespace corvane::http
