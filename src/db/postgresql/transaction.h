// A transaction on one leased connection, begun with "BEGIN" by Pool::begin(). Every statement run
// on it runs on that connection; a query set works on it like on the pool:
// `postgresql::Queries q(tx);`. A failed statement aborts the transaction on the server, so after
// one only the end of the transaction is useful.
//
// Thread safety: a Transaction is used by one thread at a time.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/lease.h"

namespace corvane::db::postgresql {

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

  // Runs "COMMIT". Either way the transaction is over afterwards; a transaction that the server
  // had aborted is rolled back and reported as a failed commit.
  Status commit();

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  friend class Pool;
  Transaction(Pool& pool, Lease lease) : pool_(&pool), lease_(std::move(lease)) {}

  // The transaction's connection for one statement, or why no statement may run.
  Result<Connection*> connection() const;
  // Ends the transaction, rolling back whatever is still open on the connection.
  void finish() noexcept;

  Pool* pool_;
  Lease lease_;  // empty once the transaction is over
};

}  // namespace corvane::db::postgresql
