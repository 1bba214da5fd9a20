// The query set a write sequence runs on, inside its store's transaction: the reads it needs, and
// writes only of the item its WriteIntent names. A write of any other item fails without running,
// so "a write changes only what it names" holds by construction, for both backends. Every write
// that succeeds is recorded as the change that the commit hook hears of once the commit has
// succeeded (the last one counts: an update's row after the version snapshot).
//
// Thread safety: used by the one thread that runs the sequence.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "db/models.h"
#include "db/store.h"

namespace corvane::db {

template <class Queries>
class WriteScope {
 public:
  using VersionId = typename Queries::VersionId;

  // `queries` runs on the store's transaction; `change`, unless null (nobody listens), receives
  // what a successful write did. All three must outlive the scope.
  WriteScope(Queries& queries, const WriteIntent& intent, std::optional<Change>* change)
      : queries_(queries), intent_(intent), change_(change) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  // Reads the row that the write replaces, locking it against other writers where the backend
  // needs that (see Queries::GetContentForUpdate).
  Result<Content> GetContentForUpdate(const GetContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named.error();
    return queries_.GetContentForUpdate(arg);
  }
  // Versions are read by id alone; a caller compares the version's key with its own.
  auto GetContentVersion(VersionId versionID) { return queries_.GetContentVersion(versionID); }

  Result<Content> CreateContent(const CreateContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.CreateContent(arg));
  }
  Result<Content> CreateContentIfAbsent(const CreateContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.CreateContentIfAbsent(arg));
  }
  Result<Content> UpdateContent(const UpdateContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named.error();
    return record(queries_.UpdateContent(arg));
  }
  Status DeleteContent(const DeleteContentParams& arg) {
    if (Status named = check(arg.ID, arg.SiteID); !named) return named;
    Status deleted = queries_.DeleteContent(arg);
    if (deleted && change_ != nullptr) *change_ = changeOf(std::nullopt);
    return deleted;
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
  Result<Content> record(Result<Content> row) {
    if (row && change_ != nullptr) *change_ = changeOf(*row);
    return row;
  }
  Change changeOf(std::optional<Content> row) const {
    return Change{intent_.kind, std::string(intent_.item.SiteID), std::string(intent_.item.ID),
                  std::move(row), std::string(intent_.editor)};
  }

  Queries& queries_;
  const WriteIntent& intent_;
  std::optional<Change>* const change_;
};

}  // namespace corvane::db
