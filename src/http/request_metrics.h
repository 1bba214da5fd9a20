// The server's count of the requests it answered, by route, method and status, and how long the
// routes' handlers took: what GET /metrics reports of them. Each thread that answers counts into
// a block of its own (base/per_thread.h), so the request path takes no lock and shares no cache
// line; a scrape sums the blocks.
//
// Every label set is bounded whatever the clients send: a route is its place among the router's
// routes (never the path), a method outside the fixed set is "other", and a status outside the
// ones this server sends counts under its class ("4xx").
//
// Thread safety: countRequest() and countUnrouted() from any thread, into its own counters;
// requestTotals() from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/histogram.h"
#include "base/per_thread.h"
#include "http/limits.h"

namespace corvane::http {

// The methods counted apart; every other one is counted as "other".
inline constexpr std::array<std::string_view, 7> kMethodLabels = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "other"};

// The statuses counted apart, those this server sends; others count as their class, "1xx" to
// "5xx", after them.
inline constexpr std::array<int, 18> kCountedStatuses = {
    200, 201, 204, 301, 304, 400, 401, 403, 404, 405, 408, 412, 413, 414, 415, 431, 500, 503};
inline constexpr std::size_t kStatusSlots = kCountedStatuses.size() + 5;

// The route slot of the requests that no route served: the router's own answers (301, 404, 405,
// 414) and those refused before a route was looked for (400, 408, 413, 431, 503).
inline constexpr std::size_t kUnroutedSlot = kMaxCountedRoutes;
inline constexpr std::size_t kRouteSlots = kMaxCountedRoutes + 1;

// Upper bounds of the request duration buckets, in nanoseconds: 100 us to 10 s. A kept read takes
// tens of microseconds, a write its commit's milliseconds.
inline constexpr HistogramBounds<16> kDurationBounds = {
    100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
using DurationHistogram = Histogram<kDurationBounds.size()>;

// One thread's counters of one route slot.
struct RouteCounters {
  std::array<std::array<OwnCounter, kStatusSlots>, kMethodLabels.size()> requests;
  DurationHistogram durations;
};

// The counters of one thread, of each route slot that it counted a request of: a thread that
// serves a few routes (a blocking pool's thread serves writes alone) holds a few slots' counters.
class RequestCounters {
 public:
  // The owning thread's counters of the slot, made at its first request there.
  RouteCounters& route(std::size_t slot) {
    RouteCounters* counters = published_[slot].load(std::memory_order_relaxed);
    if (counters == nullptr) [[unlikely]]
      return make(slot);
    return *counters;
  }
  // For any thread: the slot's counters, or null while the owner counted none there.
  const RouteCounters* find(std::size_t slot) const {
    return published_[slot].load(std::memory_order_acquire);
  }

 private:
  [[gnu::noinline]] RouteCounters& make(std::size_t slot);

  std::array<std::unique_ptr<RouteCounters>, kRouteSlots> owned_;
  std::array<std::atomic<RouteCounters*>, kRouteSlots> published_{};  // owned_'s, once made
};

namespace detail {

// Told by length first: most methods differ in it.
inline std::size_t methodSlot(std::string_view method) {
  switch (method.size()) {
    case 3:
      if (method == "GET") return 0;
      if (method == "PUT") return 3;
      break;
    case 4:
      if (method == "HEAD") return 1;
      if (method == "POST") return 2;
      break;
    case 6:
      if (method == "DELETE") return 4;
      break;
    case 7:
      if (method == "OPTIONS") return 5;
      break;
  }
  return kMethodLabels.size() - 1;
}

inline constexpr std::array<unsigned char, 600> kStatusSlotOf = [] {
  std::array<unsigned char, 600> slots{};
  for (std::size_t status = 100; status < 600; ++status) {
    slots[status] = static_cast<unsigned char>(kCountedStatuses.size() + status / 100 - 1);
  }
  for (std::size_t i = 0; i < kCountedStatuses.size(); ++i) {
    slots[static_cast<std::size_t>(kCountedStatuses[i])] = static_cast<unsigned char>(i);
  }
  return slots;
}();

inline std::size_t statusSlot(int status) {
  // A status outside 100-599 cannot be written in a status line; the 5xx class holds it.
  if (status < 100 || status >= 600) return kStatusSlots - 1;
  return kStatusSlotOf[static_cast<std::size_t>(status)];
}

}  // namespace detail

// A request a route's handler answered: `route` is its place in Router::routes(), those from
// kMaxCountedRoutes on counting as unrouted; `elapsed` is the handler's time. Inline: it is on
// the path of every request.
inline void countRequest(std::size_t route, std::string_view method, int status,
                         std::chrono::nanoseconds elapsed) {
  RouteCounters& counters =
      PerThread<RequestCounters>::mine().route(route > kUnroutedSlot ? kUnroutedSlot : route);
  counters.requests[detail::methodSlot(method)][detail::statusSlot(status)].add();
  counters.durations.observe(kDurationBounds,
                             elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()));
}

// A request that no route served; its time is not measured. Out of line: it is on the paths of
// the answers that are not a route's, which should not grow the ones that are.
void countUnrouted(std::string_view method, int status);

// The label of a status slot: "404", or "4xx" for the class slots.
std::string statusLabel(std::size_t slot);

// The sums over every thread.
struct RequestTotals {
  // [route slot][method][status slot]
  std::vector<std::array<std::array<std::uint64_t, kStatusSlots>, kMethodLabels.size()>> requests;
  // [route slot], of the routed requests only
  std::vector<DurationHistogram::Totals> durations;
};
RequestTotals requestTotals();

}  // namespace corvane::http
