#include "db/sqlite/connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>

#include "base/tuning.h"
#include "base/waiting.h"
#include "db/sqlite/errors.h"
#include "db/sqlite/gathered_log_writes.h"
#include "db/sqlite/wal_checkpointer.h"

namespace corvane::db::sqlite {
namespace {

// Memory statistics take a process-wide lock on every allocation, which caps concurrent reads;
// this must run before the engine is first initialised.
void disableMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Waits for a lock held by another connection in doubling steps (base/tuning.h), until the busy
// timeout has passed; on a thread that must not wait, gives up at once.
int waitForLock(void* state, int attempt) {
  if (!waiting::allowed()) {
    waiting::giveUp();
    return 0;
  }
  auto& wait = *static_cast<Connection::BusyWait*>(state);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) wait.since = now;
  if (now - wait.since >= wait.timeout) return 0;
  const std::chrono::microseconds step =
      std::min(tuning::kFirstBusyStep * (1 << std::min(attempt, 5)), tuning::kLongestBusyStep);
  std::this_thread::sleep_for(step);
  return 1;
}

// The journal mode in effect: the one named in the settings, or else the one the file keeps.
Result<bool> inWalMode(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return engineError(db);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return engineError(db);
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return mode != nullptr && sqlite3_stricmp(mode, "wal") == 0;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const OpenSettings& settings) {
  disableMemoryStatistics();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      settings.fileName.c_str(), &raw,
      // A connection serves one lease at a time, so the engine's multi-thread mode suffices: the
      // serialized mode would take the connection's mutex in every call, for nothing.
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      gatheredLogWritesVfs());
  std::unique_ptr<sqlite3, Closer> db(raw);  // a failed open still leaves a handle to close
  if (rc != SQLITE_OK) return engineError(raw);

  std::unique_ptr<Connection> connection(new Connection(std::move(db)));
  // The busy timeout is this handler's from the first statement on: the engine's own would sleep
  // also on a thread that must not wait, and a statement below may meet another's lock.
  connection->busyWait_.timeout = std::chrono::milliseconds(settings.busyTimeoutMs);
  sqlite3_busy_handler(raw, waitForLock, &connection->busyWait_);
  std::string pragmas[] = {
      "PRAGMA locking_mode = " + settings.lockingMode + ";",
      "PRAGMA synchronous = " + settings.synchronous + ";",
      "PRAGMA journal_size_limit = " + std::to_string(tuning::kWalSizeLimitBytes) + ";",
      settings.journalMode.empty() ? std::string() : "PRAGMA journal_mode = " + settings.journalMode + ";",
      // A write whose changes outgrow the page cache would otherwise spill them into the file
      // before its COMMIT, taking the lock that shuts readers out for the rest of the
      // transaction, unseen by the commit gate: readers then failed with "database is locked".
      // Kept in memory, they reach the file at COMMIT, which the gate orders; the write queue
      // bounds a commit's bytes, and with them what is kept.
      "PRAGMA cache_spill = OFF;",
  };
  for (const std::string& pragma : pragmas) {
    if (pragma.empty()) continue;
    if (sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return engineError(raw);
  }
  Result<bool> wal = inWalMode(raw);
  if (!wal) return wal.error();
  connection->readersMeetCommits_ = !*wal && !connection->inMemory();
  // Replaces the engine's automatic checkpoints, also for a file that turns to WAL mode later.
  if (settings.checkpointer != nullptr) {
    sqlite3_wal_hook(raw, &WalCheckpointer::onCommit, settings.checkpointer);
  }
  return connection;
}

bool Connection::inMemory() const { return fileName().empty(); }

std::string Connection::fileName() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

Result<Statement> Connection::prepare(std::string_view text) {
  Result<Statement> statement = prepareText(text);
  // A statement that writes outside a transaction is none of the write queue's, which alone runs
  // without triggers and leaves them off (db/sqlite/write_queue.cc): it fires them. A BEGIN
  // counts as writing when it takes the write lock, but changes nothing.
  if (statement && !firesTriggers_ && sqlite3_get_autocommit(db_.get()) != 0 &&
      sqlite3_stmt_readonly(statement->handle()) == 0 && !text.starts_with("BEGIN")) {
    if (Status on = fireTriggers(true); !on) return on.error();
  }
  return statement;
}

Result<Statement> Connection::prepareText(std::string_view text) {
  if (std::optional<Statement> kept = cache_.take(text)) return std::move(*kept);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error("statement text is too long");

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const unsigned flags = StatementCache::keeps(text) ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_.get(), text.data(), static_cast<int>(text.size()), flags, &raw, &tail) !=
      SQLITE_OK) {
    return engineError(db_.get());
  }
  if (raw == nullptr) return Error("statement text holds no statement");
  Statement statement(raw, std::string(text));
  if (Status single = checkNoFurtherStatement(text.substr(static_cast<std::size_t>(tail - text.data())));
      !single) {
    return single.error();
  }
  return statement;
}

Status Connection::checkNoFurtherStatement(std::string_view tail) const {
  // Only the first statement of a text would run, so a second one is refused rather than skipped.
  // The tail is prepared only when it is not blank, and only when its text is first prepared.
  if (tail.find_first_not_of(" \t\r\n;") == std::string_view::npos) return Status::success();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_.get(), tail.data(), static_cast<int>(tail.size()), 0, &raw, nullptr) !=
      SQLITE_OK) {
    return engineError(db_.get());
  }
  if (raw == nullptr) return Status::success();  // comments only
  sqlite3_finalize(raw);
  return Error("statement text holds more than one statement");
}

void Connection::recycle(Statement statement) {
  statement.reset();
  cache_.put(std::move(statement));
}

Status Connection::fireTriggers(bool fire) {
  if (fire == firesTriggers_) return Status::success();
  if (sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, fire ? 1 : 0, nullptr) != SQLITE_OK) {
    return engineError(db_.get());
  }
  firesTriggers_ = fire;
  return Status::success();
}

Status Connection::exec(std::string_view text, std::span<const Arg> args) {
  Result<Statement> statement = prepare(text);
  if (!statement) return statement.error();
  Status status = statement->bind(args);
  while (status.ok()) {
    Result<bool> row = statement->step();
    if (!row) {
      status = row.error();
    } else if (!*row) {
      break;
    }
  }
  recycle(std::move(*statement));
  return status;
}

}  // namespace corvane::db::sqlite
