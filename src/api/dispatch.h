// Backend dispatch for the handlers: the store of the backend in use, chosen by the store's
// backend name, and the three calls a handler makes into it: a read, a read that the store may
// answer from its kept answers, and a write. Handler logic is written once, as a generic lambda
// over the query set that the store hands it.
//
// Thread safety: as the Database: shared by all request threads.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "api/answers.h"
#include "db/database.h"

namespace corvane::api {

// fn(store) with the store of the backend in use; the "Unsupported database type" failure for a
// backend name this server does not know.
template <class R, class Fn>
Outcome<R> withStore(const db::Database& database, Fn&& fn) {
  // Compared as views: a length check first, and no strlen on every request.
  const std::string_view backend = database.GetDBType();
  if (backend == std::string_view("sqlite3")) return fn(*database.sqlite());
  if (backend == std::string_view("postgresql")) return fn(*database.postgresql());
  return Failure{500, "Unsupported database type"};
}

// produce(queries) -> Outcome<R> on the query set of the backend in use.
template <class R, class Produce>
Outcome<R> readFrom(const db::Database& database, Produce&& produce) {
  return withStore<R>(database, [&](auto& store) { return store.read(produce); });
}

// The same for a read of what key names, which the store answers from its kept answers while they
// hold (produce is then not called) and otherwise keeps for the reads after it.
template <class Produce>
Outcome<db::RenderedBody> readKept(const db::Database& database, const db::ReadKey& key,
                                   Produce&& produce) {
  return withStore<db::RenderedBody>(database,
                                     [&](auto& store) { return store.read(key, produce); });
}

// Runs fn(queries) -> Outcome<T> in one write transaction of the store, so that a read followed by
// writes is one unit that concurrent writers cannot interleave (fn reads the row it replaces with
// GetContentForUpdate, which on PostgreSQL locks it). fn may change only the item that intent
// names. A success is committed before this returns (a failed commit becomes a 500 failure with
// `commitFailure`, a failed begin one with `beginFailure`); fn's own failure leaves nothing behind
// and stands even when the commit it shared fails. On SQLite the transaction is shared with the
// other writes queued meanwhile (group commit).
template <class T, class Fn>
Outcome<T> inWriteTransaction(const db::Database& database, const db::WriteIntent& intent,
                              std::string_view beginFailure, std::string_view commitFailure,
                              Fn&& fn) {
  return withStore<T>(database, [&](auto& store) -> Outcome<T> {
    std::optional<Outcome<T>> outcome;
    Status committed = store.write(intent, [&](auto& queries) {
      outcome.emplace(fn(queries));
      return outcome->ok();
    });
    if (outcome && !*outcome) return std::move(*outcome);
    if (!committed) return failure(500, outcome ? commitFailure : beginFailure, committed.error());
    return std::move(*outcome);
  });
}

}  // namespace corvane::api
