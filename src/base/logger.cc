#include "base/logger.h"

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
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void logLine(std::string_view message) {
  std::string line = logTimestamp(std::time(nullptr));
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
