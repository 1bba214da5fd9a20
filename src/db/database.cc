/*
 * Turns a location's text into an open Database. NewDatabase picks the backend by substring, and
 * openStore then runs the same steps for either one: it opens the pool, pings it and moves it into
 * the store. A failure returns at once, wrapped in the message of its step, and whatever was
 * opened until then is destroyed on the way out.
 */
#include "db/database.h"

#include <type_traits>
#include <utility>

namespace corvane::db {
namespace {

bool isPostgreSQLLocation(std::string_view dbPath) {
  // "postgresql://" does not contain "postgres://", so both are looked for.
  return dbPath.find("postgres://") != std::string_view::npos ||
         dbPath.find("postgresql://") != std::string_view::npos;
}

// The backend's store at dbPath, once the store has answered and its schema is complete;
// nothing is left open on failure.
template <class Store>
Result<std::unique_ptr<Store>> openStore(std::string_view dbPath, const StoreOptions& options,
                                         std::string_view schemaFailure) {
  using Pool = std::remove_reference_t<decltype(std::declval<Store&>().pool())>;
  // The pool type settles at compile time which open is called, because the prepareStatements
  // option is passed to PostgreSQL alone.
  Result<std::unique_ptr<Pool>> pool = [&] {
    if constexpr (std::is_same_v<Pool, postgresql::Pool>) {
      return Pool::open(dbPath, options.prepareStatements);
    } else {
      return Pool::open(dbPath);
    }
  }();
  if (!pool) return pool.error().wrap("failed to open database");
  if (Status pinged = (*pool)->ping(); !pinged)
    return pinged.error().wrap("failed to ping database");
  Result<std::unique_ptr<Store>> store = Store::open(std::move(*pool));
  if (!store) return store.error().wrap(schemaFailure);
  return store;
}

}  // namespace

// Exactly one of the two pointers is set, so a null sqlite_ means that postgresql_ can be
// dereferenced.
Status Database::Close() { return sqlite_ ? sqlite_->close() : postgresql_->close(); }

Result<std::unique_ptr<Database>> NewDatabase(std::string_view dbPath, const StoreOptions& options) {
  if (isPostgreSQLLocation(dbPath)) {
    auto store = openStore<postgresql::Store>(dbPath, options, "failed to initialize PostgreSQL schema");
    if (!store) return store.error();
    return std::unique_ptr<Database>(new Database(std::move(*store)));
  }
  auto store = openStore<sqlite::Store>(dbPath, options, "failed to initialize SQLite schema");
  if (!store) return store.error();
  return std::unique_ptr<Database>(new Database(std::move(*store)));
}

}  // namespace corvane::db
