// Backend dispatch for the handlers: the query set of the backend in use, chosen by the store's
// backend name, and the same inside one write transaction. Handler logic is written once as a
// generic lambda over the query set.
//
// Thread safety: as the Database: shared by all request threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/database.h"

namespace corvane::api {

// An error answer decided inside a storage sequence.
struct Failure {
  int status;
  std::string message;
};

template <class T>
using Outcome = std::variant<T, Failure>;

inline Failure failure(int status, std::string_view prefix, const Error& cause) {
  return Failure{status, std::string(prefix) + ": " + cause.message()};
}

// Calls fn(queries) with the query set of the backend in use; false (and fn not called) for a
// backend name this server does not know.
template <class Fn>
bool withQueries(const db::Database& database, Fn&& fn) {
  if (database.GetDBType() == "sqlite3") {
    fn(*database.GetSQLiteQueries());
    return true;
  }
  if (database.GetDBType() == "postgresql") {
    fn(*database.GetPostgreSQLQueries());
    return true;
  }
  return false;
}

namespace detail {

template <class Queries, class T, class Pool, class Fn>
Outcome<T> runInTransaction(Pool& pool, std::string_view beginFailure,
                            std::string_view commitFailure, Fn& fn) {
  auto transaction = pool.begin();
  if (!transaction) return failure(500, beginFailure, transaction.error());
  Queries queries(*transaction);
  Outcome<T> outcome = fn(queries);
  if (std::holds_alternative<T>(outcome)) {
    if (Status committed = transaction->commit(); !committed) {
      return failure(500, commitFailure, committed.error());
    }
  }
  return outcome;  // a Failure rolls back when the transaction goes out of scope
}

// The same through the SQLite write queue: fn runs on the writer thread inside a shared
// transaction and a savepoint of its own, and the answer waits for the commit.
template <class T, class Fn>
Outcome<T> runQueued(db::sqlite::WriteQueue& writes, db::ContentKey changes,
                     std::string_view beginFailure, std::string_view commitFailure, Fn& fn) {
  std::optional<Outcome<T>> outcome;
  Status committed = writes.run(
      [&](db::sqlite::DBTX& transaction) {
        db::sqlite::Queries queries(transaction);
        outcome = fn(queries);
        return std::holds_alternative<T>(*outcome);
      },
      changes);
  if (committed) return std::move(*outcome);
  // The work's own failure stands: nothing of it was to be kept anyway.
  if (outcome && std::holds_alternative<Failure>(*outcome)) return std::move(*outcome);
  return failure(500, outcome ? commitFailure : beginFailure, committed.error());
}

}  // namespace detail

// Runs fn(queries) -> Outcome<T> on a query set over one write transaction, so that a read
// followed by writes is one unit that concurrent writers cannot interleave (fn reads the row it
// replaces with GetContentForUpdate, which on PostgreSQL locks it). A success is committed
// before this returns (a failed commit becomes a 500 answer with `commitFailure`); a Failure
// leaves nothing behind. On SQLite the transaction is shared with the other writes queued
// meanwhile (group commit). fn changes no item but `changes`. nullopt for an unknown backend
// name.
template <class T, class Fn>
std::optional<Outcome<T>> inWriteTransaction(const db::Database& database, db::ContentKey changes,
                                             std::string_view beginFailure,
                                             std::string_view commitFailure, Fn&& fn) {
  if (database.GetDBType() == "sqlite3") {
    return detail::runQueued<T>(*database.sqliteWrites(), changes, beginFailure, commitFailure, fn);
  }
  if (database.GetDBType() == "postgresql") {
    return detail::runInTransaction<db::postgresql::Queries, T>(*database.postgresqlPool(),
                                                                beginFailure, commitFailure, fn);
  }
  return std::nullopt;
}

}  // namespace corvane::api
