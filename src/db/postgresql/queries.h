// The query set of the PostgreSQL backend: one fixed statement per operation, run on a DBTX (the
// pool, or a transaction). "One" operations give the no-rows error when no row matches; list
// operations give the whole list or an error, never part of one. Server errors pass up unchanged.
//
// Thread safety: a Queries holds only its handle, so it is as shareable as that handle (over the
// Pool, from any thread; over a Transaction, from that transaction's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/postgresql/dbtx.h"
#include "db/postgresql/models.h"

namespace corvane::db::postgresql {

class Queries {
 public:
  using VersionId = std::int32_t;  // of GetContentVersion

  // db must outlive the query set.
  explicit Queries(DBTX& db) : db_(db) {}

  Result<Content> CreateContent(const CreateContentParams& arg);
  // CreateContent unless the key is taken, also by a writer that commits meanwhile: then the
  // no-rows error, and nothing is written.
  Result<Content> CreateContentIfAbsent(const CreateContentParams& arg);
  Result<Content> GetContent(const GetContentParams& arg);
  // GetContent that also locks the row until the transaction it runs in ends, so that the
  // read, snapshot and write of an update or a rollback exclude every other writer of the row;
  // with whether the site has a webhook.
  Result<LockedContent> GetContentForUpdate(const GetContentParams& arg);
  // Newest updated first.
  Result<std::vector<Content>> GetAllContent(std::string_view siteID);
  // The rows of arg.SiteID whose id is in arg.Ids, in the server's order, each once.
  Result<std::vector<Content>> GetBulkContent(const GetBulkContentParams& arg);
  // The row as the update left it, with the updated_at its trigger set; the no-rows error when
  // the key matches nothing.
  Result<Content> UpdateContent(const UpdateContentParams& arg);
  // Succeeds also when the key matches nothing.
  Status DeleteContent(const DeleteContentParams& arg);
  Status CreateContentVersion(const CreateContentVersionParams& arg);
  Result<ContentVersion> GetContentVersion(std::int32_t versionID);
  // Newest first (and, within one second, the later version first), at most arg.LimitCount; the
  // server refuses a negative limit.
  Result<std::vector<ContentVersion>> GetContentVersionHistory(
      const GetContentVersionHistoryParams& arg);
  Status InitializeSchema();
  Status InitializeVersionsTable();
  Status CreateContentSiteIndex();
  Status CreateContentUpdatedAtIndex();
  Status CreateVersionsLookupIndex();
  Status CreateUpdateFunction();

 private:
  DBTX& db_;
};

// query with the "$2" of its "IN ($2)" list replaced by the parameters $2 to $count+1, separated
// by commas ("$2,$3,$4"), or by "NULL" when count is 0, so that an IN list of no ids matches
// nothing. With one id the text stays as it is.
std::string expandIdList(std::string_view query, std::size_t count);

}  // namespace corvane::db::postgresql
