// Figures of a running process from /proc/PID/status, for fault tests that report what the
// server costs: resident memory now and at its peak, and the number of its threads.
//
// Thread safety: reads a file; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace corvane::testing {

// The number in the field `name` of /proc/PID/status ("VmHWM" and "VmRSS" are in KiB,
// "Threads" a count); nullopt when the process or the field is gone.
std::optional<long> processStatus(pid_t pid, std::string_view name);

// The process's thread count once it has stopped changing for a moment (at most a few seconds):
// the baseline of a server whose last client has just gone.
std::optional<long> settledThreadCount(pid_t pid);

// Waits, at most `timeoutMs`, until the process has at most `threads` threads; the last count
// seen (so that a failure can show it), or nullopt when the process is gone.
std::optional<long> waitForThreadsAtMost(pid_t pid, long threads, int timeoutMs);

}  // namespace corvane::testing
