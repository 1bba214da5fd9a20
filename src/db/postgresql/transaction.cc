#include "db/postgresql/transaction.h"

#include <cstring>
#include <utility>

#include "db/postgresql/pool.h"

namespace corvane::db::postgresql {

Transaction::Transaction(Transaction&& other) noexcept
    : DBTX(other), pool_(other.pool_), lease_(std::move(other.lease_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    finish();
    pool_ = other.pool_;
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Transaction::~Transaction() { finish(); }

Status Transaction::commit() {
  Result<Connection*> conn = connection();
  if (!conn) return conn.error();
  Result<ResultHandle> committed = (*conn)->exec("COMMIT");
  finish();
  if (!committed) return committed.error();
  // The server answers the COMMIT of an aborted transaction with a rollback, not with an error.
  if (std::strcmp(PQcmdStatus(committed->get()), "COMMIT") != 0) {
    return Error("transaction was rolled back: a statement in it had failed");
  }
  return Status::success();
}

Status Transaction::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Connection*> conn = connection();
  if (!conn) return conn.error();
  return execOn(**conn, query, args);
}

Result<Rows> Transaction::QueryContext(std::string_view query, std::span<const Arg> args) {
  Result<Connection*> conn = connection();
  if (!conn) return conn.error();
  return queryOn(**conn, query, args);
}

Result<Connection*> Transaction::connection() const {
  if (!lease_) return Error("transaction has already been committed or rolled back");
  if (pool_->closed()) return closedError();
  return &lease_.connection();
}

void Transaction::finish() noexcept {
  if (!lease_) return;
  // Its error cannot be reported from here; a connection the rollback fails on is not reused.
  Connection& conn = lease_.connection();
  if (!conn.broken() && conn.inTransaction()) (void)conn.exec("ROLLBACK");
  lease_ = Lease();
}

}  // namespace corvane::db::postgresql
