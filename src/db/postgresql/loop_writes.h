// The PostgreSQL connections of one event loop for its writes: a write that a fiber of the loop
// runs takes one of them for its transaction, and parks whenever it waits for the database (its
// socket in the loop's reactor), so that the loop serves its other connections meanwhile and no
// thread is woken on the write's way. A write that finds them all taken parks until one is given
// back, in the order they came.
//
// A connection opens when a write first needs it (on the loop's thread, as a pipeline's does) and
// again after it broke. A write that cannot have one gives up before it sends anything
// (base/waiting.h): its request is served again on the blocking pool. So does a write whose
// attempt gave up before it reached the store: that attempt is never answered, and its write must
// not be made. A connection that broke or was left busy is found out when it is next taken
// (before anything is sent on it), closed and opened anew, and the break is told to the blocking
// pool, as a pipeline tells it.
//
// Thread safety: everything on the loop's thread; take() only inside a fiber.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/fiber.h"
#include "base/result.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/location.h"
#include "db/postgresql/loop_socket.h"

namespace corvane::db::postgresql {

class LoopWrites {
 private:
  struct Slot;

 public:
  // For the calling thread, which runs loop, with up to `connections` connections; settings must
  // outlive the object, and broke is called whenever one of its connections is found broken.
  LoopWrites(boost::asio::io_context& loop, const ConnectSettings& settings,
             std::size_t connections, std::function<void()> broke);
  LoopWrites(const LoopWrites&) = delete;
  LoopWrites& operator=(const LoopWrites&) = delete;
  ~LoopWrites();

  // One connection, the holder's until it goes.
  class Held {
   public:
    Held() = default;  // none: the write runs on a pooled connection
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          slot_(std::exchange(other.slot_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    explicit operator bool() const { return slot_ != nullptr; }
    Connection& connection() const;

   private:
    friend class LoopWrites;
    Held(LoopWrites& owner, Slot& slot) : owner_(&owner), slot_(&slot) {}
    LoopWrites* owner_ = nullptr;
    Slot* slot_ = nullptr;
  };

  // For a write of the calling code: none unless it runs in a fiber on a thread that has a
  // LoopWrites; else one of that loop's connections, open, once one is free; the ErrorKind::kGaveUp
  // error when none can be opened or the attempt has already given up.
  static Result<Held> take();

 private:
  // A write waiting for a connection: its fiber, and the slot it is handed.
  struct Waiter {
    fiber::Parked parked;
    Slot* slot = nullptr;
  };

  Result<Held> takeHere();
  // Opens the slot's connection unless it is open and can serve; false when it cannot be had.
  bool ready(Slot& slot);
  void giveBack(Slot& slot);

  boost::asio::io_context& loop_;
  const ConnectSettings& settings_;
  const std::function<void()> broke_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Waiter*> waiting_;
  std::chrono::steady_clock::time_point nextOpen_{};  // after a failed open, none before
};

}  // namespace corvane::db::postgresql
