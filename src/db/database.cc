#include "db/database.h"

#include <utility>

namespace corvane::db {
namespace {

constexpr std::string_view kCreateSiteIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_site_id ON content(site_id);";

constexpr std::string_view kCreateUpdatedAtIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_updated_at ON content(updated_at);";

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

bool isPostgreSQLLocation(std::string_view dbPath) {
  // "postgresql://" does not contain "postgres://", so both are looked for.
  return dbPath.find("postgres://") != std::string_view::npos ||
         dbPath.find("postgresql://") != std::string_view::npos;
}

}  // namespace

Status Database::Close() { return sqlitePool_->close(); }

Status Database::initializeSQLiteSchema() {
  if (Status s = sqliteQueries_->InitializeSchema(); !s) {
    return s.error().wrap("failed to create content table");
  }
  if (Status s = sqliteQueries_->InitializeVersionsTable(); !s) {
    return s.error().wrap("failed to create content_versions table");
  }
  for (const std::string_view index : {kCreateSiteIndex, kCreateUpdatedAtIndex, kCreateVersionsLookupIndex}) {
    if (Status s = sqlitePool_->ExecContext(index, {}); !s) return s.error().wrap("failed to create index");
  }
  if (Status s = sqlitePool_->ExecContext(kCreateUpdateTrigger, {}); !s) {
    return s.error().wrap("failed to create update trigger");
  }
  return Status::success();
}

Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath) {
  if (isPostgreSQLLocation(dbPath)) {
    return Error("PostgreSQL support is not available in this build").wrap("failed to open database");
  }

  Result<std::unique_ptr<sqlite::Pool>> pool = sqlite::Pool::open(dbPath);
  if (!pool) return pool.error().wrap("failed to open database");
  if (Status pinged = (*pool)->ping(); !pinged) {
    (void)(*pool)->close();
    return pinged.error().wrap("failed to ping database");
  }

  std::unique_ptr<Database> database(new Database(std::move(*pool), "sqlite3"));
  database->sqliteQueries_ = std::make_unique<sqlite::Queries>(*database->sqlitePool_);
  if (Status initialized = database->initializeSQLiteSchema(); !initialized) {
    (void)database->Close();
    return initialized.error().wrap("failed to initialize SQLite schema");
  }
  return database;
}

}  // namespace corvane::db
