/*
 * Checks durationText against exact texts, from zero up through each unit to both ends of the
 * 64-bit range. Below one second the text uses a single unit with a decimal fraction; from a
 * minute on it is split into parts.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane {
namespace {

using std::chrono::nanoseconds;

struct Case {
  std::int64_t nanos;
  std::string text;
};

// The micro sign is U+00B5, two bytes in UTF-8; spelled out so the bytes are checked, not a
// look-alike letter.
const std::string kMicro = "\xc2\xb5";

TEST(DurationText, Table) {
  // 3'602'500'000'000 is 3602.5 seconds, one hour and 2.5 seconds, and the zero minutes are still
  // written: "1h0m2.5s". The minimum ends one nanosecond beyond the maximum, as its magnitude
  // doesn't fit the signed type.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1" + kMicro + "s"},
      {1'500, "1.5" + kMicro + "s"},
      {1'001, "1.001" + kMicro + "s"},
      {999'999, "999.999" + kMicro + "s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {1'020'000, "1.02ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {61'000'000'000, "1m1s"},
      {3'599'000'000'000, "59m59s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'602'500'000'000, "1h0m2.5s"},
      {7'200'000'000'000, "2h0m0s"},
      {90'061'000'000'000, "25h1m1s"},
      {-1, "-1ns"},
      {-1'500, "-1.5" + kMicro + "s"},
      {-1'234'567, "-1.234567ms"},
      {-1'500'000'000, "-1.5s"},
      {-3'602'500'000'000, "-1h0m2.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The count identifies the failing row, as rows have no names.
    EXPECT_EQ(durationText(nanoseconds(c.nanos)), c.text) << "nanoseconds: " << c.nanos;
  }
}

}  // namespace
}  // namespace corvane
