#include "db/database.h"

#include <algorithm>
#include <utility>

namespace corvane::db {
namespace {

constexpr std::string_view kCreateSiteIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_site_id ON content(site_id);";

constexpr std::string_view kCreateUpdatedAtIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_updated_at ON content(updated_at);";

// The history lists newest first with ties in created_at broken by version_id, newest first. The
// lookup index keeps ties in ascending row order, so a second that holds many versions would be
// read whole and sorted; this one, read backwards, yields exactly the history's order.
constexpr std::string_view kCreateVersionsHistoryIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_versions_history ON content_versions(content_id, site_id, "
    "created_at, version_id);";

constexpr std::string_view kCreateVersionsLookupIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_versions_lookup ON content_versions(content_id, site_id, "
    "created_at DESC);";

constexpr std::string_view kCreateUpdateTrigger =
    "\n"
    "\tCREATE TRIGGER IF NOT EXISTS update_content_updated_at\n"
    "\tAFTER UPDATE ON content\n"
    "\tFOR EACH ROW\n"
    "\tBEGIN\n"
    "\t\tUPDATE content SET updated_at = strftime('%s', 'now') WHERE id = NEW.id AND site_id = NEW.site_id;\n"
    "\tEND;";

// Sent as one simple query, so the server runs the drop and the create as one transaction and a
// failed start never leaves the table without its trigger.
constexpr std::string_view kReplacePostgreSQLUpdateTrigger =
    "\n"
    "\t\tDROP TRIGGER IF EXISTS update_content_updated_at ON content;\n"
    "\t\tCREATE TRIGGER update_content_updated_at\n"
    "\t\tBEFORE UPDATE ON content\n"
    "\t\tFOR EACH ROW\n"
    "\t\tEXECUTE FUNCTION update_content_timestamp();";

// Any fixed number serves; it only has to be the same in every server process.
constexpr std::string_view kLockSchemaSetUp = "SELECT pg_advisory_xact_lock(7406292154339214081)";

bool isPostgreSQLLocation(std::string_view dbPath) {
  // "postgresql://" does not contain "postgres://", so both are looked for.
  return dbPath.find("postgres://") != std::string_view::npos ||
         dbPath.find("postgresql://") != std::string_view::npos;
}

// The backend's pool for dbPath, once the store has answered; nothing is left open on failure.
template <class Pool>
Result<std::unique_ptr<Pool>> openAndPing(std::string_view dbPath) {
  Result<std::unique_ptr<Pool>> pool = Pool::open(dbPath);
  if (!pool) return pool.error().wrap("failed to open database");
  if (Status pinged = (*pool)->ping(); !pinged) {
    (void)(*pool)->close();
    return pinged.error().wrap("failed to ping database");
  }
  return pool;
}

}  // namespace

std::size_t Database::concurrentReads(unsigned cores) const {
  // The reads run on the HTTP server's event loops, which for SQLite's reads (kept answers, the
  // file's pages) share the machine with the kernel's network work, the writer and, for a load
  // on loopback, the clients: on 15 cores 8 loops answered a fifth more one-item reads than 15,
  // which slept and woke for almost every request. A PostgreSQL read holds its loop for the
  // server's answer: there 8 loops answered 20-29k reads/s against 41k/s with 15.
  const std::size_t reads = sqlitePool_ ? (cores + 1) / 2 : cores;
  return std::max<std::size_t>(2, reads);
}

std::size_t Database::concurrentWrites() const {
  // With 256 waiting writes instead of 64, PUT at 256 connections went from 14.3-14.6k/s at p99
  // 59-78 ms to 7.7-7.9k/s at 0.4-0.6 s, and the server's peak RSS from 24 to 50 MB: each one
  // holds a connection, with its buffers and TLS state.
  constexpr std::size_t kPostgreSQLWrites = 64;
  return sqlitePool_ ? sqlite::kMaxWritesPerCommit : kPostgreSQLWrites;
}

Status Database::Close() {
  sqliteWrites_.reset();  // runs what is queued, then stops the writer
  if (sqliteAnswers_) sqliteAnswers_->close();
  return sqlitePool_ ? sqlitePool_->close() : postgresqlPool_->close();
}

Status Database::initializeSQLiteSchema() {
  if (Status s = sqliteQueries_->InitializeSchema(); !s) {
    return s.error().wrap("failed to create content table");
  }
  if (Status s = sqliteQueries_->InitializeVersionsTable(); !s) {
    return s.error().wrap("failed to create content_versions table");
  }
  for (const std::string_view index : {kCreateSiteIndex, kCreateUpdatedAtIndex, kCreateVersionsLookupIndex,
                                       kCreateVersionsHistoryIndex}) {
    if (Status s = sqlitePool_->ExecContext(index, {}); !s) return s.error().wrap("failed to create index");
  }
  if (Status s = sqlitePool_->ExecContext(kCreateUpdateTrigger, {}); !s) {
    return s.error().wrap("failed to create update trigger");
  }
  return Status::success();
}

Status Database::initializePostgreSQLSchema() {
  // Several servers may start at once on one database: the set-up runs as one transaction behind
  // an advisory lock, so they take turns instead of failing on each other's catalog changes.
  Result<postgresql::Transaction> transaction = postgresqlPool_->begin();
  if (!transaction) return transaction.error().wrap("failed to begin schema set-up");
  if (Status locked = transaction->ExecContext(kLockSchemaSetUp, {}); !locked) {
    return locked.error().wrap("failed to lock schema set-up");
  }
  postgresql::Queries q(*transaction);
  const std::pair<Status (postgresql::Queries::*)(), std::string_view> steps[] = {
      {&postgresql::Queries::InitializeSchema, "failed to create content table"},
      {&postgresql::Queries::InitializeVersionsTable, "failed to create content_versions table"},
      {&postgresql::Queries::CreateContentSiteIndex, "failed to create content site index"},
      {&postgresql::Queries::CreateContentUpdatedAtIndex,
       "failed to create content updated_at index"},
      {&postgresql::Queries::CreateVersionsLookupIndex, "failed to create versions lookup index"},
      {&postgresql::Queries::CreateUpdateFunction, "failed to create update function"},
  };
  for (const auto& [step, failure] : steps) {
    if (Status s = (q.*step)(); !s) return s.error().wrap(failure);
  }
  if (Status s = transaction->ExecContext(kReplacePostgreSQLUpdateTrigger, {}); !s) {
    return s.error().wrap("failed to create update trigger");
  }
  if (Status committed = transaction->commit(); !committed) {
    return committed.error().wrap("failed to commit schema set-up");
  }
  return Status::success();
}

Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath) {
  if (isPostgreSQLLocation(dbPath)) {
    Result<std::unique_ptr<postgresql::Pool>> pool = openAndPing<postgresql::Pool>(dbPath);
    if (!pool) return pool.error();
    std::unique_ptr<Database> database(new Database(std::move(*pool)));
    database->postgresqlQueries_ =
        std::make_unique<postgresql::Queries>(*database->postgresqlPool_);
    if (Status initialized = database->initializePostgreSQLSchema(); !initialized) {
      (void)database->Close();
      return initialized.error().wrap("failed to initialize PostgreSQL schema");
    }
    return database;
  }

  Result<std::unique_ptr<sqlite::Pool>> pool = openAndPing<sqlite::Pool>(dbPath);
  if (!pool) return pool.error();
  std::unique_ptr<Database> database(new Database(std::move(*pool)));
  database->sqliteQueries_ = std::make_unique<sqlite::Queries>(*database->sqlitePool_);
  if (Status initialized = database->initializeSQLiteSchema(); !initialized) {
    (void)database->Close();
    return initialized.error().wrap("failed to initialize SQLite schema");
  }
  if (Result<sqlite::Lease> lease = database->sqlitePool_->acquire(); lease) {
    database->sqliteAnswers_ = sqlite::AnswerCache::open(lease->connection());
  }
  database->sqliteWrites_ =
      std::make_unique<sqlite::WriteQueue>(*database->sqlitePool_, database->sqliteAnswers_.get());
  return database;
}

}  // namespace corvane::db
