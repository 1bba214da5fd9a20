// The SQLite pool and its transactions: per-connection settings, connection reuse, closing, the
// shared in-memory store and concurrent transactions, on real database files.
#include "db/sqlite/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/sqlite/queries.h"

namespace corvane::db::sqlite {
namespace {

using testing::errorText;
using testing::rawExec;

// Opens a pool, or records a failure and returns null, which callers must check before use.
// GoogleTest's fatal assertions work only in functions that return void, so this helper cannot
// stop the test itself.
std::unique_ptr<Pool> openPool(const std::string& location) {
  Result<std::unique_ptr<Pool>> pool = Pool::open(location);
  EXPECT_TRUE(pool.ok()) << location << ": " << errorText(pool);
  return pool.ok() ? std::move(*pool) : nullptr;
}

// The first column of the first row of query, as text.
std::string queryText(DBTX& db, std::string_view query) {
  std::string value;
  Status scanned = db.QueryRowContext(query, {}).scan(value);
  return scanned.ok() ? value : "error: " + scanned.error().message();
}

// Takes a DBTX, so the same count can be made through the pool or inside a transaction. The
// table's name is joined into the text because SQL parameters stand for values, not for names.
std::int64_t count(DBTX& db, std::string_view table) {
  // Starts at -1, a count no table can have, so that a failed query is not taken for an empty
  // table.
  std::int64_t n = -1;
  Status scanned = db.QueryRowContext("SELECT count(*) FROM " + std::string(table), {}).scan(n);
  EXPECT_TRUE(scanned.ok()) << errorText(scanned);
  return n;
}

// How long a write through pool waits while another connection holds the file's write lock,
// and that it then fails with the engine's message.
std::chrono::milliseconds lockedWriteWait(Pool& pool, const std::string& path) {
  // The table has to exist before the lock is taken, as creating it is a write as well. It stays
  // in the file, and the busy timeout test inserts into it again afterwards.
  EXPECT_TRUE(pool.ExecContext("CREATE TABLE IF NOT EXISTS lock_probe (n INTEGER)", {}).ok());
  sqlite3* holder = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until a later statement
  // needed it.
  EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  Status written = pool.ExecContext("INSERT INTO lock_probe VALUES (1)", {});
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(errorText(written), "database is locked");
  return std::chrono::duration_cast<std::chrono::milliseconds>(waited);
}

TEST(PoolSettings, AWriteWaitsForALockUpToTheBusyTimeout) {
  testing::TempDir dir;
  const std::string path = dir.file("busy.db");
  std::unique_ptr<Pool> pool = openPool(path + "?_busy_timeout=250");
  ASSERT_NE(pool, nullptr);
  const std::chrono::milliseconds waited = lockedWriteWait(*pool, path);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));  // the option, not the default, applies

  // A lock released within the timeout lets the write through.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The holder lets go after 50 ms or a little more, well inside the 250 ms the pool waits, so the
  // insert below has time to meet the lock and still succeed. The thread uses holder until it
  // ends, so the join must come before the close.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(pool->ExecContext("INSERT INTO lock_probe VALUES (2)", {}).ok());
  release.join();
  sqlite3_close(holder);
}

TEST(PoolSettings, EveryConnectionRunsTheLocationsSettings) {
  struct Case {
    std::string options;
    std::string pragma;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"", "PRAGMA locking_mode", "normal"},
      {"", "PRAGMA synchronous", "1"},
      {"", "PRAGMA journal_mode", "delete"},
      {"", "PRAGMA foreign_keys", "0"},
      {"?_locking_mode=exclusive", "PRAGMA locking_mode", "exclusive"},
      {"?_synchronous=FULL", "PRAGMA synchronous", "2"},
      {"?_synchronous=0", "PRAGMA synchronous", "0"},
      {"?_journal_mode=WAL", "PRAGMA journal_mode", "wal"},
      {"?_journal_mode=truncate", "PRAGMA journal_mode", "truncate"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a file of its own, because WAL mode is stored in the file and would carry
    // over to the next case.
    std::unique_ptr<Pool> pool = openPool(dir.file("settings" + std::to_string(n++) + ".db") + c.options);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(queryText(*pool, c.pragma), c.value) << c.options << " " << c.pragma;
    // A second connection, opened while the first is lent, gets the same settings.
    Result<Rows> held = pool->QueryContext("SELECT 1", {});
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(queryText(*pool, c.pragma), c.value) << c.options << " " << c.pragma << " (second connection)";
    EXPECT_EQ(pool->stats().open, 2u);
  }
}

