// The transaction of the SQLite backend (see db/transaction.h): begun with "BEGIN IMMEDIATE", so
// a read-then-write sequence waits on the busy timeout instead of failing with "database is
// locked", and committed behind the pool's commit gate.
//
// Thread safety: as db::BasicTransaction.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/dbtx.h"
#include "db/sqlite/lease.h"
#include "db/transaction.h"

namespace corvane::db::sqlite {

class Connection;
class Pool;

struct TransactionSteps {
  using Connection = sqlite::Connection;
  using Pool = sqlite::Pool;
  using Lease = sqlite::Lease;
  using Rows = sqlite::Rows;
  using Arg = sqlite::Arg;

  static Status begin(Connection& connection);
  // The readers of this process wait at the gate for the commit rather than poll the engine.
  static Status commit(Pool& pool, Connection& connection);
  static Status exec(Connection& connection, std::string_view query, std::span<const Arg> args);
  static Result<Rows> query(Lease borrowed, std::string_view query, std::span<const Arg> args);
};

using Transaction = db::BasicTransaction<TransactionSteps>;

// The read transaction of an export: a deferred "BEGIN", so that its first read takes the snapshot
// that every later read of it sees. It takes no write lock, and in WAL mode writers go on meanwhile;
// outside WAL mode a commit must wait for it (the other process's busy timeout).
struct ReadTransactionSteps : TransactionSteps {
  static Status begin(Connection& connection);
};

using ReadTransaction = db::BasicTransaction<ReadTransactionSteps>;

}  // namespace corvane::db::sqlite

// Instantiated once each, in transaction.cc.
extern template class corvane::db::BasicTransaction<corvane::db::sqlite::TransactionSteps>;
extern template class corvane::db::BasicTransaction<corvane::db::sqlite::ReadTransactionSteps>;
