// Duration text: the short human form of an elapsed time used in request log lines, such as
// "1.234567ms", "2.5s" or "1h0m2.5s".
//
// Thread safety: a pure function; callable from any thread.
#pragma once

#include <chrono>
#include <string>

namespace corvane {

// The text of `d`: "0s" for zero; whole nanoseconds with "ns" below a microsecond; microseconds
// with up to three decimals and "µs" (U+00B5) below a millisecond; milliseconds with up to six
// decimals and "ms" below a second; from a second on, seconds with up to nine decimals and "s",
// preceded by minutes ("m") from a minute on and by hours ("h") from an hour on. Trailing zero
// decimals are dropped, with the point when none is left; a negative `d` gets a leading '-'.
// Every value of the 64-bit range is accepted, the most negative included.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace corvane
