// The connection pool of the PostgreSQL backend: it opens connections with the location's settings
// as they are needed (no limit on their number), lends each statement one connection of its own
// (each statement commits by itself) and keeps at most kMaxIdleConnections of them for reuse. A
// connection that broke (the server went away or restarted) is closed instead of kept, and an idle
// one is checked before it is lent again, so the pool serves again as soon as the server does.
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
#include "db/postgresql/connection.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/lease.h"
#include "db/postgresql/location.h"
#include "db/postgresql/transaction.h"

namespace corvane::db::postgresql {

// Idle connections kept for reuse: as many as a busy server uses at once (a request on each event
// loop, a write on each blocking thread). Opening one (TCP, TLS, authentication, a new server
// process) costs far more than a statement: with two kept, a loaded server spent its time
// reconnecting (one-item reads 9k/s with p99 over 100 ms, against 45k/s and 4 ms with these).
// Each idle connection holds a server process, so max_connections must allow for them.
inline constexpr std::size_t kMaxIdleConnections = 64;

// The pool of PostgreSQL connections (see db/connection_pool.h), and the handle that runs each
// statement on a connection of its own.
class Pool final : public ConnectionPool<Connection, ConnectSettings>, public DBTX {
 public:
  // Reads location (errors for one that cannot be parsed or used) but connects not yet.
  static Result<std::unique_ptr<Pool>> open(std::string_view location);

  // Makes sure a connection can be had; the first call connects (TLS, authentication).
  Status ping();

  // Leases one connection and runs "BEGIN" on it.
  Result<Transaction> begin();

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  explicit Pool(ConnectSettings settings)
      : ConnectionPool(std::move(settings), kMaxIdleConnections) {}
};

}  // namespace corvane::db::postgresql
