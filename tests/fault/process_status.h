// Figures of a running process from /proc/PID, for fault tests that report what the server
// costs: resident memory now and at its peak, its threads and its open sockets; and the
// descriptor limit that a server started by the test inherits.
//
// Thread safety: reads files; safe from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace corvane::testing {

// The number in the field `name` of /proc/PID/status ("VmHWM" and "VmRSS" are in KiB,
// "Threads" a count); nullopt when the process or the field is gone.
std::optional<long> processStatus(pid_t pid, std::string_view name);

// A count that a test follows over time; nullopt when the process is gone.
using ProcessCount = std::optional<long> (*)(pid_t pid);
std::optional<long> threadCount(pid_t pid);
// Descriptors of the process that are sockets (the listener and every open connection).
std::optional<long> openSocketCount(pid_t pid);

// The count once it has stopped changing for a moment (at most a few seconds): the baseline of
// a server whose last client has just gone.
std::optional<long> settledCount(pid_t pid, ProcessCount count);

// Waits, at most `timeoutMs`, until the count is at most `limit`; the last count seen (so that a
// failure can show it), or nullopt when the process is gone.
std::optional<long> waitForCountAtMost(pid_t pid, ProcessCount count, long limit, int timeoutMs);

// Raises this process's descriptor limit towards `wanted`; a server started afterwards inherits
// it. The limit that holds afterwards.
rlim_t raiseDescriptorLimit(rlim_t wanted);

}  // namespace corvane::testing
