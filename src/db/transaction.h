// A transaction on one leased connection, the same for both backends: begun on a connection of
// the pool, every statement run on it runs on that connection, and it rolls back unless commit()
// succeeded. A query set works on it as on the pool: `Queries q(tx);`. Each backend names its
// own steps in a Backend type:
//
//   using Connection, Pool, Lease, Rows, Arg;
//   static Status begin(Connection&);           // "BEGIN IMMEDIATE", "BEGIN"
//   static Status commit(Pool&, Connection&);   // "COMMIT", and what the backend adds to it
//   static Status exec(Connection&, std::string_view query, std::span<const Arg> args);
//   static Result<Rows> query(Lease borrowed, std::string_view query, std::span<const Arg> args);
//   static Status defer(Connection&, std::string_view query, std::span<const Arg> args);  // optional
//
// The members are defined in db/transaction_impl.h, which each backend instantiates once (in its
// transaction.cc).
//
// Thread safety: a transaction is used by one thread at a time. While it is open it holds its
// connection; on a store with one connection only (SQLite in memory), that thread must not use
// the pool meanwhile.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "db/handle.h"

namespace corvane::db {

template <class Backend>
class BasicTransaction final : public BasicDBTX<typename Backend::Rows, typename Backend::Arg> {
 public:
  using Connection = typename Backend::Connection;
  using Pool = typename Backend::Pool;
  using Lease = typename Backend::Lease;
  using Rows = typename Backend::Rows;
  using Arg = typename Backend::Arg;

  // Leases a connection of pool (which must outlive the transaction) and begins on it.
  static Result<BasicTransaction> begin(Pool& pool);
  // Begins on the connection of lease instead, for the statements of pool: a borrowed one, which
  // its holder keeps past the transaction's end.
  static Result<BasicTransaction> beginOn(Pool& pool, Lease lease);

  // A moved-from transaction is ended; a query set built over it must not be used any more.
  BasicTransaction(BasicTransaction&& other) noexcept;
  BasicTransaction& operator=(BasicTransaction&& other) noexcept;
  BasicTransaction(const BasicTransaction&) = delete;
  BasicTransaction& operator=(const BasicTransaction&) = delete;
  // Rolls back unless commit() succeeded, and gives the connection back to the pool.
  ~BasicTransaction() override;

  // Either way the transaction is over afterwards: a failed commit is rolled back.
  Status commit();

  // The transaction's connection; only while it is open.
  Connection& connection() const { return lease_.connection(); }

  Status ExecContext(std::string_view query, std::span<const Arg> args) override;
  Status ExecDeferred(std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override;

 private:
  BasicTransaction(Pool& pool, Lease lease);

  // A lease on the transaction's connection for one statement, or why no statement may run.
  Result<Lease> statementLease() const;
  // Ends the transaction, rolling back whatever is still open on the connection.
  void finish() noexcept;

  Pool* pool_;
  Lease lease_;  // empty once the transaction is over
};

}  // namespace corvane::db