TEST(PoolSettings, ReadsMeetCommitsOnAFileOutsideWalMode) {
  testing::TempDir dir;
  // WAL mode is recorded in the file itself, so a connection opened later without _journal_mode
  // finds it on. The answer for this file cannot come from the parsed settings, whose journal mode
  // is empty.
  rawExec(dir.file("kept-wal.db"), "PRAGMA journal_mode = WAL; CREATE TABLE t (n INTEGER)");
  struct Case {
    std::string location;
    // Whether readers and a committing writer can get in each other's way. With a rollback
    // journal, SQLite needs the readers gone before a commit may write to the database file; in
    // WAL mode they read on beside the writer.
    bool meet;
  };
  const std::vector<Case> cases = {
      {dir.file("default.db"), true},
      {dir.file("truncate.db") + "?_journal_mode=TRUNCATE", true},
      {dir.file("wal.db") + "?_journal_mode=WAL", false},
      {dir.file("kept-wal.db"), false},  // the mode the file keeps, when none is named
      {":memory:", false},
  };
  for (const Case& c : cases) {
    Result<OpenSettings> settings = parseLocation(c.location);
    ASSERT_TRUE(settings.ok()) << c.location;
    Result<std::unique_ptr<Connection>> connection = Connection::open(*settings);
    ASSERT_TRUE(connection.ok()) << c.location << ": " << errorText(connection);
    EXPECT_EQ((*connection)->readersMeetCommits(), c.meet) << c.location;
  }
}

TEST(PoolSettings, AFileUriGoesToTheEngineWithItsQuery) {
  testing::TempDir dir;
  const std::string path = dir.file("uri.db");
  // SQLite ignores URI parameters it does not know, so _busy_timeout can stay in the name the
  // engine gets while still being applied as an option.
  std::unique_ptr<Pool> pool = openPool("file:" + path + "?mode=rwc&_busy_timeout=77");
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ping().ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_GE(lockedWriteWait(*pool, path), std::chrono::milliseconds(77));

  // The engine's own URI options are honoured: a read-only open of a missing file fails.
  std::unique_ptr<Pool> readOnly = openPool("file:" + dir.file("absent.db") + "?mode=ro");
  // Opening the pool succeeds even here; the missing file shows only when ping connects.
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(errorText(readOnly->ping()), "unable to open database file: No such file or directory");
}

TEST(PoolSettings, OpeningReadsTheLocationButConnectsOnlyOnPing) {
  testing::TempDir dir;
  const std::string path = dir.file("lazy.db");
  EXPECT_EQ(errorText(Pool::open(path + "?_nope=1")), "unknown option \"_nope\" in location");
  std::unique_ptr<Pool> pool = openPool(path);
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(pool->ping().ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST(Pool, KeepsABoundedNumberOfIdleConnections) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("idle.db"));
  ASSERT_NE(pool, nullptr);
  const std::size_t lent = tuning::kSQLiteIdleConnections + 2;
  {
    std::vector<Rows> held;
    for (std::size_t i = 0; i < lent; ++i) {
      Result<Rows> rows = pool->QueryContext("SELECT 1", {});
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      held.push_back(std::move(*rows));
    }
    EXPECT_EQ(pool->stats().open, lent);
    EXPECT_EQ(pool->stats().idle, 0u);
  }
  // The end of the block destroyed the row sets and so gave back their connections. The pool kept
  // as many as its limit allows and closed the two beyond it.
  EXPECT_EQ(pool->stats().open, tuning::kSQLiteIdleConnections);
  EXPECT_EQ(pool->stats().idle, tuning::kSQLiteIdleConnections);
}

