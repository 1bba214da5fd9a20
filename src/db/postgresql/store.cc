#include "db/postgresql/store.h"

#include "base/tuning.h"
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

namespace corvane::db::postgresql {

void Store::announceChanges(std::string self, std::function<void()> reset) {
  self_ = std::move(self);
  listener_ = std::make_unique<ChangeListener>(
      pool_->settings(), self_, [this, reset](const Notice& notice) { heard(notice, reset); },
      reset);
  // A stream served before the listener listens would miss the other servers' changes; past the
  // wait, it gets a reset once the listener is in place.
  (void)listener_->waitListening(tuning::kListenerStartWait);
}

void Store::heard(const Notice& notice, const std::function<void()>& reset) {
  if (!notice.item) return reset();
  const ContentKey& item = *notice.item;
  Change change{notice.kind, std::string(item.SiteID), std::string(item.ID), std::nullopt, {}};
  if (notice.kind != ChangeKind::kDeleted) {
    Result<Content> row = queries_.GetContent({.ID = item.ID, .SiteID = item.SiteID});
    // Gone since: the notice of its delete follows. A read that failed loses the change, as the
    // connection that lost it is lost too, and is told as a reset when it is back.
    if (!row) return;
    change.editor = row->LastEditedBy;
    change.record = std::move(*row);
  }
  if (commitHook_) commitHook_(change);
}

}  // namespace corvane::db::postgresql
