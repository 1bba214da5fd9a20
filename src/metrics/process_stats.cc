#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::metrics {
namespace {

// A decimal field; 0 for anything else.
std::uint64_t parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : 0;
}

// The time the machine booted, seconds since the epoch: /proc/stat's "btime" line.
std::optional<std::uint64_t> bootTime() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.starts_with("btime ")) return parseNumber(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::uint64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor is not the process's
}

}  // namespace

std::optional<ProcessStats> readProcessStats() {
  std::ifstream file("/proc/self/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command's name, in parentheses, may hold spaces and parentheses itself; the fields
  // after its last ")" are numbers, from the third (state) on.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field[50];
  for (std::string& value : field) {
    if (!(fields >> value)) break;
  }
  // field[i] is the (i + 3)rd field of proc(5): utime 14, stime 15, num_threads 20,
  // starttime 22, vsize 23, rss 24.
  const auto number = [&field](int n) { return parseNumber(field[n - 3]); };
  if (field[24 - 3].empty()) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessStats stats;
  stats.cpuSeconds = static_cast<double>(number(14) + number(15)) / ticks;
  stats.threads = number(20);
  stats.virtualBytes = number(23);
  stats.residentBytes = number(24) * page;
  if (std::optional<std::uint64_t> boot = bootTime()) {
    stats.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(number(22)) / ticks;
  }
  stats.openFiles = openDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.maxFiles = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return stats;
}

}  // namespace corvane::metrics
