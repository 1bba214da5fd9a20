// The members of db::BasicTransaction; included only by each backend's transaction.cc, which
// instantiates the transaction once.
#pragma once

#include <utility>

#include "db/errors.h"
#include "db/transaction.h"

namespace corvane::db {

// The lease carries the whole state of a transaction: begin() acquires it, beginOn() opens the
// transaction on its connection, each statement borrows from it, and finish() empties it, which
// marks the end. When acquiring fails, that error is returned and nothing has begun.
template <class Backend>
Result<BasicTransaction<Backend>> BasicTransaction<Backend>::begin(Pool& pool) {
  Result<Lease> lease = pool.acquire();
  if (!lease) return lease.error();
  return beginOn(pool, std::move(*lease));
}

template <class Backend>
Result<BasicTransaction<Backend>> BasicTransaction<Backend>::beginOn(Pool& pool, Lease lease) {
  // No transaction object exists yet, so a failed begin never reaches finish(); the lease simply
  // goes out of scope.
  if (Status begun = Backend::begin(lease.connection()); !begun) return begun.error();
  return BasicTransaction(pool, std::move(lease));
}

template <class Backend>
BasicTransaction<Backend>::BasicTransaction(Pool& pool, Lease lease)
    : pool_(&pool), lease_(std::move(lease)) {}

// Taking the lease leaves `other` without one, so its destructor rolls nothing back.
template <class Backend>
BasicTransaction<Backend>::BasicTransaction(BasicTransaction&& other) noexcept
    : BasicDBTX<Rows, Arg>(other), pool_(other.pool_), lease_(std::move(other.lease_)) {}

template <class Backend>
BasicTransaction<Backend>& BasicTransaction<Backend>::operator=(BasicTransaction&& other) noexcept {
  // Without this test, self-assignment would roll back the open transaction.
  if (this != &other) {
    // Must precede taking the new lease, while lease_ still reaches the old connection.
    finish();
    pool_ = other.pool_;
    lease_ = std::move(other.lease_);
  }
  return *this;
}

template <class Backend>
BasicTransaction<Backend>::~BasicTransaction() {
  finish();
}

template <class Backend>
Status BasicTransaction<Backend>::commit() {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  Status committed = Backend::commit(*pool_, lease->connection());
  // Runs after success too, where it only gives up the lease; the destructor then finds nothing to
  // end.
  finish();
  return committed;
}

template <class Backend>
Status BasicTransaction<Backend>::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  return Backend::exec(lease->connection(), query, args);
}

template <class Backend>
Status BasicTransaction<Backend>::ExecDeferred(std::string_view query, std::span<const Arg> args) {
  // A backend without defer() runs the statement at once, so its error comes back here.
  if constexpr (requires(Connection& connection) { Backend::defer(connection, query, args); }) {
    Result<Lease> lease = statementLease();
    if (!lease) return lease.error();
    return Backend::defer(lease->connection(), query, args);
  } else {
    return ExecContext(query, args);
  }
}

template <class Backend>
auto BasicTransaction<Backend>::QueryContext(std::string_view query, std::span<const Arg> args)
    -> Result<Rows> {
  Result<Lease> lease = statementLease();
  if (!lease) return lease.error();
  return Backend::query(std::move(*lease), query, args);
}

template <class Backend>
auto BasicTransaction<Backend>::statementLease() const -> Result<Lease> {
  // Tested before the pool, so an ended transaction gives this error even when the pool is closed.
  if (!lease_) return Error("transaction has already been committed or rolled back");
  if (pool_->closed()) return closedError();
  return Lease::borrow(lease_.connection());
}

template <class Backend>
void BasicTransaction<Backend>::finish() noexcept {
  if (!lease_) return;
  // A failed statement or commit may have ended the transaction already; its error cannot be
  // reported from here.
  lease_.connection().endTransaction();
  // Comes last, since endTransaction() needs the connection; the empty lease makes a second
  // finish() return at once.
  lease_ = Lease();
}

}  // namespace corvane::db
