// The connection pool of the SQLite backend: each statement runs on a connection of its own and
// commits by itself. An in-memory location's database lives only as long as its connection, so
// the pool keeps exactly that one connection while it is open, and callers wait for it in turn.
// On a file outside WAL mode its reading row sets and its transactions' commits meet at a gate
// (db/sqlite/commit_gate.h), so that its readers wait for its commits instead of polling.
//
// Thread safety: every member may be called from any thread at any time. Every lease (row sets,
// transactions) must have ended before the Pool is destroyed. On an in-memory store a thread that
// holds the one connection (an open row set or transaction) must not ask the pool for another.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tuning.h"
#include "db/connection_pool.h"
#include "db/sqlite/commit_gate.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/dbtx.h"
#include "db/sqlite/lease.h"
#include "db/sqlite/location.h"
#include "db/sqlite/transaction.h"
#include "db/sqlite/wal_checkpointer.h"

namespace corvane::db::sqlite {

namespace detail {
// Holds the checkpointer of a pool as its first base, so that it is made before the pool's
// connections, which report to it, and outlives them.
struct CheckpointerHolder {
  explicit CheckpointerHolder(const OpenSettings& settings) : checkpointer(settings) {}
  WalCheckpointer checkpointer;
};
}  // namespace detail

// The pool of SQLite connections (see db/connection_pool.h), and the handle that runs each
// statement on a connection of its own. Its connections' commits in WAL mode leave checkpoints to
// the pool's checkpointer (db/sqlite/wal_checkpointer.h).
class Pool final : private detail::CheckpointerHolder,
                   public ConnectionPool<Connection, OpenSettings>,
                   public DBTX {
 public:
  // Reads location (errors for a bad option, and for one it would not serve as written: see
  // checkUsable) but opens no connection yet.
  static Result<std::unique_ptr<Pool>> open(std::string_view location);

  // Leases one connection and runs "BEGIN IMMEDIATE" on it.
  Result<Transaction> begin() { return Transaction::begin(*this); }

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  // A row set of a statement that only reads holds the commit gate until it closes.
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

  // The gate held for the commit of a transaction on connection, when its reads meet commits;
  // otherwise, or when the readers inside do not leave within the busy timeout, an empty hold.
  CommitGate::Hold closeGateForCommit(const Connection& connection);
  // See CommitGate::yieldToReaders.
  void yieldToReaders() { gate_.yieldToReaders(tuning::kMaxReaderTurn); }

  // Checkpoints that the checkpointer has run on its own thread.
  int backgroundCheckpoints() const { return checkpointer.passes(); }

 private:
  explicit Pool(OpenSettings settings)
      : CheckpointerHolder(settings),
        ConnectionPool(reportingTo(std::move(settings), checkpointer),
                       tuning::kSQLiteIdleConnections, tuning::kSQLiteMaxConnections) {}

  static OpenSettings reportingTo(OpenSettings settings, WalCheckpointer& checkpointer) {
    settings.checkpointer = &checkpointer;
    return settings;
  }

  CommitGate gate_;
};

}  // namespace corvane::db::sqlite