TEST(Pool, ARowSetHoldsItsConnectionUntilItEnds) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("rows.db"));
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ExecContext("CREATE TABLE t (n INTEGER)", {}).ok());
  ASSERT_TRUE(pool->ExecContext("INSERT INTO t VALUES (1), (2)", {}).ok());
  EXPECT_EQ(pool->stats().idle, 1u);

  Result<Rows> rows = pool->QueryContext("SELECT n FROM t ORDER BY n", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(pool->stats().idle, 0u);
  std::vector<std::int64_t> seen;
  // A false from next marks the end of the rows, and reaching it returns the connection: rows is
  // still alive when the idle count is checked below, so its destructor cannot have done it.
  for (;;) {
    Result<bool> more = rows->next();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    std::int64_t n = 0;
    ASSERT_TRUE(rows->scan(n).ok());
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(pool->stats().idle, 1u);  // the end of the rows gave the connection back
}

TEST(Pool, StatementErrorsComeBackUnchanged) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("errors.db"));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(errorText(pool->ExecContext("SELEC 1", {})), "near \"SELEC\": syntax error");
  EXPECT_EQ(errorText(pool->QueryContext("SELECT * FROM missing", {})), "no such table: missing");
  // One argument for a text with two parameters. SQLite itself would read the unbound ?2 as NULL,
  // so the mismatch has to be caught by comparing the counts.
  const Arg one[] = {std::int64_t{1}};
  EXPECT_EQ(errorText(pool->ExecContext("SELECT ?1, ?2", one)), "statement expects 2 arguments, got 1");
  EXPECT_EQ(errorText(pool->ExecContext("-- nothing", {})), "statement text holds no statement");
  EXPECT_EQ(errorText(pool->ExecContext("SELECT 1; SELECT 2", {})),
            "statement text holds more than one statement");
  // The text after the first statement is compiled too: a syntax error there is reported in place
  // of the complaint about a second statement, and a mere comment is accepted.
  EXPECT_EQ(errorText(pool->ExecContext("SELECT 1; SELEC 2", {})), "near \"SELEC\": syntax error");
  EXPECT_TRUE(pool->ExecContext("SELECT 1; -- a closing remark", {}).ok());
  EXPECT_EQ(pool->stats().idle, 1u);  // failures give their connection back as well
}

TEST(Pool, AConnectionComesBackWithoutAnOpenTransaction) {
  testing::TempDir dir;
  const std::string path = dir.file("stray.db");
  std::unique_ptr<Pool> pool = openPool(path);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ExecContext("CREATE TABLE t (n INTEGER)", {}).ok());
  // The BEGIN and the INSERT each borrow a connection and give it back. The transaction is ended
  // on the first return, so the INSERT commits on its own and its row is still counted at the end.
  ASSERT_TRUE(pool->ExecContext("BEGIN IMMEDIATE", {}).ok());
  ASSERT_TRUE(pool->ExecContext("INSERT INTO t VALUES (1)", {}).ok());

  // Another pool on the file may write at once: no write lock was left behind.
  std::unique_ptr<Pool> other = openPool(path + "?_busy_timeout=0");
  ASSERT_NE(other, nullptr);
  // With a busy timeout of 0, a write lock left behind would show at once as "database is locked".
  EXPECT_EQ(errorText(other->ExecContext("INSERT INTO t VALUES (2)", {})), "<success>");
  EXPECT_EQ(count(*pool, "t"), 2);
}

TEST(Pool, AfterCloseEveryOperationFailsWithTheClosedError) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("closed.db"));
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ExecContext("CREATE TABLE t (n INTEGER)", {}).ok());
  ASSERT_TRUE(pool->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
  Result<Transaction> begun = pool->begin();
  ASSERT_TRUE(begun.ok());
  // Held in an optional so that the test can destroy the transaction, and so free its connection,
  // at a chosen moment while the pool still exists.
  std::optional<Transaction> tx(std::move(*begun));
  Result<Rows> open = pool->QueryContext("SELECT n FROM t", {});
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(pool->stats().open, 2u);

  ASSERT_TRUE(pool->close().ok());
  ASSERT_TRUE(pool->close().ok());  // again: nothing left to do
  // Errors are read from these results without asking first whether the calls failed. The entries
  // of a braced list are evaluated in order, so the commit is tried after the statement inside the
  // transaction.
  const std::vector<std::pair<std::string, Error>> failures = {
      {"ping", pool->ping().error()},
      {"exec", pool->ExecContext("SELECT 1", {}).error()},
      {"query", pool->QueryContext("SELECT 1", {}).error()},
      {"begin", pool->begin().error()},
      {"transaction exec", tx->ExecContext("INSERT INTO t VALUES (2)", {}).error()},
      {"transaction commit", tx->commit().error()},
  };
  for (const auto& [name, error] : failures) {
    EXPECT_TRUE(error.is(ErrorKind::kClosed)) << name;
    EXPECT_EQ(error.message(), "sql: database is closed") << name;
  }

  // A row set already running finishes on its connection, which closes when the rows end.
  EXPECT_EQ(pool->stats().open, 2u);
  std::int64_t n = 0;
  ASSERT_TRUE(open->next().ok());
  ASSERT_TRUE(open->scan(n).ok());
  EXPECT_EQ(n, 1);
  open->close();
  EXPECT_EQ(pool->stats().open, 1u);  // the transaction still holds its connection
  tx.reset();
  EXPECT_EQ(pool->stats().open, 0u);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("tx.db"));
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ExecContext("CREATE TABLE t (n INTEGER)", {}).ok());
  {
    Result<Transaction> tx = pool->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
    // The transaction sees its own row before any commit; the scope then ends without one, which
    // takes the row away again.
    EXPECT_EQ(count(*tx, "t"), 1);
  }
  EXPECT_EQ(count(*pool, "t"), 0);

  Result<Transaction> tx = pool->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
  Transaction moved(std::move(*tx));  // the moved-to transaction carries on; the moved-from is over
  EXPECT_EQ(errorText(tx->ExecContext("SELECT 1", {})),
            "transaction has already been committed or rolled back");
  ASSERT_TRUE(moved.commit().ok());
  EXPECT_EQ(errorText(moved.commit()), "transaction has already been committed or rolled back");
  EXPECT_EQ(count(*pool, "t"), 1);
  EXPECT_EQ(pool->stats().open, pool->stats().idle);  // every connection came back
}

