// The process-wide line logger: every line is "YYYY/MM/DD HH:MM:SS message\n" in the local time
// zone, written to standard error. Request lines and fatal start-up lines both go through it.
//
// Thread safety: logLine() may be called from any thread; each line is built in full, and
// whole lines are written in the order they were logged, never interleaved with one another, by a
// thread of the logger's own within about a millisecond.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvane {

// "YYYY/MM/DD HH:MM:SS " for the given instant in the local time zone.
std::string logTimestamp(std::time_t when);

// Queues one line for standard error; a missing trailing newline is added. Lines logged close
// together go out in one write; what is queued is written at the latest when the process exits.
void logLine(std::string_view message);

// Writes the line and every line queued before it, then ends the process at once with status 1
// (no destructors run).
[[noreturn]] void logFatal(std::string_view message);

}  // namespace corvane
