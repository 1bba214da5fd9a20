/*
 * Creates a thread's counters for a route slot on first use, and sums the threads' counters for a
 * scrape. The owner publishes each set through an atomic pointer, which is how the summing thread
 * finds it.
 */
#include "http/request_metrics.h"

#include <string>

namespace corvane::http {

RouteCounters& RequestCounters::make(std::size_t slot) {
  owned_[slot] = std::make_unique<RouteCounters>();
  // Release pairs with the acquire in find(), so a scrape that sees the pointer also sees the
  // constructed counters.
  published_[slot].store(owned_[slot].get(), std::memory_order_release);
  return *owned_[slot];
}

void countUnrouted(std::string_view method, int status) {
  PerThread<RequestCounters>::mine()
      .route(kUnroutedSlot)
      .requests[detail::methodSlot(method)][detail::statusSlot(status)]
      .add();
}

std::string statusLabel(std::size_t slot) {
  if (slot < kCountedStatuses.size()) return std::to_string(kCountedStatuses[slot]);
  // The first class slot, 18, gives 0 + 1, so "1xx"; slot 22 gives "5xx".
  return std::to_string(slot - kCountedStatuses.size() + 1) + "xx";
}

RequestTotals requestTotals() {
  RequestTotals totals;
  totals.requests.resize(kRouteSlots);
  totals.durations.resize(kRouteSlots);
  PerThread<RequestCounters>::forEach([&totals](const RequestCounters& block) {
    for (std::size_t route = 0; route < kRouteSlots; ++route) {
      const RouteCounters* counters = block.find(route);
      if (counters == nullptr) continue;
      for (std::size_t method = 0; method < kMethodLabels.size(); ++method) {
        for (std::size_t status = 0; status < kStatusSlots; ++status) {
          totals.requests[route][method][status] += counters->requests[method][status].value();
        }
      }
      counters->durations.addTo(totals.durations[route]);
    }
  });
  return totals;
}

}  // namespace corvane::http
