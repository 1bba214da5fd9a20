/*
 * Brings a store up in dependency order, schema, kept answers, then write queue, and takes it down
 * in reverse. It also reports the size of the WAL file and turns a read's key into its cache key.
 */
#include "db/sqlite/store.h"

#include <sys/stat.h>

#include "db/sqlite/schema.h"

namespace corvane::db::sqlite {

Result<std::unique_ptr<Store>> Store::open(std::unique_ptr<Pool> pool) {
  if (Status created = applySchema(*pool, kSchema); !created) return created.error();
  std::unique_ptr<Store> store(new Store(std::move(pool)));
  // Without a lease the store still opens, but keeps no answers and has no WAL size to report.
  if (Result<Lease> lease = store->pool_->acquire(); lease) {
    const Connection& connection = lease->connection();
    store->answers_ = AnswerCache::open(connection);
    if (!connection.inMemory() && !connection.readersMeetCommits()) {
      store->walFile_ = connection.fileName() + "-wal";
    }
  }
  store->writes_ = std::make_unique<WriteQueue>(*store->pool_, store->answers_.get());
  return store;
}

Status Store::close() {
  // The queue goes first because it works on the pool and the answers; the null left behind makes
  // later writes return the closed error.
  writes_.reset();  // runs what is queued, then stops the writer
  if (answers_) answers_->close();
  return pool_->close();
}

std::optional<std::uint64_t> Store::walBytes() const {
  if (walFile_.empty()) return std::nullopt;
  struct stat status {};
  // Any failure of stat(), not just a missing file, counts as 0 bytes.
  if (::stat(walFile_.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::string Store::keyOf(const ReadKey& key) {
  if (key.kind == ReadKey::Kind::kSite) return AnswerCache::siteKey(key.SiteID);
  return AnswerCache::itemKey({.SiteID = key.SiteID, .ID = key.ID});
}

}  // namespace corvane::db::sqlite