TEST(Transaction, AFailedStatementLeavesTheTransactionUsable) {
  testing::TempDir dir;
  std::unique_ptr<Pool> pool = openPool(dir.file("txerr.db"));
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->ExecContext("CREATE TABLE t (n INTEGER UNIQUE)", {}).ok());
  ASSERT_TRUE(pool->ExecContext("INSERT INTO t VALUES (1)", {}).ok());
  Result<Transaction> tx = pool->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->ExecContext("INSERT INTO t VALUES (2)", {}).ok());
  // SQLite undoes just the statement that breaks the constraint and keeps the transaction open, so
  // the 2 inserted before is still there to commit and the final count is 2.
  EXPECT_EQ(errorText(tx->ExecContext("INSERT INTO t VALUES (1)", {})), "UNIQUE constraint failed: t.n");
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(count(*pool, "t"), 2);
}

// Each round reads the counter, stores the old value as a version and writes the value plus one,
// in one transaction. Were two rounds to read the same value, one increment would be lost; with 8
// threads of 20 rounds the counter must end at 160, with 160 versions behind it.
TEST(Transaction, ConcurrentReadThenWriteTransactionsAllSucceed) {
  testing::TempDir dir;
  Result<std::unique_ptr<Database>> database = NewDatabase(dir.file("busy.db"));
  ASSERT_TRUE(database.ok()) << database.error().message();
  Pool& pool = (*database)->sqlite()->pool();
  ASSERT_TRUE((*database)->GetSQLiteQueries()->CreateContent({"counter", "s", "0", "text", "init"}).ok());

  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // One vector per thread, so that recording a failure needs no lock.
  std::vector<std::string> failures[kThreads];
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the threads before
    // their failures are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pool, &failures, t] {
        for (int round = 0; round < kRounds; ++round) {
          Result<Transaction> tx = pool.begin();
          if (!tx) {
            failures[t].push_back(tx.error().message());
            continue;
          }
          Queries q(*tx);
          Result<Content> current = q.GetContent({"counter", "s"});
          if (!current) {
            failures[t].push_back(current.error().message());
            // Leaving the round destroys the uncommitted transaction, which rolls it back and
            // frees its connection for other rounds.
            continue;
          }
          const std::string next = std::to_string(std::stoi(current->Value) + 1);
          Status saved = q.CreateContentVersion({"counter", "s", current->Value, "text", "worker"});
          Result<Content> updated = q.UpdateContent({next, "text", "worker", "counter", "s"});
          // Commits only if both writes succeeded. Otherwise "not attempted" is recorded after the
          // error that caused it, and the transaction rolls back at the end of the round.
          Status committed = saved.ok() && updated.ok() ? tx->commit() : Status(Error("not attempted"));
          for (const std::string& message : {errorText(saved), errorText(updated), errorText(committed)}) {
            if (message != "<success>") failures[t].push_back(message);
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[t].empty()) << ::testing::PrintToString(failures[t]);
  Queries q(pool);
  EXPECT_EQ(q.GetContent({"counter", "s"})->Value, std::to_string(kThreads * kRounds));
  // The -1 has to bring back the whole history, one version for each increment.
  EXPECT_EQ(q.GetContentVersionHistory({"counter", "s", -1})->size(),
            static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace corvane::db::sqlite
