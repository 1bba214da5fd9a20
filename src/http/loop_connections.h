// The connections of one event loop and their deadlines: a coarse sweep, every
// tuning::kDeadlineSweep, ends each connection whose deadline has passed (http/limits.h's time
// limits) and keeps the loop's quiet streams open, and on the server's request the loop closes
// its oldest idle connection. A connection
// sets its deadline from the loop's clock, read at each sweep, so that the read path costs no
// clock and no timer.
//
// Thread safety: everything runs on the loop's own thread, except idleCount(), which any thread
// may read, and which the server reads to choose a loop to make room in.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>

#include "http/limits.h"

namespace corvane::http {

class Connection;

// What a connection of the set is doing, as far as its deadline goes.
enum class Phase : unsigned char {
  kIdle,     // no request begun: closed without an answer at its deadline
  kRequest,  // reading a request: answered 408 at its deadline
  kSending,  // the client does not read the answer: closed at its deadline
  kUntimed,  // a handler runs, or the connection is closing on its own timer
  // sending a stream (http/stream.h): untimed, never closed to make room at the bound (its page
  // would only come back at once, to be told to reload), kept open through proxies by a comment
  // the sweep sends when it has been quiet for tuning::kStreamKeepAlive
  kStreaming,
};

// The hook by which a connection is a member of its loop's set; it leaves the set when it is
// destroyed.
using LoopHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class LoopConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // With fibers, the loop's requests are each answered in a fiber of its own (base/fiber.h).
  LoopConnections(boost::asio::io_context& loop, TimeLimits limits, bool fibers = false);
  LoopConnections(const LoopConnections&) = delete;
  LoopConnections& operator=(const LoopConnections&) = delete;
  ~LoopConnections();  // where Connection is complete

  // Starts and stops the sweep; stop() lets the loop end once its connections have ended.
  void start();
  void stop();

  // Adds a connection; it stays until it is destroyed.
  void add(Connection& connection);

  const TimeLimits& limits() const { return limits_; }
  bool fibers() const { return fibers_; }
  // The time of the last sweep plus one sweep: a deadline set from it never comes early.
  Clock::time_point now() const { return now_; }

  // Kept by the connections as they enter and leave Phase::kIdle.
  void idleBegins() {
    idle_.store(idle_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void idleEnds() {
    idle_.store(idle_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  std::size_t idleCount() const { return idle_.load(std::memory_order_relaxed); }

  // Closes the connection that has been idle longest, if one has been idle for a sweep at least;
  // whether there was one.
  bool closeOldestIdle();

 private:
  void sweep();
  void schedule();

  boost::asio::steady_timer timer_;
  const TimeLimits limits_;
  const bool fibers_;
  Clock::time_point now_;
  bool stopped_ = false;
  boost::intrusive::list<Connection, boost::intrusive::base_hook<LoopHook>,
                         boost::intrusive::constant_time_size<false>>
      connections_;
  std::atomic<std::size_t> idle_{0};
};

}  // namespace corvane::http
