// Points in time as RFC 3339 text in the server's local time zone, for the API records.
//
// The zone is the one glibc settles from the environment: TZ when set (UTC when set but empty or
// when it names no zone), else /etc/localtime, else UTC. It is read once per process, at the first
// call, and never again.
//
// Thread safety: appendRfc3339Local may be called from any number of threads at once. Changing TZ
// after the first call has no effect here, as long as nothing in the process calls tzset() or
// localtime() (which re-read TZ) again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

// A moment as the local wall clock shows it.
struct LocalTime {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long offsetSeconds = 0;  // east of UTC
};

// The local wall-clock time of `unixSeconds`; false when its local year is outside 0..9999, the
// offset is 24 hours or more, or the C library cannot convert it. Zone offsets are looked up
// once per hour of time and thread (the C library serialises every lookup behind one lock), so
// converting many times is cheap.
[[nodiscard]] bool toLocalTime(std::int64_t unixSeconds, LocalTime& out);

// The longest text appendRfc3339Local appends: "9999-12-31T23:59:59+23:59".
inline constexpr std::size_t kRfc3339LocalMaxSize = 25;

// Appends the instant `unixSeconds` (whole seconds since 1970-01-01T00:00:00Z) as
// YYYY-MM-DDTHH:MM:SS followed by "Z" when the local offset at that instant is zero, else by
// +HH:MM or -HH:MM. Returns false and appends nothing when the instant cannot be written: its
// local year is outside 0..9999, the offset is 24 hours or more, or the C library cannot convert
// it at all.
[[nodiscard]] bool appendRfc3339Local(std::string& out, std::int64_t unixSeconds);

}  // namespace corvane
