/*
 * Holds the SQL text of the content and version queries and binds each operation's parameters to
 * it. Arguments are positional: the nth entry of an args array fills $n, so an array and its
 * statement must change together. Statements that give rows go through queryOne or queryMany,
 * which run them on db_ and build the result type; the others go straight to ExecContext. The
 * set-up statements come from schema.h. Only the bulk read changes its text at run time, through
 * expandIdList.
 */
#include "db/postgresql/queries.h"

#include <utility>

#include "db/postgresql/schema.h"
#include "db/query_results.h"

namespace corvane::db::postgresql {
namespace {

constexpr std::string_view kCreateContent =
    "-- name: CreateContent :one\n"
    "INSERT INTO content (id, site_id, value, type, last_edited_by)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by\n";

// On a taken key DO NOTHING leaves RETURNING without a row, which queryOne reports as the no-rows
// error. A plain INSERT would raise a unique violation instead, and that aborts the surrounding
// transaction.
constexpr std::string_view kCreateContentIfAbsent =
    "-- name: CreateContentIfAbsent :one\n"
    "INSERT INTO content (id, site_id, value, type, last_edited_by)\n"
    "VALUES ($1, $2, $3, $4, $5)\n"
    "ON CONFLICT (id, site_id) DO NOTHING\n"
    "RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by\n";

constexpr std::string_view kGetContent =
    "-- name: GetContent :one\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE id = $1 AND site_id = $2\n";

// The lock is on the content row alone, not on the webhooks the subquery looks at. The cast turns
// the boolean into 0 or 1, an eighth column after the seven that the other content statements
// give.
constexpr std::string_view kGetContentForUpdate =
    "-- name: GetContentForUpdate :one\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by,\n"
    "  EXISTS (SELECT 1 FROM webhooks WHERE site_id = $2)::integer\n"
    "FROM content \n"
    "WHERE id = $1 AND site_id = $2\n"
    "FOR UPDATE OF content\n";

// updated_at holds whole seconds, so items updated within the same second come in no fixed order.
constexpr std::string_view kGetAllContent =
    "-- name: GetAllContent :many\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE site_id = $1\n"
    "ORDER BY updated_at DESC\n";

// The list must keep the exact spelling of kIdList, since expandIdList finds it by text, and must
// use the highest parameter number, since the added ones count up from it.
constexpr std::string_view kGetBulkContent =
    "-- name: GetBulkContent :many\n"
    "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
    "FROM content \n"
    "WHERE site_id = $1 AND id IN ($2)\n";

// updated_at is not set here: the BEFORE UPDATE trigger sets it, and RETURNING gives the row after
// that trigger has run.
constexpr std::string_view kUpdateContent =
    "-- name: UpdateContent :one\n"
    "UPDATE content \n"
    "SET value = $1, type = $2, last_edited_by = $3\n"
    "WHERE id = $4 AND site_id = $5\n"
    "RETURNING id, site_id, value, type, created_at, updated_at, last_edited_by\n";

constexpr std::string_view kDeleteContent =
    "-- name: DeleteContent :exec\n"
    "DELETE FROM content \n"
    "WHERE id = $1 AND site_id = $2\n";

// The version's time is the clock's when it is saved, under the item's row lock, not the start
// of its transaction (the column's default): a writer that waited for the lock may have begun
// before the writer it follows took it, a second earlier, and the history, newest first by that
// time, would list the two the wrong way round.
constexpr std::string_view kCreateContentVersion =
    "-- name: CreateContentVersion :exec\n"
    "INSERT INTO content_versions (content_id, site_id, value, type, created_by, created_at)\n"
    "VALUES ($1, $2, $3, $4, $5, EXTRACT(EPOCH FROM clock_timestamp()))\n";

constexpr std::string_view kGetContentVersion =
    "-- name: GetContentVersion :one\n"
    "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
    "FROM content_versions\n"
    "WHERE version_id = $1\n";

constexpr std::string_view kGetContentVersionHistory =
    "-- name: GetContentVersionHistory :many\n"
    "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
    "FROM content_versions\n"
    "WHERE content_id = $1 AND site_id = $2\n"
    "ORDER BY created_at DESC, version_id DESC\n"
    "LIMIT $3\n";

constexpr std::string_view kIdList = "IN ($2)";

}  // namespace

std::string expandIdList(std::string_view query, std::size_t count) {
  std::string expanded(query);
  const std::size_t at = expanded.find(kIdList);
  // A query without the list comes back unchanged, and for one id "IN ($2)" is already right.
  if (at == std::string::npos || count == 1) return expanded;
  std::string list;
  // "IN ()" is a syntax error in PostgreSQL, while comparing with NULL is never true. The text
  // then names only $1, which matches the single site argument GetBulkContent binds.
  if (count == 0) list = "NULL";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list.push_back(',');
    // Numbers start at 2 because $1 is the site: for count 3, i runs from 0 to 2 and gives
    // $2,$3,$4.
    list.append("$").append(std::to_string(i + 2));
  }
  // Skips the four characters of "IN (", so that only the two of "$2" are replaced and both
  // parentheses stay.
  constexpr std::size_t kListStart = std::string_view("IN (").size();
  expanded.replace(at + kListStart, std::string_view("$2").size(), list);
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

// Needs a Transaction as db_: over the Pool each statement commits by itself, so the lock would be
// gone before the caller could use it.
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
  // One more than the ids, for the site in front.
  args.reserve(arg.Ids.size() + 1);
  args.emplace_back(arg.SiteID);
  // Ids[i] becomes parameter i + 2, the numbering expandIdList writes. A repeated id takes a
  // parameter of its own but still matches its row once.
  for (const std::string& id : arg.Ids) args.emplace_back(std::string_view(id));
  return queryMany<Content, DBTX, Arg>(db_, expandIdList(kGetBulkContent, arg.Ids.size()), args);
}

