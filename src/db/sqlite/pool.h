// The connection pool of the SQLite backend: it opens connections with the location's settings as
// they are needed, lends each statement one connection of its own (each statement commits by
// itself) and keeps at most kMaxIdleConnections of them for reuse. An in-memory location is the
// exception: its database lives only as long as its connection, so the pool keeps exactly one
// connection, never closes it while open, and callers wait for it in turn.
//
// Thread safety: every member may be called from any thread at any time. Every lease (row sets,
// transactions) must have ended before the Pool is destroyed. On an in-memory store a thread that
// holds the one connection (an open row set or transaction) must not ask the pool for another.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/dbtx.h"
#include "db/sqlite/lease.h"
#include "db/sqlite/location.h"
#include "base/mutex.h"
#include "db/sqlite/transaction.h"

namespace corvane::db::sqlite {

inline constexpr std::size_t kMaxIdleConnections = 2;

struct PoolStats {
  std::size_t open = 0;  // connections open, lent or idle
  std::size_t idle = 0;  // connections waiting for reuse
};

class Pool final : public DBTX {
 public:
  // Reads location (errors for a bad option) but opens no connection yet.
  static Result<std::unique_ptr<Pool>> open(std::string_view location);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;  // closes the pool

  // Makes sure a connection can be had; the first call opens (and creates) the database file.
  Status ping();

  // Leases one connection and runs "BEGIN IMMEDIATE" on it.
  Result<Transaction> begin();

  // Closes the idle connections; lent ones are closed as they come back. Afterwards every
  // operation fails with the closed error. Safe to repeat.
  Status close();

  bool closed() const;
  PoolStats stats() const;

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  friend Lease;

  explicit Pool(OpenSettings settings) : settings_(std::move(settings)) {}

  // An idle connection, or a new one, or (for an in-memory store) the only one once it is free.
  Result<Lease> acquire() CORVANE_EXCLUDES(mu_);
  // Takes back a connection whose lease ended.
  void giveBack(std::unique_ptr<Connection> conn) noexcept CORVANE_EXCLUDES(mu_);
  bool mustWait() const CORVANE_REQUIRES(mu_);

  const OpenSettings settings_;
  mutable Mutex mu_;
  CondVar changed_;  // a connection came back, the first one opened or failed, or the pool closed
  std::vector<std::unique_ptr<Connection>> idle_ CORVANE_GUARDED_BY(mu_);
  std::size_t open_ CORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ CORVANE_GUARDED_BY(mu_) = false;
  // Whether the database is in memory is known once the first connection has opened; until then a
  // second connection is not opened.
  bool kindKnown_ CORVANE_GUARDED_BY(mu_) = false;
  bool inMemory_ CORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::db::sqlite
