// The storage facade: NewDatabase turns the database location into the store of its backend
// (SQLite or PostgreSQL, chosen from the location's text), which has made sure that the store
// answers and that its schema is complete. Callers pick the backend by its name and then call
// that backend's store: its read() and write() are alike on both (db/store.h).
//
// Thread safety: a Database is built once by NewDatabase and not changed afterwards, so request
// threads share it freely; each store says what may be called from where. Close is called once,
// at shutdown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/postgresql/store.h"
#include "db/sqlite/store.h"

namespace corvane::db {

// How a store is opened beyond its location.
struct StoreOptions {
  // PostgreSQL: each connection prepares its statements under names (postgresql/connection.h);
  // off for poolers in transaction mode, which cannot keep a prepared statement.
  bool prepareStatements = true;
};

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;  // closes the store if Close was not called

  // Closes the store; afterwards every query-set operation fails with the closed error.
  Status Close();

  // "sqlite3" or "postgresql".
  const std::string& GetDBType() const { return dbType_; }

  // The store of each backend; null unless that backend is in use. Lives as long as the Database.
  sqlite::Store* sqlite() const { return sqlite_.get(); }
  postgresql::Store* postgresql() const { return postgresql_.get(); }

  // fn(store) with the store of the backend in use; both calls must give the same type.
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    if (sqlite_) return fn(*sqlite_);
    return fn(*postgresql_);
  }

  // fn(tokens) -> R, a Result or a Status, in one write transaction of the store's access tokens
  // (db/access_tokens.h), kept when fn succeeds: fn's outcome when it failed, else the commit's.
  template <class R, class Fn>
  R writeTokens(Fn&& fn) const {
    return writeOutcome<R>([](auto& store, auto&& work) { return store.writeTokens(work); }, fn);
  }

  // fn(webhooks) -> R as writeTokens, over the store's webhooks and their outbox
  // (db/webhooks.h); on SQLite its commit forgets no kept answer.
  template <class R, class Fn>
  R writeWebhooks(Fn&& fn) const {
    return writeOutcome<R>([](auto& store, auto&& work) { return store.writeWebhooks(work); }, fn);
  }

  // fn(queries) -> R as writeTokens, over the store's export and import queries (db/transfer.h),
  // for an import, which may change any number of items.
  template <class R, class Fn>
  R writeTransfer(Fn&& fn) const {
    return writeOutcome<R>([](auto& store, auto&& work) { return store.writeTransfer(work); }, fn);
  }

  // The query set over each backend's pool; null unless that backend is in use.
  sqlite::Queries* GetSQLiteQueries() const { return sqlite_ ? &sqlite_->queries() : nullptr; }
  postgresql::Queries* GetPostgreSQLQueries() const {
    return postgresql_ ? &postgresql_->queries() : nullptr;
  }

 private:
  friend Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath,
                                                       const StoreOptions& options);

  // write(store, work) runs work(queries) -> bool as a store's write of its kind; fn's outcome when
  // it failed, else the commit's.
  template <class R, class Write, class Fn>
  R writeOutcome(Write write, Fn& fn) const {
    std::optional<R> outcome;
    Status committed = visit([&](auto& store) {
      return write(store, [&](auto& queries) {
        outcome.emplace(fn(queries));
        return outcome->ok();
      });
    });
    if (outcome && !outcome->ok()) return std::move(*outcome);
    if (!committed) return committed.error();
    return std::move(*outcome);
  }

  explicit Database(std::unique_ptr<sqlite::Store> store)
      : dbType_("sqlite3"), sqlite_(std::move(store)) {}
  explicit Database(std::unique_ptr<postgresql::Store> store)
      : dbType_("postgresql"), postgresql_(std::move(store)) {}

  std::string dbType_;
  // Exactly one is set, the one of dbType_.
  std::unique_ptr<sqlite::Store> sqlite_;
  std::unique_ptr<postgresql::Store> postgresql_;
};


// Opens the store at dbPath: a SQLite file path or URI file name, or (by the substring
// "postgres://" or "postgresql://") a PostgreSQL location. Returns a complete Database, or an
// error with nothing left open.
Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath, const StoreOptions& options = {});

}  // namespace corvane::db
