#include "fault/process_status.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace corvane::testing {

std::optional<long> processStatus(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<long> settledThreadCount(pid_t pid) {
  constexpr auto kStill = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<long> count = processStatus(pid, "Threads");
  auto since = std::chrono::steady_clock::now();
  while (count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::optional<long> now = processStatus(pid, "Threads");
    if (now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kStill) {
      break;
    }
  }
  return count;
}

std::optional<long> waitForThreadsAtMost(pid_t pid, long threads, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const std::optional<long> count = processStatus(pid, "Threads");
    if (!count || *count <= threads || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::testing
