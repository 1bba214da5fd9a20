/*
 * Writes a duration as text: below a second as one unit and its remainder, from a second on as
 * hours, minutes and seconds with the nanoseconds as decimals. Both paths work on an unsigned
 * magnitude, after the sign is written, and leave the decimals to appendFraction.
 */
#include "base/duration_text.h"

#include <cstdint>

namespace corvane {
namespace {

// Appends "." and the `digits` decimals of `fraction` without their trailing zeros; nothing when
// every decimal is zero.
void appendFraction(std::string& out, std::uint64_t fraction, int digits) {
  char decimals[9];
  int kept = 0;
  for (int i = digits - 1; i >= 0; --i) {
    decimals[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
    // Going from the last decimal to the first, the first nonzero one met fixes the length:
    // fraction 1050 with 6 digits is 001050, so kept becomes 5 and ".00105" is appended.
    if (kept == 0 && decimals[i] != '0') kept = i + 1;
  }
  if (kept == 0) return;
  out.push_back('.');
  out.append(decimals, static_cast<std::size_t>(kept));
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;

  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Negating in unsigned arithmetic keeps the most negative count representable.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  std::string out;
  if (count < 0) out.push_back('-');

  if (magnitude < kSecond) {
    std::uint64_t unit = 1;
    // With zero digits appendFraction's loop does not run, so whole nanoseconds get no point.
    int digits = 0;
    const char* suffix = "ns";
    if (magnitude >= kMillisecond) {
      unit = kMillisecond;
      digits = 6;
      suffix = "ms";
    } else if (magnitude >= kMicrosecond) {
      unit = kMicrosecond;
      digits = 3;
      suffix = "\u00b5s";
    }
    out.append(std::to_string(magnitude / unit));
    appendFraction(out, magnitude % unit, digits);
    out.append(suffix);
    return out;
  }

  const std::uint64_t seconds = magnitude / kSecond;
  if (seconds >= 3600) out.append(std::to_string(seconds / 3600)).push_back('h');
  // The test uses the total seconds, so zero minutes still show after hours: 3602 seconds give
  // "1h", then 3602 / 60 % 60 = 0 as "0m", then "2".
  if (seconds >= 60) out.append(std::to_string(seconds / 60 % 60)).push_back('m');
  out.append(std::to_string(seconds % 60));
  appendFraction(out, magnitude % kSecond, 9);
  out.push_back('s');
  return out;
}

}  // namespace corvane