Result<Content> Queries::UpdateContent(const UpdateContentParams& arg) {
  // The key comes last here, as $4 and $5. Both its columns are TEXT, so the server would accept
  // the two swapped and look for the wrong row.
  const Arg args[] = {arg.Value, arg.Type, arg.LastEditedBy, arg.ID, arg.SiteID};
  return queryOne<Content, DBTX, Arg>(db_, kUpdateContent, args);
}

Status Queries::DeleteContent(const DeleteContentParams& arg) {
  const Arg args[] = {arg.ID, arg.SiteID};
  return db_.ExecContext(kDeleteContent, args);
}

Status Queries::CreateContentVersion(const CreateContentVersionParams& arg) {
  // No time is passed, as the statement takes it from the server's clock.
  const Arg args[] = {arg.ContentID, arg.SiteID, arg.Value, arg.Type, arg.CreatedBy};
  return db_.ExecContext(kCreateContentVersion, args);
}

Result<ContentVersion> Queries::GetContentVersion(std::int32_t versionID) {
  const Arg args[] = {versionID};
  return queryOne<ContentVersion, DBTX, Arg>(db_, kGetContentVersion, args);
}

Result<std::vector<ContentVersion>> Queries::GetContentVersionHistory(
    const GetContentVersionHistoryParams& arg) {
  const Arg args[] = {arg.ContentID, arg.SiteID, arg.LimitCount};
  return queryMany<ContentVersion, DBTX, Arg>(db_, kGetContentVersionHistory, args);
}

// This and the five methods below each run one set-up statement, without the advisory lock or the
// shared transaction of Store::open. A table must exist before its indexes are created.
Status Queries::InitializeSchema() { return db_.ExecContext(kContentTable, {}); }

Status Queries::InitializeVersionsTable() { return db_.ExecContext(kVersionsTable, {}); }

Status Queries::CreateContentSiteIndex() { return db_.ExecContext(kCreateContentSiteIndex, {}); }

Status Queries::CreateContentUpdatedAtIndex() {
  return db_.ExecContext(kCreateContentUpdatedAtIndex, {});
}

Status Queries::CreateVersionsLookupIndex() {
  return db_.ExecContext(kCreateVersionsLookupIndex, {});
}

// Creates the function alone; updated_at follows updates only once the trigger that calls it
// exists too.
Status Queries::CreateUpdateFunction() { return db_.ExecContext(kCreateUpdateFunction, {}); }

}  // namespace corvane::db::postgresql
