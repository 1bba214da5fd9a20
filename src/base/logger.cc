#include "base/logger.h"

#include "base/local_time.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace corvane {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string logTimestamp(std::time_t when) {
  LocalTime local;
  if (!toLocalTime(when, local)) return "0000/00/00 00:00:00 ";
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(local.year),
                local.month, local.day, local.hour, local.minute, local.second);
  return text;
}

namespace {

// The timestamp of the current second, made once per second per thread.
const std::string& currentTimestamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = logTimestamp(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = currentTimestamp();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex());
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void logFatal(std::string_view message) {
  std::fflush(nullptr);  // the banner may still sit in stdout's buffer
  logLine(message);
  std::_Exit(1);
}

}  // namespace corvane
