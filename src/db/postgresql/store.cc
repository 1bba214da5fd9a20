#include "db/postgresql/store.h"

#include "db/postgresql/schema.h"

namespace corvane::db::postgresql {

Result<std::unique_ptr<Store>> Store::open(std::unique_ptr<Pool> pool) {
  Result<Transaction> transaction = pool->begin();
  if (!transaction) return transaction.error().wrap("failed to begin schema set-up");
  if (Status created = applySchema(*transaction, kSchema); !created) return created.error();
  if (Status committed = transaction->commit(); !committed) {
    return committed.error().wrap("failed to commit schema set-up");
  }
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

}  // namespace corvane::db::postgresql
