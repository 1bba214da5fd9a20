// A histogram of one writer thread: fixed upper bounds (in the unit observed, nanoseconds or a
// count), a counter per bucket and the sum. observe() finds the bucket by a scan from the lowest
// bound, which for the small values most observations have ends after a few comparisons; a
// reader adds the counts into a Totals while the writer goes on.
//
// Thread safety: observe() from the one thread that owns the histogram; addTo() from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/per_thread.h"

namespace corvane {

template <std::size_t N>
using HistogramBounds = std::array<std::uint64_t, N>;

template <std::size_t N>
class Histogram {
 public:
  // What a reader sums: the count of each bucket on its own (not cumulative), the last one past
  // every bound, and the sum of the values observed.
  struct Totals {
    std::array<std::uint64_t, N + 1> counts{};
    std::uint64_t sum = 0;
  };

  void observe(const HistogramBounds<N>& bounds, std::uint64_t value) {
    std::size_t bucket = 0;
    while (bucket < N && value > bounds[bucket]) ++bucket;
    counts_[bucket].add();
    sum_.add(value);
  }

  void addTo(Totals& totals) const {
    for (std::size_t i = 0; i <= N; ++i) totals.counts[i] += counts_[i].value();
    totals.sum += sum_.value();
  }

 private:
  std::array<OwnCounter, N + 1> counts_;
  OwnCounter sum_;
};

}  // namespace corvane
