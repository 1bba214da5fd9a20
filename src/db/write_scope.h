// The query set a write sequence runs on, inside its store's transaction: the reads it needs, and
// writes only of the item its WriteIntent names. A write of any other item fails without running,
// so "a write changes only what it names" holds by construction, for both backends. Every write
// that succeeds is recorded as the change that the commit hook hears of once the commit has
// succeeded (the last one counts: an update's row after the version snapshot).
//
// Thread safety: used by the one thread that runs the sequence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "db/models.h"
#include "db/store.h"
#include "db/webhooks.h"

namespace corvane::db {

template <class Queries, class Outbox>
class WriteScope {
 public:
  using VersionId = typename Queries::VersionId;

  // `queries` and `outbox` run on the store's transaction; `change`, unless null (nobody
  // listens), receives what a successful write did. All must outlive the scope.
  WriteScope(Queries& queries, Outbox& outbox, const WriteIntent& intent,
             std::optional<Change>* change)
      : queries_(queries), outbox_(outbox), intent_(intent), change_(change) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  // Reads the row that the write replaces, locking it against other writers where the backend
  // needs that (see Queries::GetContentForUpdate). The same read says whether the site has a
  // webhook; when it has none, the write's change queues no delivery, which spares it a statement.
  // A webhook added while the sequence runs misses this change, as one added after its commit
  // would: no caller can order the two.
  Result<Content> GetContentForUpdate(const GetContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named.error();
    Result<LockedContent> locked = queries_.GetContentForUpdate(arg);
    if (!locked) return locked.error();
    siteHasWebhooks_ = locked->SiteHasWebhooks;
    return std::move(locked->Row);
  }
  // Versions are read by id alone; a caller compares the version's key with its own.
  auto GetContentVersion(VersionId versionID) { return queries_.GetContentVersion(versionID); }

  Result<Content> CreateContent(const CreateContentParams& arg) {
    if (Status named = checkRow(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.CreateContent(arg));
  }
  Result<Content> CreateContentIfAbsent(const CreateContentParams& arg) {
    if (Status named = checkRow(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.CreateContentIfAbsent(arg));
  }
  Result<Content> UpdateContent(const UpdateContentParams& arg) {
    if (Status named = checkRow(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.UpdateContent(arg));
  }
  Status DeleteContent(const DeleteContentParams& arg) {
    if (Status named = checkRow(arg.ID, arg.SiteID); !named) return named;
    if (Status deleted = queries_.DeleteContent(arg); !deleted) return deleted;
    if (Status queued = queue(nullptr); !queued) return queued;
    if (change_ != nullptr) *change_ = changeOf(std::nullopt);
    return Status::success();
  }
  Status CreateContentVersion(const CreateContentVersionParams& arg) {
    if (Status named = check(arg.ContentID, arg.SiteID); !named) return named;
    return queries_.CreateContentVersion(arg);
  }

 private:
  Status check(std::string_view id, std::string_view siteId) const {
    if (id == intent_.item.ID && siteId == intent_.item.SiteID) return Status::success();
    return Error("a write may change only the item it names");
  }
  // The item's row may be written once in a sequence: its one change is what is delivered.
  Status checkRow(std::string_view id, std::string_view siteId) const {
    if (Status named = check(id, siteId); !named) return named;
    if (rowWritten_) return Error("a write sequence may change its item's row only once");
    return Status::success();
  }
  // Queues the deliveries of the change just made to the item's row (record: the row as stored,
  // null after a delete), unless the row's read found the site without a webhook. Should that
  // fail, the sequence then fails, and its transaction keeps none of it.
  Status queue(const Content* record) {
    if (siteHasWebhooks_) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      Status queued = outbox_.QueueDeliveries({
          .Kind = changeKindName(intent_.kind),
          .SiteID = intent_.item.SiteID,
          .ItemID = intent_.item.ID,
          .Record = record,
          .Editor = intent_.editor,
          .NowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
      });
      if (!queued) return queued.error().wrap("failed to queue the change's webhook deliveries");
    }
    rowWritten_ = true;
    return Status::success();
  }
  Result<Content> record(Result<Content> row) {
    if (!row) return row;
    if (Status queued = queue(&*row); !queued) return queued.error();
    if (change_ != nullptr) *change_ = changeOf(*row);
    return row;
  }
  Change changeOf(std::optional<Content> row) const {
    return Change{intent_.kind, std::string(intent_.item.SiteID), std::string(intent_.item.ID),
                  std::move(row), std::string(intent_.editor)};
  }

  Queries& queries_;
  Outbox& outbox_;
  const WriteIntent& intent_;
  std::optional<Change>* const change_;
  bool rowWritten_ = false;
  bool siteHasWebhooks_ = true;  // until the row's read says otherwise
};

}  // namespace corvane::db
