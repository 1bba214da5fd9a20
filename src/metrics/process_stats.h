// What the kernel says of this process, for the conventional process_* metrics: its CPU time,
// memory, descriptors, threads and start time, read from /proc (Linux) at each scrape.
//
// Thread safety: a function over the process's /proc files; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::metrics {

struct ProcessStats {
  double cpuSeconds = 0;  // user and system
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openFiles = 0;            // descriptors open
  std::optional<std::uint64_t> maxFiles;  // RLIMIT_NOFILE's soft limit; none when unlimited
  std::uint64_t threads = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// nullopt when /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

}  // namespace corvane::metrics
