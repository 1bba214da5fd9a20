#include "http/loop_connections.h"

#include "base/tuning.h"
#include "http/connection.h"

namespace corvane::http {

LoopConnections::LoopConnections(boost::asio::io_context& loop, TimeLimits limits, bool fibers)
    : timer_(loop),
      limits_(limits),
      fibers_(fibers),
      now_(Clock::now() + tuning::kDeadlineSweep) {}

LoopConnections::~LoopConnections() = default;

void LoopConnections::start() { schedule(); }

void LoopConnections::stop() {
  stopped_ = true;
  timer_.cancel();
}

void LoopConnections::add(Connection& connection) { connections_.push_back(connection); }

void LoopConnections::schedule() {
  if (stopped_) return;
  timer_.expires_after(tuning::kDeadlineSweep);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void LoopConnections::sweep() {
  const Clock::time_point now = Clock::now();
  now_ = now + tuning::kDeadlineSweep;
  // expire() only cancels the connection's pending step, whose end comes later through the loop,
  // so no connection leaves the set during the walk.
  for (Connection& connection : connections_) {
    if (connection.deadline() <= now) connection.expire();
    if (connection.phase() == Phase::kStreaming) connection.keepStreamAlive();
  }
  schedule();
}

bool LoopConnections::closeOldestIdle() {
  // Idle since before the last sweep but one: a younger connection may just not have been read.
  const Clock::time_point settled = now_ + limits_.idle - 2 * tuning::kDeadlineSweep;
  Connection* oldest = nullptr;
  for (Connection& connection : connections_) {
    if (connection.phase() == Phase::kIdle && connection.deadline() <= settled &&
        (oldest == nullptr || connection.deadline() < oldest->deadline())) {
      oldest = &connection;
    }
  }
  if (oldest == nullptr) return false;
  oldest->expire();
  return true;
}

}  // namespace corvane::http
