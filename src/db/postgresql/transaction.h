// The transaction of the PostgreSQL backend (see db/transaction.h): begun with "BEGIN". A failed
// statement aborts the transaction on the server, so after one only its end is useful; the server
// answers the COMMIT of such a transaction with a rollback, which commit() reports as a failure.
//
// Thread safety: as db::BasicTransaction.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/lease.h"
#include "db/transaction.h"

namespace corvane::db::postgresql {

class Pool;

struct TransactionSteps {
  using Connection = postgresql::Connection;
  using Pool = postgresql::Pool;
  using Lease = postgresql::Lease;
  using Rows = postgresql::Rows;
  using Arg = postgresql::Arg;

  static Status begin(Connection& connection);
  static Status commit(Pool& pool, Connection& connection);
  static Status exec(Connection& connection, std::string_view query, std::span<const Arg> args);
  static Result<Rows> query(Lease borrowed, std::string_view query, std::span<const Arg> args);
  // Sends the statement with the transaction's next one (Connection::defer).
  static Status defer(Connection& connection, std::string_view query, std::span<const Arg> args);
};

using Transaction = db::BasicTransaction<TransactionSteps>;

// The read transaction of an export: REPEATABLE READ READ ONLY, so that every statement of it
// sees the one snapshot its first took, while writers go on.
struct ReadTransactionSteps : TransactionSteps {
  static Status begin(Connection& connection);
};

using ReadTransaction = db::BasicTransaction<ReadTransactionSteps>;

}  // namespace corvane::db::postgresql

// Instantiated once each, in transaction.cc.
extern template class corvane::db::BasicTransaction<corvane::db::postgresql::TransactionSteps>;
extern template class corvane::db::BasicTransaction<corvane::db::postgresql::ReadTransactionSteps>;
