/*
 * Pairs each SQL text with a method that lists its arguments and runs it on db_. The order of an
 * args array has to follow the numbers in its text, since the first entry belongs to ?1. What
 * surrounds a statement is decided by db_: the Pool runs each on a connection of its own, where it
 * commits by itself. The texts that yield Content list the same seven columns in the same order,
 * so a change to one list has to be made in the others.
 */
#include "db/sqlite/queries.h"

#include <utility>

#include "db/query_results.h"
#include "db/sqlite/schema.h"

namespace corvane::db::sqlite {
namespace {

constexpr std::string_view kCreateContent =
    "-- name: CreateContent :one\n"
    "INSERT INTO content (id, site_id, value, type, last_edited_by)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by\n";

// On a conflict nothing is inserted and RETURNING yields no row, which is how a caller learns that
// the content was already there. SQLite accepts this conflict target only if a unique index or key
// covers exactly id and site_id.
constexpr std::string_view kCreateContentIfAbsent =
    "-- name: CreateContentIfAbsent :one\n"
    "INSERT INTO content (id, site_id, value, type, last_edited_by)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT (id, site_id) DO NOTHING\n"
    "RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by\n";

constexpr std::string_view kGetContent =
    "-- name: GetContent :one\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE id = ?1 AND site_id = ?2\n";

// The eighth column tells whether the site has any webhook, saving a second query. In SQLite a
// SELECT takes no write lock, so the row is held against other writers only inside a transaction
// that already has it, such as one begun with BEGIN IMMEDIATE.
constexpr std::string_view kGetContentForUpdate =
    "-- name: GetContentForUpdate :one\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by,\n"
    "  EXISTS (SELECT 1 FROM webhooks WHERE site_id = ?2)\n"
    "FROM content \n"
    "WHERE id = ?1 AND site_id = ?2\n";

// updated_at is written in whole seconds by UpdateContent, so rows changed within the same second
// come in no fixed order.
constexpr std::string_view kGetAllContent =
    "-- name: GetAllContent :many\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE site_id = ?1\n"
    "ORDER BY updated_at DESC\n";

constexpr std::string_view kGetBulkContent =
    "-- name: GetBulkContent :many\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE site_id = ?1 AND id IN (/*SLICE:ids*/?)\n";

// Read back after the update rather than returned by it: a RETURNING clause collects its rows in
// a temporary table, which cost 12% of the writer's instructions per PUT.
constexpr std::string_view kUpdateContent =
    "-- name: UpdateContent :exec\n"
    "UPDATE content \n"
    "SET value = ?1, type = ?2, last_edited_by = ?3, updated_at = strftime('%s', 'now')\n"
    "WHERE id = ?4 AND site_id = ?5\n";

constexpr std::string_view kDeleteContent =
    "-- name: DeleteContent :exec\n"
    "DELETE FROM content \n"
    "WHERE id = ?1 AND site_id = ?2\n";

constexpr std::string_view kCreateContentVersion =
    "-- name: CreateContentVersion :exec\n"
    "INSERT INTO content_versions (content_id, site_id, value, type, created_by)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n";

constexpr std::string_view kGetContentVersion =
    "-- name: GetContentVersion :one\n"
    "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
    "FROM content_versions\n"
    "WHERE version_id = ?1\n";

// version_id breaks ties between versions with an equal created_at, so the newest comes first.
// SQLite reads a negative LIMIT as no limit, and 0 gives no rows.
constexpr std::string_view kGetContentVersionHistory =
    "-- name: GetContentVersionHistory :many\n"
    "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
    "FROM content_versions\n"
    "WHERE content_id = ?1 AND site_id = ?2\n"
    "ORDER BY created_at DESC, version_id DESC\n"
    "LIMIT ?3\n";

// Must match the marker in kGetBulkContent character for character, or expandSlice returns the
// query unchanged. The "?" belongs to it, so that it is replaced too.
constexpr std::string_view kIdsSlice = "/*SLICE:ids*/?";

}  // namespace

std::string expandSlice(std::string_view query, std::string_view marker, std::size_t count) {
  std::string expanded(query);
  const std::size_t at = expanded.find(marker);
  if (at == std::string::npos) return expanded;
  // A count of 3 gives "?,?,?". A count of 0 gives NULL, because id IN (NULL) is true for no row
  // and the query then returns nothing.
  std::string list = count == 0 ? "NULL" : "?";
  for (std::size_t i = 1; i < count; ++i) list.append(",?");
  expanded.replace(at, marker.size(), list);
  return expanded;
}

Result<Content> Queries::CreateContent(const CreateContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID, arg.Value, arg.Type, arg.LastEditedBy};
  return queryOne<Content, DBTX, Arg>(db_, kCreateContent, args);
}

