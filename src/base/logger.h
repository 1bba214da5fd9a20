// The process-wide line logger: every line is "YYYY/MM/DD HH:MM:SS message\n" in the local time
// zone, written to standard error. Request lines and fatal start-up lines both go through it.
//
// Thread safety: log() may be called from any thread; each line is built in full and written
// with one write(2) under the logger's lock, so lines of concurrent callers never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvane {

// "YYYY/MM/DD HH:MM:SS " for the given instant in the local time zone.
std::string logTimestamp(std::time_t when);

// Writes one line to standard error; a missing trailing newline is added. The result of the
// write is ignored: a logger has nowhere to report its own failure.
void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1 (no destructors run).
[[noreturn]] void logFatal(std::string_view message);

}  // namespace corvane
