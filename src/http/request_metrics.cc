#include "http/request_metrics.h"

#include <string>

namespace corvane::http {
namespace {

struct Block {
  std::array<std::array<std::array<OwnCounter, kStatusSlots>, kMethodLabels.size()>, kRouteSlots>
      requests;
  std::array<DurationHistogram, kRouteSlots> durations;
};

using Blocks = PerThread<Block>;

// Told by length first: most methods differ in it.
std::size_t methodSlot(std::string_view method) {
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

constexpr std::array<unsigned char, 600> kStatusSlotOf = [] {
  std::array<unsigned char, 600> slots{};
  for (std::size_t status = 100; status < 600; ++status) {
    slots[status] = static_cast<unsigned char>(kCountedStatuses.size() + status / 100 - 1);
  }
  for (std::size_t i = 0; i < kCountedStatuses.size(); ++i) {
    slots[static_cast<std::size_t>(kCountedStatuses[i])] = static_cast<unsigned char>(i);
  }
  return slots;
}();

std::size_t statusSlot(int status) {
  // A status outside 100-599 cannot be written in an answer's status line; the 5xx class holds it.
  if (status < 100 || status >= 600) return kStatusSlots - 1;
  return kStatusSlotOf[static_cast<std::size_t>(status)];
}

}  // namespace

void countRequest(std::size_t route, std::string_view method, int status,
                  std::chrono::nanoseconds elapsed) {
  Block& block = Blocks::mine();
  if (route > kUnroutedSlot) route = kUnroutedSlot;
  block.requests[route][methodSlot(method)][statusSlot(status)].add();
  block.durations[route].observe(kDurationBounds,
                                 elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()));
}

void countUnrouted(std::string_view method, int status) {
  Blocks::mine().requests[kUnroutedSlot][methodSlot(method)][statusSlot(status)].add();
}

std::string statusLabel(std::size_t slot) {
  if (slot < kCountedStatuses.size()) return std::to_string(kCountedStatuses[slot]);
  return std::to_string(slot - kCountedStatuses.size() + 1) + "xx";
}

RequestTotals requestTotals() {
  RequestTotals totals;
  totals.requests.resize(kRouteSlots);
  totals.durations.resize(kRouteSlots);
  Blocks::forEach([&totals](const Block& block) {
    for (std::size_t route = 0; route < kRouteSlots; ++route) {
      for (std::size_t method = 0; method < kMethodLabels.size(); ++method) {
        for (std::size_t status = 0; status < kStatusSlots; ++status) {
          totals.requests[route][method][status] += block.requests[route][method][status].value();
        }
      }
      block.durations[route].addTo(totals.durations[route]);
    }
  });
  return totals;
}

}  // namespace corvane::http