Result<Content> Queries::CreateContentIfAbsent(const CreateContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID, arg.Value, arg.Type, arg.LastEditedBy};
  return queryOne<Content, DBTX, Arg>(db_, kCreateContentIfAbsent, args);
}

Result<Content> Queries::GetContent(const GetContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID};
  return queryOne<Content, DBTX, Arg>(db_, kGetContent, args);
}

Result<LockedContent> Queries::GetContentForUpdate(const GetContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID};
  return queryOne<LockedContent, DBTX, Arg>(db_, kGetContentForUpdate, args);
}

Result<std::vector<Content>> Queries::GetAllContent(std::string_view siteID) {
  const Arg args[] = {siteID};
  return queryMany<Content, DBTX, Arg>(db_, kGetAllContent, args);
}

Result<std::vector<Content>> Queries::GetBulkContent(const GetBulkContentParams& arg) {
  std::vector<Arg> args;
  args.reserve(arg.Ids.size() + 1);
  // The site goes first, as ?1. SQLite numbers each bare "?" one above the highest number so far,
  // so the ids take ?2, ?3 and on, in the order they are added. An id listed twice still yields
  // its row once, and an unknown id yields none.
  args.emplace_back(arg.SiteID);
  for (const std::string& id : arg.Ids) args.emplace_back(std::string_view(id));
  return queryMany<Content, DBTX, Arg>(db_, expandSlice(kGetBulkContent, kIdsSlice, arg.Ids.size()), args);
}

Result<Content> Queries::UpdateContent(const UpdateContentParams& arg) {
  const Arg args[] = {arg.Value, arg.Type, arg.LastEditedBy, arg.ID, arg.SiteID};
  // An UPDATE that matches no row is no error in SQL, so a missing content shows only in the read
  // that follows. When db_ is the Pool, the two statements commit separately and another writer
  // may come between them; inside one transaction the row read is the one just written.
  if (Status updated = db_.ExecContext(kUpdateContent, args); !updated) return updated.error();
  return GetContent({.ID = arg.ID, .SiteID = arg.SiteID});
}

Status Queries::DeleteContent(const DeleteContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID};
  return db_.ExecContext(kDeleteContent, args);
}

Status Queries::CreateContentVersion(const CreateContentVersionParams& arg) {
  const Arg args[] = {arg.ContentID, arg.SiteID, arg.Value, arg.Type, arg.CreatedBy};
  return db_.ExecContext(kCreateContentVersion, args);
}

// The version id alone selects the row, whatever its site or content; the result carries both ids
// for a caller that needs to compare them.
Result<ContentVersion> Queries::GetContentVersion(std::int64_t versionID) {
  const Arg args[] = {versionID};
  return queryOne<ContentVersion, DBTX, Arg>(db_, kGetContentVersion, args);
}

Result<std::vector<ContentVersion>> Queries::GetContentVersionHistory(
    const GetContentVersionHistoryParams& arg) {
  const Arg args[] = {arg.ContentID, arg.SiteID, arg.LimitCount};
  return queryMany<ContentVersion, DBTX, Arg>(db_, kGetContentVersionHistory, args);
}

// The table texts are run without parameters, hence the empty argument list here and in
// InitializeVersionsTable.
Status Queries::InitializeSchema() { return db_.ExecContext(kContentTable, {}); }

Status Queries::InitializeVersionsTable() { return db_.ExecContext(kVersionsTable, {}); }

}  // namespace corvane::db::sqlite
