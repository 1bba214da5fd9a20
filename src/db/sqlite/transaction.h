// A transaction on one leased connection: begun with "BEGIN IMMEDIATE" by Pool::begin(), so a
// read-then-write sequence waits on the busy timeout instead of failing with "database is locked".
// Every statement run on it runs on that connection; a query set works on it like on the pool:
// `sqlite::Queries q(tx);`.
//
// Thread safety: a Transaction is used by one thread at a time. While it is open on an in-memory
// store it holds the pool's only connection, so that thread must not use the pool meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/dbtx.h"
#include "db/sqlite/lease.h"

namespace corvane::db::sqlite {

class Pool;

class Transaction final : public DBTX {
 public:
  // A moved-from Transaction is ended; a query set built over it must not be used any more.
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless commit() succeeded, and gives the connection back to the pool.
  ~Transaction() override;

  // Runs "COMMIT". Either way the transaction is over afterwards: a failed commit is rolled back.
  Status commit();

  // True when a statement of this transaction has changed a row, also when a savepoint undid it
  // since: the engine then counts the commit as a change of the file.
  bool changedRows() const;

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  friend class Pool;
  Transaction(Pool& pool, Lease lease);

  // A lease on the transaction's connection for one statement, or why no statement may run.
  Result<Lease> statementLease() const;
  // Ends the transaction, rolling back whatever is still open on the connection.
  void finish() noexcept;

  Pool* pool_;
  Lease lease_;  // empty once the transaction is over
  std::int64_t rowsChangedBefore_;
};

}  // namespace corvane::db::sqlite
