// One PostgreSQL connection of an event loop, in pipeline mode: the reads of the loop's requests,
// each in a fiber of its own (base/fiber.h), send their statements into it and park until their
// results come, so that the loop serves its other connections meanwhile and the reads in flight
// share round trips. The connection's socket waits in the loop's reactor (through a duplicate of
// its descriptor) only while a statement is in flight, so an idle pipeline keeps no loop running.
//
// The connection opens on the first read, which parks while it connects
// (db/postgresql/loop_socket.h), as do the reads that come meanwhile, and again after it broke. A
// read that cannot have it, or whose connection broke before its result came, gives up
// (base/waiting.h): its request is served again on the blocking
// pool, as one is that would have waited, and answered from there. A break is told to that pool,
// whose idle connections the same cause has likely broken too (ConnectionPool::dropIdle).
//
// Thread safety: everything on the loop's thread; exec() only inside a fiber.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/fiber.h"
#include "base/result.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/location.h"
#include "db/postgresql/loop_socket.h"

namespace corvane::db::postgresql {

class Pipeline {
 public:
  // settings must outlive the pipeline, which must outlive every read in flight on it; broke is
  // called, on the loop's thread, each time the connection is found broken.
  Pipeline(boost::asio::io_context& loop, const ConnectSettings& settings,
           std::function<void()> broke)
      : loop_(loop), settings_(settings), broke_(std::move(broke)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Runs text with args as Connection::exec would, the calling fiber parked until the result
  // has come; the ErrorKind::kGaveUp error when the connection could not be had or broke.
  Result<ResultHandle> exec(std::string_view text, std::span<const Arg> args);

  // Statements sent whose results have not all come.
  std::size_t inFlight() const { return link_ ? link_->waiting.size() : 0; }

 private:
  // A read in flight: its fiber, parked, and what its statement gave so far.
  struct Waiter {
    fiber::Parked parked;
    std::string_view text;
    bool preparing = false;  // its prepare's result comes first, and has not come yet
    bool broken = false;     // the connection went before the statement's sync point
    ResultHandle result;
    std::optional<Error> error;  // the first: a refused prepare aborts the statement after it
  };

  // One open connection and its socket, replaced when it breaks; the loop's handlers hold it, so
  // that one that completes after a replacement finds it apart.
  struct Link {
    explicit Link(boost::asio::io_context& loop) : socket(loop) {}
    LoopSocket socket;  // the connection waited in it while it opened, so it goes last
    std::unique_ptr<Connection> conn;
    std::deque<Waiter*> waiting;  // in the order their statements were sent
    bool reading = false;
    bool writing = false;
  };

  bool ready();
  void flush(const std::shared_ptr<Link>& link);
  void awaitReadable(const std::shared_ptr<Link>& link);
  void readable(const std::shared_ptr<Link>& link);
  void deliver(Link& link);
  // Drops the connection; its reads in flight are resumed from the loop, with nothing, and give up.
  void breakOff();

  boost::asio::io_context& loop_;
  const ConnectSettings& settings_;
  const std::function<void()> broke_;
  std::shared_ptr<Link> link_;
  std::chrono::steady_clock::time_point nextOpen_{};  // after a failed open, none before
  bool opening_ = false;  // a read's fiber is opening the connection, parked meanwhile
  std::vector<fiber::Parked*> awaitingOpen_;  // the reads that came meanwhile, parked
};

}  // namespace corvane::db::postgresql
