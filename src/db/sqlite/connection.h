// One SQLite connection: opened with the pool's settings, it keeps its prepared statements for
// reuse (prepared once as persistent, reset after every use) and runs statements that yield no
// rows the caller reads.
//
// Thread safety: a Connection is used by one thread at a time (the pool lends it to one holder).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/location.h"
#include "db/sqlite/statement.h"
#include "db/sqlite/statement_cache.h"

namespace corvane::db::sqlite {

class Connection {
 public:
  // Opens settings.fileName read-write (created when missing, URI names allowed, multi-thread mode)
  // and applies, in order, the busy timeout (this server's busy handler, before any statement),
  // the locking mode, the synchronous level, the limit of a kept journal's length (base/tuning.h),
  // when named the journal mode, and no spilling of a transaction's pages before its commit.
  static Result<std::unique_ptr<Connection>> open(const OpenSettings& settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;  // finalizes the kept statements, then closes the handle

  // True when the main database has no file behind it (":memory:", "", "file::memory:" and the
  // like): such a database lives and dies with this one connection.
  bool inMemory() const;
  // The path of the main database's file; empty when it has none.
  std::string fileName() const;
  // The pool's hooks: an in-memory database is the pool's only connection; a SQLite connection
  // can always serve again.
  bool exclusive() const { return inMemory(); }
  bool reusable() const { return true; }

  // True when this connection's reads and commits exclude each other: a file outside WAL mode.
  bool readersMeetCommits() const { return readersMeetCommits_; }

  // True while an explicit transaction is open on this connection.
  bool inTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  // Rolls back a transaction left open, if any. A failed statement or commit may have ended it
  // already, and the engine then refuses a ROLLBACK, so it is sent only while one is open.
  void endTransaction() noexcept {
    if (inTransaction()) (void)exec("ROLLBACK");
  }

  // A statement prepared from text (which holds exactly one statement), taken from the cache when
  // one is kept. Give it back with recycle() once done, whatever its outcome.
  Result<Statement> prepare(std::string_view text);

  // Resets statement and keeps it for the next prepare() of the same text.
  void recycle(Statement statement);

  // Runs text with args to its end; rows it yields are passed over.
  Status exec(std::string_view text, std::span<const Arg> args = {});

  sqlite3* handle() const { return db_.get(); }

  // Whether the schema's triggers fire for this connection's statements (they do from its open
  // on, and again from the first statement that writes outside a transaction). A change makes
  // each kept statement prepare itself again at its next use; asking for what is already so
  // changes nothing.
  Status fireTriggers(bool fire);

  // Rows changed by this connection's statements since it opened, also those a savepoint undid.
  std::int64_t rowsChanged() const { return sqlite3_total_changes64(db_.get()); }

  // Bytes of memory its page cache holds, which a transaction's changes grow: nothing of them
  // reaches the file before COMMIT.
  std::size_t cacheBytes() const {
    int used = 0, highwater = 0;
    sqlite3_db_status(db_.get(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    return static_cast<std::size_t>(used);
  }

  // How long a statement waits for a lock held by another connection (the busy timeout), and
  // since when the current wait lasts.
  struct BusyWait {
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point since;
  };

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

  explicit Connection(std::unique_ptr<sqlite3, Closer> db) : db_(std::move(db)) {}

  Status checkNoFurtherStatement(std::string_view tail) const;
  // The kept statement of text, or a new one.
  Result<Statement> prepareText(std::string_view text);

  std::unique_ptr<sqlite3, Closer> db_;
  StatementCache cache_;  // declared after db_, so its statements are finalized first
  BusyWait busyWait_;
  bool readersMeetCommits_ = false;
  bool firesTriggers_ = true;
};

}  // namespace corvane::db::sqlite
