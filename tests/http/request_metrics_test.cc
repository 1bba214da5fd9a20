// The request counters summed over the threads that counted: each request counts once, by its
// route, its method (outside the fixed set: "other") and its status (outside the statuses the
// server sends: its class), and its time in the route's histogram, whose buckets the count
// reaches exactly.
#include "http/request_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::http {
namespace {

// ADD_FAILURE records the failure without leaving the function, so an unknown label still needs an
// index within the array: 0.
std::size_t methodIndex(std::string_view label) {
  for (std::size_t i = 0; i < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == label) return i;
  }
  ADD_FAILURE() << label;
  return 0;
}

// Finds the slot by asking statusLabel for the label of one after another, so the tests do not
// depend on the order of the slots.
std::size_t statusIndex(std::string_view label) {
  for (std::size_t i = 0; i < kStatusSlots; ++i) {
    if (statusLabel(i) == label) return i;
  }
  ADD_FAILURE() << label;
  return 0;
}

std::uint64_t countOf(const RequestTotals& totals, std::size_t route, std::string_view method,
                      std::string_view status) {
  return totals.requests[route][methodIndex(method)][statusIndex(status)];
}

TEST(RequestMetricsTest, EachRequestCountsOnceUnderBoundedLabelsWhicheverThreadCountedIt) {
  // The first three fields go into countRequest, the last three name the series that must grow.
  // Methods match by case, so "get" counts as "other"; 999 lies above the known classes and counts
  // as "5xx"; a route past the counted ones, even SIZE_MAX, falls into kUnroutedSlot instead of
  // indexing out of range.
  const struct {
    std::size_t route;
    std::string method;
    int status;
    std::size_t countedRoute;
    std::string countedMethod;
    std::string countedStatus;
  } cases[] = {
      {3, "GET", 200, 3, "GET", "200"},
      {3, "HEAD", 304, 3, "HEAD", "304"},
      {4, "PUT", 412, 4, "PUT", "412"},
      {4, "get", 200, 4, "other", "200"},
      {5, "BREW", 418, 5, "other", "4xx"},
      {6, "DELETE", 299, 6, "DELETE", "2xx"},
      {7, "OPTIONS", 999, 7, "OPTIONS", "5xx"},
      {kMaxCountedRoutes + 5, "POST", 201, kUnroutedSlot, "POST", "201"},
      {SIZE_MAX, "PATCH", 404, kUnroutedSlot, "other", "404"},
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  // The counters belong to the whole process and other tests add to them, so the checks compare
  // differences with this snapshot, not totals.
  const RequestTotals before = requestTotals();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cases] {
      for (int i = 0; i < kEach; ++i) {
        for (const auto& c : cases) {
          countRequest(c.route, c.method, c.status, std::chrono::microseconds(300));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Taken after the joins: no count is still on its way, and what the ended threads counted must
  // still be in the sum.
  const RequestTotals after = requestTotals();
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.route) + " " + c.method + " " + std::to_string(c.status);
    // No two cases share a series.
    EXPECT_EQ(countOf(after, c.countedRoute, c.countedMethod, c.countedStatus) -
                  countOf(before, c.countedRoute, c.countedMethod, c.countedStatus),
              std::uint64_t{kThreads * kEach})
        << what;
  }
  // 300 us: above the 250 us bound, within the 500 us one.
  const DurationHistogram::Totals& was = before.durations[3];
  const DurationHistogram::Totals& is = after.durations[3];
  EXPECT_EQ(is.counts[1] - was.counts[1], 0u);
  // Two cases use route 3, GET and HEAD, so 2 * 4 * 250 = 2000 requests land in this bucket. The
  // sum is in nanoseconds: 300 us is 300'000, which makes 600'000'000 in all.
  EXPECT_EQ(is.counts[2] - was.counts[2], std::uint64_t{2 * kThreads * kEach});
  EXPECT_EQ(is.sum - was.sum, std::uint64_t{2 * kThreads * kEach} * 300'000);
}

TEST(RequestMetricsTest, UnroutedRequestsCountWithoutATime) {
  const RequestTotals before = requestTotals();
  // Counted on a thread that has ended before the totals are read, so its counts must outlast it.
  std::thread([] {
    countUnrouted("GET", 404);
    countUnrouted("M-SEARCH", 405);
  }).join();
  const RequestTotals after = requestTotals();
  EXPECT_EQ(
      countOf(after, kUnroutedSlot, "GET", "404") - countOf(before, kUnroutedSlot, "GET", "404"),
      1u);
  EXPECT_EQ(countOf(after, kUnroutedSlot, "other", "405") -
                countOf(before, kUnroutedSlot, "other", "405"),
            1u);
  // The slot's counts grew, but its time must not: countUnrouted is given no duration.
  EXPECT_EQ(after.durations[kUnroutedSlot].sum, before.durations[kUnroutedSlot].sum);
}

}  // namespace
}  // namespace corvane::http
