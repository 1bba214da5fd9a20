// The query set of the SQLite backend: one fixed statement per operation, run on a DBTX (the pool,
// or a transaction). "One" operations give the no-rows error when no row matches; list operations
// give the whole list or an error, never part of one. Engine errors pass up unchanged.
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
#include "db/sqlite/dbtx.h"
#include "db/sqlite/models.h"

namespace corvane::db::sqlite {

class Queries {
 public:
  using VersionId = std::int64_t;  // of GetContentVersion

  // db must outlive the query set.
  explicit Queries(DBTX& db) : db_(db) {}

  Result<Content> CreateContent(const CreateContentParams& arg);
  // CreateContent unless the key is taken, also by a writer that commits meanwhile: then the
  // no-rows error, and nothing is written.
  Result<Content> CreateContentIfAbsent(const CreateContentParams& arg);
  Result<Content> GetContent(const GetContentParams& arg);
  // GetContent for the read of an update or a rollback, with whether the site has a webhook. The
  // BEGIN IMMEDIATE transaction that such a sequence runs in already excludes every other writer,
  // so the plain read serves.
  Result<LockedContent> GetContentForUpdate(const GetContentParams& arg);
  // Newest updated first.
  Result<std::vector<Content>> GetAllContent(std::string_view siteID);
  // The rows of arg.SiteID whose id is in arg.Ids, in the engine's order, each once.
  Result<std::vector<Content>> GetBulkContent(const GetBulkContentParams& arg);
  // The row as the update left it; the no-rows error when the key matches nothing.
  Result<Content> UpdateContent(const UpdateContentParams& arg);
  // Succeeds also when the key matches nothing.
  Status DeleteContent(const DeleteContentParams& arg);
  Status CreateContentVersion(const CreateContentVersionParams& arg);
  Result<ContentVersion> GetContentVersion(std::int64_t versionID);
  // Newest first (and, within one second, the later version first), at most arg.LimitCount.
  Result<std::vector<ContentVersion>> GetContentVersionHistory(
      const GetContentVersionHistoryParams& arg);
  Status InitializeSchema();
  Status InitializeVersionsTable();

 private:
  DBTX& db_;
};

// query with the first occurrence of marker replaced by count bare parameters ("?,?,?"), or by
// "NULL" when count is 0, so that an IN list of no ids matches nothing.
std::string expandSlice(std::string_view query, std::string_view marker, std::size_t count);

}  // namespace corvane::db::sqlite
