#include "db/sqlite/transaction.h"

#include <utility>

#include "db/sqlite/connection.h"
#include "db/sqlite/pool.h"

namespace corvane::db::sqlite {

Transaction::Transaction(Pool& pool, Lease lease)
    : pool_(&pool), lease_(std::move(lease)), rowsChangedBefore_(lease_.connection().rowsChanged()) {}

Transaction::Transaction(Transaction&& other) noexcept
    : DBTX(other),
      pool_(other.pool_),
      lease_(std::move(other.lease_)),
      rowsChangedBefore_(other.rowsChangedBefore_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    finish();
    pool_ = other.pool_;
    lease_ = std::move(other.lease_);
    rowsChangedBefore_ = other.rowsChangedBefore_;
  }
  return *this;
}

Transaction::~Transaction() { finish(); }

Status Transaction::commit() {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  // The readers of this process wait at the gate for the commit rather than poll the engine.
  CommitGate::Hold gate = pool_->closeGateForCommit(lease->connection());
  Status committed = lease->connection().exec("COMMIT");
  finish();
  return committed;
}

bool Transaction::changedRows() const {
  return lease_ && lease_.connection().rowsChanged() != rowsChangedBefore_;
}

Status Transaction::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  return lease->connection().exec(query, args);
}

Result<Rows> Transaction::QueryContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  return Rows::open(std::move(*lease), query, args);
}

Result<Lease> Transaction::statementLease() const {
  if (!lease_) return Error("transaction has already been committed or rolled back");
  if (pool_->closed()) return closedError();
  return Lease::borrow(lease_.connection());
}

void Transaction::finish() noexcept {
  if (!lease_) return;
  // A failed statement or commit may have ended the transaction already; the engine then refuses
  // a ROLLBACK, so it is sent only while one is open. Its error cannot be reported from here.
  if (lease_.connection().inTransaction()) (void)lease_.connection().exec("ROLLBACK");
  lease_ = Lease();
}

}  // namespace corvane::db::sqlite
