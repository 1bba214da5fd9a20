/*
 * Reads figures of a process from /proc and polls them until they settle or fall to a limit. The
 * two waiting functions take any counter of the ProcessCount shape and pass on its nullopt as soon
 * as the process is gone.
 */
#include "fault/process_status.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::testing {

std::optional<long> processStatus(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow directly, so a name that is only the beginning of a longer field does
    // not match.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      // stol skips the blanks after the colon and stops before a unit: "VmRSS:  5120 kB" gives
      // 5120.
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<long> threadCount(pid_t pid) { return processStatus(pid, "Threads"); }

std::optional<long> openSocketCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  long count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code gone;  // a descriptor closed meanwhile is simply not counted
    if (std::filesystem::read_symlink(it->path(), gone).native().starts_with("socket:")) ++count;
  }
  return count;
}

std::optional<long> settledCount(pid_t pid, ProcessCount count) {
  constexpr auto kStill = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<long> last = count(pid);
  auto since = std::chrono::steady_clock::now();
  while (last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::optional<long> now = count(pid);
    // Each change restarts the 200 ms of stillness; a count that keeps changing is returned as
    // last seen after five seconds.
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kStill) {
      break;
    }
  }
  return last;
}

std::optional<long> waitForCountAtMost(pid_t pid, ProcessCount count, long limit, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const std::optional<long> now = count(pid);
    // Counts before looking at the clock, so even a timeout of 0 gets one reading.
    if (!now || *now <= limit || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // The soft limit cannot go above the hard one. Reading it again afterwards reports what really
    // holds, even if setrlimit failed.
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace corvane::testing
