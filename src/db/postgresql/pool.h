// The connection pool of the PostgreSQL backend: it opens connections with the location's settings
// as they are needed (no limit on their number), lends each statement one connection of its own
// (each statement commits by itself) and keeps some of them for reuse (base/tuning.h). A
// connection that broke (the server went away or restarted) is closed instead of kept, and an idle
// one is checked before it is lent again, so the pool serves again as soon as the server does.
// A statement run by a fiber of an event loop that has its LoopReads goes into that loop's
// pipelined connection instead (db/postgresql/loop_reads.h), and a write's transaction there
// takes one of the loop's own connections (db/postgresql/loop_writes.h).
//
// Thread safety: every member may be called from any thread at any time. Every lease (that is,
// every Transaction) must have ended before the Pool is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "db/connection_pool.h"
#include "base/result.h"
#include "base/tuning.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/lease.h"
#include "db/postgresql/location.h"
#include "db/postgresql/transaction.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::db::postgresql {

// The pool of PostgreSQL connections (see db/connection_pool.h), and the handle that runs each
// statement on a connection of its own.
class Pool final : public ConnectionPool<Connection, ConnectSettings>, public DBTX {
 public:
  // Reads location (errors for one that cannot be parsed or used) but connects not yet; its
  // connections prepare their statements when prepareStatements is set (ConnectSettings).
  static Result<std::unique_ptr<Pool>> open(std::string_view location, bool prepareStatements = true);

  // Leases one connection and runs "BEGIN" on it.
  Result<Transaction> begin() { return Transaction::begin(*this); }

  // What the event loop that runs loop has of its own, made on its thread: the connection its
  // reads are pipelined over (db/postgresql/loop_reads.h) and `writeConnections` for its writes
  // (db/postgresql/loop_writes.h). The pool must outlive them, and drops its idle connections
  // when one of theirs breaks.
  std::shared_ptr<void> forLoop(boost::asio::io_context& loop, std::size_t writeConnections);

  // A pool of its own over the same location, keeping one idle connection: for a thread whose
  // periodic reads should hold no connection of this one (the webhook deliveries').
  std::unique_ptr<Pool> sibling() const { return std::unique_ptr<Pool>(new Pool(settings(), 1)); }

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

  // For a connection of a caller's own (the change listener's), outside the pool.
  using ConnectionPool::settings;

 private:
  explicit Pool(ConnectSettings settings, std::size_t maxIdle = tuning::kPostgreSQLIdleConnections)
      : ConnectionPool(std::move(settings), maxIdle) {}
};

}  // namespace corvane::db::postgresql
