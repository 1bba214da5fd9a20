// The storage facade: NewDatabase turns the database location into one open connection pool,
// chooses the backend from the location's text, checks that the store answers, builds that
// backend's query set and creates whatever of the schema is missing.
//
// Thread safety: a Database is built once by NewDatabase and not changed afterwards, so request
// threads share it freely; the query set and the pool it hands out are safe to use from any
// thread. Close is called once, at shutdown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/postgresql/pool.h"
#include "db/postgresql/queries.h"
#include "db/sqlite/answer_cache.h"
#include "db/sqlite/pool.h"
#include "db/sqlite/queries.h"
#include "db/sqlite/write_queue.h"

namespace corvane::db {

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;  // closes the pool if Close was not called

  // Closes the pool; afterwards every query-set operation fails with the closed error.
  Status Close();

  // "sqlite3" or "postgresql".
  const std::string& GetDBType() const { return dbType_; }

  // How many reads the store serves best at once, on a machine of `cores` cores: on SQLite half
  // as many (a read there costs only the machine's time), on PostgreSQL as many (each waits for
  // the server's answer meanwhile); two at least.
  std::size_t concurrentReads(unsigned cores) const;
  // How many writes the store serves best at once: on SQLite as many as share one commit; on
  // PostgreSQL fewer, since each holds a connection and a server process of its own meanwhile.
  std::size_t concurrentWrites() const;

  // The SQLite query set; null unless the backend is "sqlite3". Lives as long as the Database.
  sqlite::Queries* GetSQLiteQueries() const { return sqliteQueries_.get(); }

  // The PostgreSQL query set; null unless the backend is "postgresql". Lives as long as the
  // Database.
  postgresql::Queries* GetPostgreSQLQueries() const { return postgresqlQueries_.get(); }

  // The pool of each backend, for transactions (begin()); null unless that backend is in use.
  sqlite::Pool* sqlitePool() const { return sqlitePool_.get(); }

  // The group-commit writer of a SQLite store, through which every write of the handlers runs;
  // null unless the backend is "sqlite3" or after Close.
  sqlite::WriteQueue* sqliteWrites() const { return sqliteWrites_.get(); }
  // The kept answers of a SQLite store's reads of items and sites; null when the store's changes
  // cannot be watched (in memory, in WAL mode) and for PostgreSQL, where other servers commit
  // unseen.
  sqlite::AnswerCache* sqliteAnswers() const { return sqliteAnswers_.get(); }
  postgresql::Pool* postgresqlPool() const { return postgresqlPool_.get(); }

 private:
  friend Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath);

  explicit Database(std::unique_ptr<sqlite::Pool> pool)
      : sqlitePool_(std::move(pool)), dbType_("sqlite3") {}
  explicit Database(std::unique_ptr<postgresql::Pool> pool)
      : postgresqlPool_(std::move(pool)), dbType_("postgresql") {}

  // Creates the missing tables, indexes and trigger; never alters what exists.
  Status initializeSQLiteSchema();
  // Creates the missing tables and indexes, and replaces the function and the trigger.
  Status initializePostgreSQLSchema();

  // The pool of the process: exactly one of the two is set, the one of dbType_, and so is the
  // query set over it.
  std::unique_ptr<sqlite::Pool> sqlitePool_;
  std::unique_ptr<postgresql::Pool> postgresqlPool_;
  std::string dbType_;
  std::unique_ptr<sqlite::Queries> sqliteQueries_;
  std::unique_ptr<postgresql::Queries> postgresqlQueries_;
  std::unique_ptr<sqlite::AnswerCache> sqliteAnswers_;
  // The writer of a SQLite store; stopped by Close before the pool closes.
  std::unique_ptr<sqlite::WriteQueue> sqliteWrites_;
};

// Opens the store at dbPath: a SQLite file path or URI file name, or (by the substring
// "postgres://" or "postgresql://") a PostgreSQL location. Returns a complete Database, or an
// error with nothing left open.
Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath);

}  // namespace corvane::db
