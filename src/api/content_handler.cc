/*
 * Turns each content request into an Outcome<Reply> and hands it to answer(), the one place here
 * that touches the response. Each route's function authenticates the caller before it reads a body
 * or the database, then runs a lambda against a query set; the first failure returned becomes the
 * error answer. The lambdas take `auto& queries` because query sets differ in type and integer
 * width. Update and rollback read the item with GetContentForUpdate, weigh If-Match, save the old
 * state and only then replace it. Ids, sites and editors travel as string views, so the request,
 * the caller and the parsed body must stay alive until the transaction returns.
 */
#include "api/content_handler.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/access_policy.h"
#include "api/answers.h"
#include "api/conversions.h"
#include "api/dispatch.h"
#include "api/entity_tags.h"
#include "api/preconditions.h"
#include "base/comma_list.h"
#include "base/tuning.h"
#include "base/waiting.h"
#include "http/content_coding.h"

namespace corvane::api {
namespace {

// Stands in for a malformed "limit" as well as an absent one, so a bad limit does not fail the
// request.
constexpr std::int64_t kDefaultHistoryLimit = 10;

template <class Body>
Outcome<Body> requestBodyOf(const http::Request& request) {
  // Tested before parsing, so that a compressed body is reported as a 415 and not as a 400 for
  // bytes that are no JSON.
  if (http::bodyIsCoded(request)) return Failure{415, "Unsupported Content-Encoding"};
  Body body;
  if (!readRequestBody(request.body, body)) return Failure{400, "Invalid JSON"};
  return body;
}

// "limit": an optional sign and decimal digits within the 64-bit range; anything else is 10.
std::int64_t historyLimitOf(const http::Request& request) {
  std::string_view text = request.query().first("limit").value_or(std::string_view());
  bool negative = false;
  // At most one sign is taken off: "+5" goes on as "5", while "--5" goes on as "-5" and is refused
  // by the digit test below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultHistoryLimit;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first character that is no digit, so "10abc" parses as 10 without an
  // error; only the comparison of `end` refuses it. A number above the unsigned 64-bit range gives
  // the error code instead.
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultHistoryLimit;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive: 9223372036854775808 is kMax + 1 and
  // passes only with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return kDefaultHistoryLimit;
  // The minimum is returned directly because its magnitude has no positive std::int64_t; negating
  // it after the cast would overflow. Any smaller magnitude fits and is negated as usual.
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The type of the one parameter of a query-set operation.
template <class Queries, class R, class Param>
std::remove_cvref_t<Param> parameterOf(R (Queries::*)(Param));

// Requests carry version ids and history limits as 64-bit values, and a query set may take them
// narrower (PostgreSQL's are 32-bit); these two are the only places where they are narrowed.

// The version id in the width that the query set's GetContentVersion takes, or nullopt when it
// lies outside that range: cut down to fit, it would name another version.
template <class Queries>
auto versionIdFor(const Queries&, std::int64_t id)
    -> std::optional<decltype(parameterOf(&Queries::GetContentVersion))> {
  using Id = decltype(parameterOf(&Queries::GetContentVersion));
  // Compares by value, whatever the width or sign of Id. With a 32-bit Id, 4294967297 gives
  // nullopt, where a plain cast would give 1 and so name a different version.
  if (!std::in_range<Id>(id)) return std::nullopt;
  return static_cast<Id>(id);
}

// The history limit in the width that the query set's GetContentVersionHistory takes, clamped
// into that range.
template <class Queries>
auto historyLimitFor(const Queries&, std::int64_t limit) {
  using Limit = decltype(decltype(parameterOf(&Queries::GetContentVersionHistory))::LimitCount);
  // A limit can be clamped where an id cannot, since it is a bound and not a name. With a 32-bit
  // Limit, 3000000000 becomes 2147483647. Negative limits within the range are passed to the query
  // unchanged.
  return static_cast<Limit>(std::clamp<std::int64_t>(limit, std::numeric_limits<Limit>::min(),
                                                     std::numeric_limits<Limit>::max()));
}

// The bulk read's ids: every "ids[]" value when there is one, else "ids" split at commas.
Outcome<std::vector<std::string>> bulkIdsOf(const http::Request& request) {
  std::vector<std::string> ids;
  for (std::string_view id : request.query().all("ids[]")) ids.emplace_back(id);
  // One "ids[]" value is enough for "ids" to be ignored, even if that value is an empty string;
  // the two forms are not merged.
  if (!ids.empty()) return ids;
  std::string_view joined = request.query().first("ids").value_or(std::string_view());
  if (joined.empty()) return Failure{400, "ids parameter is required"};
  eachCommaMember(joined, [&](std::string_view id) {
    ids.emplace_back(id);
    return true;
  });
  return ids;
}

// An item's answer body, tagged with the item's state.
db::RenderedBody itemBody(const ContentItem& item) {
  db::RenderedBody body = jsonBody(item);
  // ifMatchChecked() computes the tag of the database row through itemTagOf() too. Both must give
  // the same tag for the same state, or a tag handed out by a read would fail in the If-Match of
  // the next write.
  body.setTag(itemTagOf(item));
  return body;
}

// A list's answer body, tagged with its bytes.
db::RenderedBody listBody(const ContentResponse& list) {
  db::RenderedBody body = jsonBody(list);
  // The bytes are the uncompressed JSON with its newline. answer() derives the gzip form's tag
  // from this one, so it must be set before the body is compressed.
  body.setTag(bodyTag(body.view()));
  return body;
}

// The reply of a read whose body is made; answer() makes it the 304 when the client's copy is
// current.
Outcome<Reply> readReply(Outcome<db::RenderedBody>&& body) {
  if (!body) return std::move(body).error();
  // Copied out before the body is moved: the initializers below are evaluated in order, so `.tag`
  // would otherwise be read from a body already moved from.
  const db::EntityTag tag = (*body).tag();
  return Reply{.status = 200, .body = std::move(*body), .tag = tag, .read = true};
}

// The reply of a write that answers with the item.
Outcome<Reply> itemReply(int status, const Outcome<ContentItem>& item) {
  if (!item) return item.error();
  // The tag goes out with the write's answer, so a client can put it in the If-Match of its next
  // write without reading the item again. `read` stays false in this reply: a write is not turned
  // into a 304 by If-None-Match.
  db::RenderedBody body = itemBody(*item);
  const db::EntityTag tag = body.tag();
  return Reply{status, std::move(body), tag};
}

// Whether a write may go on: the request has no If-Match, or it holds for the item as the write
// sequence read it (locked against other writers, null when there is none); else the 412, with
// the item's tag when it exists.
Outcome<std::monostate> ifMatchChecked(const http::Request& request, const db::Content* current) {
  // Without If-Match a missing item passes too; what that means is left to the calling write.
  if (!hasIfMatch(request)) return std::monostate();
  db::EntityTag tag;
  if (current != nullptr) tag = itemTagOf(*current);
  // A missing item is passed as null and not as an empty tag, so that absence is told apart from
  // an item. In the failure below the tag then stays empty, and the 412 goes out without an ETag.
  if (ifMatchHolds(request, current != nullptr ? &tag : nullptr)) return std::monostate();
  return Failure{412, "Content has changed", tag};
}

// Saves the state a write is about to replace: the value, last written by its editor.
template <class Queries>
Outcome<std::monostate> createContentVersion(Queries& queries, const db::Content& current) {
  // Must come before replaceState() in the same transaction, while `current` still describes the
  // stored row. If editor e1 wrote "A" and e2 now writes "B", the version holds "A" with CreatedBy
  // e1, and the row then holds "B" with LastEditedBy e2.
  Status saved = queries.CreateContentVersion({
      .ContentID = current.ID,
      .SiteID = current.SiteID,
      .Value = current.Value,
      .Type = current.Type,
      .CreatedBy = current.LastEditedBy,
  });
  if (!saved) return failure(500, "Failed to create version", saved.error());
  return std::monostate();
}

// Stores the item's new state; the item as stored.
template <class Queries>
Outcome<ContentItem> replaceState(Queries& queries, const db::UpdateContentParams& update,
                                  std::string_view failurePrefix) {
  // The answer is made from the row that the statement returns, not from the parameters, so its
  // tag is that of the stored state.
  auto updated = queries.UpdateContent(update);
  if (!updated) return failure(500, failurePrefix, updated.error());
  return convertToAPIContent(std::move(*updated));
}

// The caller of a write to the site of the request's "site_id", and that site; the 401, 400 or
// 403 failure in that order, each before the body is read.
struct Writer {
  // The caller is owned here, but siteId is only a view of the request's parameter, so a Writer
  // must not outlive its request.
  Caller caller;
  std::string_view siteId;
};

// Shared by update, delete and rollback. Create cannot use it, because its site may come from the
// body, which has to be read before the caller can be authorized for that site.
Outcome<Writer> writerOf(const AccessPolicy& access, const http::Request& request) {
  auto caller = access.authenticate(request, Operation::kWrite);
  if (!caller) return caller.error();
  auto siteId = requiredSiteIdOf(request);
  if (!siteId) return siteId.error();
  if (auto allowed = access.authorize(*caller, *siteId, Operation::kWrite); !allowed)
    return allowed.error();
  return Writer{std::move(*caller), *siteId};
}

Outcome<Reply> getContent(const db::Database& database, const AccessPolicy& access,
                          const http::Request& request) {
  std::string_view id = request.pathId;
  // Access is settled before readKept() is called, so that an answer kept from an earlier request
  // does not reach a caller who may not read the site.
  auto siteId = readableSiteOf(access, request);
  if (!siteId) return siteId.error();
  // The key must name the same site and item as the query in the lambda, or the body kept under it
  // would be served for another item.
  const db::ContentKey key{.SiteID = *siteId, .ID = id};
  return readReply(
      readKept(database, db::ReadKey::item(key), [&](auto& queries) -> Outcome<db::RenderedBody> {
        auto row = queries.GetContent({.ID = id, .SiteID = *siteId});
        if (!row) {
          // Only a missing row is a 404; a query that failed for another reason says nothing about
          // whether the item exists and is a 500.
          if (row.error().is(ErrorKind::kNoRows)) return Failure{404, "Content not found"};
          return failure(500, "Database error", row.error());
        }
        return itemBody(convertToAPIContent(std::move(*row)));
      }));
}

Outcome<Reply> getAllContent(const db::Database& database, const AccessPolicy& access,
                          const http::Request& request) {
  auto siteId = readableSiteOf(access, request);
  if (!siteId) return siteId.error();
  // The whole site is one entry under its own key, apart from the keys of its items. There is no
  // 404 on this route: an error of the query, of whatever kind, is a 500.
  return readReply(
      readKept(database, db::ReadKey::site(*siteId), [&](auto& queries) -> Outcome<db::RenderedBody> {
        auto rows = queries.GetAllContent(*siteId);
        if (!rows) return failure(500, "Database error", rows.error());
        return listBody(ContentResponse{convertToAPIContentList(std::move(*rows))});
      }));
}

Outcome<Reply> getBulkContent(const db::Database& database, const AccessPolicy& access,
                          const http::Request& request) {
  // A long read, told by its query's length before the query is read, belongs on the blocking
  // pool.
  if (request.rawQuery.size() > tuning::kMaxBulkQueryBytesOnLoop && !waiting::allowed()) {
    // Done before the access check and before the query is parsed, so that little work is repeated
    // when the request is served again. On that second pass waiting::allowed() must hold, or the
    // request would be given up once more.
    waiting::giveUp();
    return Failure{500, "a long read"};  // never answered: the request is served again there
  }
  auto siteId = readableSiteOf(access, request);
  if (!siteId) return siteId.error();
  auto ids = bulkIdsOf(request);
  if (!ids) return ids.error();
  // Goes through readFrom() with no ReadKey, unlike the reads of an item or a site. The list still
  // gets a tag from its bytes, so a client with a current copy receives a 304, but only after the
  // rows have been queried and rendered.
  return readReply(readFrom<db::RenderedBody>(database, [&](auto& queries) -> Outcome<db::RenderedBody> {
        auto rows = queries.GetBulkContent({.SiteID = *siteId, .Ids = *ids});
        if (!rows) return failure(500, "Database error", rows.error());
        return listBody(ContentResponse{convertToAPIContentList(std::move(*rows))});
      }));
}

Outcome<Reply> createContent(const db::Database& database, const AccessPolicy& access,
                             const http::Request& request) {
  auto caller = access.authenticate(request, Operation::kWrite);
  if (!caller) return caller.error();
  auto body = requestBodyOf<CreateContentRequest>(request);
  if (!body) return body.error();
  std::string_view siteId = siteIdOf(request);
  // The query parameter wins over the body: with site_id=a and "b" in the body the site is a, with
  // the body alone it is b, and with neither it is "default". The view may point into `body`,
  // which therefore has to outlive the transaction.
  if (siteId.empty()) siteId = body->SiteID.empty() ? std::string_view("default") : body->SiteID;
  // Authorizes the site as finally resolved, the same view that the intent and the insert use
  // below; checking the query parameter alone would miss a site named in the body.
  if (auto allowed = access.authorize(*caller, siteId, Operation::kWrite); !allowed)
    return allowed.error();
  // Settled once and used for both the write intent and LastEditedBy, so that the two name the
  // same editor.
  std::string_view editor = editorOf(*caller, request, body->CreatedBy);
  const db::WriteIntent intent{
      db::ChangeKind::kCreated, {.SiteID = siteId, .ID = body->ID}, editor};
  return itemReply(201, inWriteTransaction<ContentItem>(
                            database, intent, "Failed to create content",
                            "Failed to create content", [&](auto& queries) -> Outcome<ContentItem> {
                              const db::CreateContentParams create{
                                  .ID = body->ID,
                                  .SiteID = siteId,
                                  .Value = body->Value,
                                  .Type = body->Type,
                                  .LastEditedBy = editor,
                              };
                              if (!createsOnlyNew(request)) {
                                auto row = queries.CreateContent(create);
                                if (!row)
                                  return failure(500, "Failed to create content", row.error());
                                return convertToAPIContent(std::move(*row));
                              }
                              // One statement both checks and creates, so that of creators that
                              // race, also through other servers, one creates and the rest learn
                              // that the key is taken.
                              auto row = queries.CreateContentIfAbsent(create);
                              if (row) return convertToAPIContent(std::move(*row));
                              // No row here means that the key was taken, which is the 412 below;
                              // other errors are storage failures.
                              if (!row.error().is(ErrorKind::kNoRows))
                                return failure(500, "Failed to create content", row.error());
                              // Read only for its tag, so that the client learns the state of the
                              // item that stands in its way. If this read fails, the answer is
                              // still the 412, just without an ETag.
                              auto existing = queries.GetContentForUpdate(
                                  {.ID = body->ID, .SiteID = siteId});
                              return Failure{412, "Content already exists",
                                             existing ? itemTagOf(*existing) : db::EntityTag{}};
                            }));
}

Outcome<Reply> updateContent(const db::Database& database, const AccessPolicy& access,
                             const http::Request& request) {
  std::string_view id = request.pathId;
  auto writer = writerOf(access, request);
  if (!writer) return writer.error();
  const std::string_view siteId = writer->siteId;
  auto body = requestBodyOf<UpdateContentRequest>(request);
  if (!body) return body.error();
  std::string_view editor = editorOf(writer->caller, request, body->UpdatedBy);
  const db::WriteIntent intent{db::ChangeKind::kUpdated, {.SiteID = siteId, .ID = id}, editor};
  return itemReply(200, inWriteTransaction<ContentItem>(
                            database, intent, "Database error", "Failed to update content",
                            [&](auto& queries) -> Outcome<ContentItem> {
                              auto current =
                                  queries.GetContentForUpdate({.ID = id, .SiteID = siteId});
                              // A missing row is not answered yet: `current` stays in its error
                              // state, and If-Match is weighed first.
                              if (!current && !current.error().is(ErrorKind::kNoRows))
                                return failure(500, "Database error", current.error());
                              // Comes before the 404 below, so that a failed If-Match on a missing
                              // item is a 412 without a tag, while a request without If-Match gets
                              // the 404.
                              if (auto holds =
                                      ifMatchChecked(request, current ? &*current : nullptr);
                                  !holds)
                                return holds.error();
                              if (!current) return Failure{404, "Content not found"};
                              if (auto saved = createContentVersion(queries, *current); !saved)
                                return saved.error();
                              // An empty type keeps the item's present one, but an empty Value is
                              // stored as it is. The view may point into `current`, which must not
                              // be moved from before replaceState() has run.
                              std::string_view type =
                                  body->Type.empty() ? std::string_view(current->Type) : body->Type;
                              return replaceState(queries,
                                                  {.Value = body->Value,
                                                   .Type = type,
                                                   .LastEditedBy = editor,
                                                   .ID = id,
                                                   .SiteID = siteId},
                                                  "Failed to update content");
                            }));
}

Outcome<Reply> deleteContent(const db::Database& database, const AccessPolicy& access,
                             const http::Request& request) {
  std::string_view id = request.pathId;
  auto writer = writerOf(access, request);
  if (!writer) return writer.error();
  const std::string_view siteId = writer->siteId;
  // A delete reads no body, so there is no editor named in one to pass on and the last argument is
  // empty.
  const db::WriteIntent intent{
      db::ChangeKind::kDeleted, {.SiteID = siteId, .ID = id}, editorOf(writer->caller, request, {})};
  auto deleted = inWriteTransaction<std::monostate>(
      database, intent, "Failed to delete content", "Failed to delete content",
      [&](auto& queries) -> Outcome<std::monostate> {
        // The item is read and locked only when there is a tag to compare. Without If-Match the
        // statement runs at once, so a missing item is not told apart here and the answer is 204
        // whenever the statement succeeds. Unlike an update, a delete saves no version.
        if (hasIfMatch(request)) {
          auto current = queries.GetContentForUpdate({.ID = id, .SiteID = siteId});
          if (!current && !current.error().is(ErrorKind::kNoRows))
            return failure(500, "Failed to delete content", current.error());
          if (auto holds = ifMatchChecked(request, current ? &*current : nullptr); !holds)
            return holds.error();
        }
        Status done = queries.DeleteContent({.ID = id, .SiteID = siteId});
        if (!done) return failure(500, "Failed to delete content", done.error());
        return std::monostate();
      });
  if (!deleted) return deleted.error();
  return Reply{204, std::nullopt};
}

Outcome<Reply> getContentVersions(const db::Database& database, const AccessPolicy& access,
                          const http::Request& request) {
  std::string_view id = request.pathId;
  auto siteId = readableSiteOf(access, request);
  if (!siteId) return siteId.error();
  std::int64_t limit = historyLimitOf(request);
  return readFrom<Reply>(database, [&](auto& queries) -> Outcome<Reply> {
    // The limit is narrowed inside the lambda, because only there is the type of the query set,
    // and with it the width of LimitCount, known.
    auto rows = queries.GetContentVersionHistory(
        {.ContentID = id, .SiteID = *siteId, .LimitCount = historyLimitFor(queries, limit)});
    if (!rows) return failure(500, "Database error", rows.error());
    // Unlike the other reads, this one builds its Reply directly and gives it no tag; `read` still
    // makes answer() send "Cache-Control: no-cache".
    return Reply{200, jsonBody(ContentVersionsResponse{convertToAPIVersionList(std::move(*rows))}),
                 {}, true};
  });
}

Outcome<Reply> rollbackContent(const db::Database& database, const AccessPolicy& access,
                               const http::Request& request) {
  std::string_view id = request.pathId;
  auto writer = writerOf(access, request);
  if (!writer) return writer.error();
  const std::string_view siteId = writer->siteId;
  auto body = requestBodyOf<RollbackContentRequest>(request);
  if (!body) return body.error();
  std::string_view editor = editorOf(writer->caller, request, body->RolledBackBy);
  const db::WriteIntent intent{db::ChangeKind::kRolledBack, {.SiteID = siteId, .ID = id}, editor};
  return itemReply(200,
                   inWriteTransaction<ContentItem>(
                       database, intent, "Database error", "Failed to rollback content",
                       [&](auto& queries) -> Outcome<ContentItem> {
                         auto versionId = versionIdFor(queries, body->VersionID);
                         // An id that does not fit the query set's type cannot name a stored
                         // version, so it gets the same answer as one that is not found.
                         if (!versionId) return Failure{404, "Version not found"};
                         auto version = queries.GetContentVersion(*versionId);
                         if (!version) {
                           if (version.error().is(ErrorKind::kNoRows))
                             return Failure{404, "Version not found"};
                           return failure(500, "Database error", version.error());
                         }
                         // The version was looked up by its id alone, so its item and site have to
                         // be compared here. Without this test, a version id belonging to another
                         // item or site would copy that value into this item.
                         if (version->ContentID != id || version->SiteID != siteId) {
                           return Failure{400, "Version does not match content"};
                         }
                         auto current = queries.GetContentForUpdate({.ID = id, .SiteID = siteId});
                         // If-Match is weighed only when the read has settled whether the item
                         // exists; after any other error that is unknown, and the failure below
                         // answers.
                         if (current || current.error().is(ErrorKind::kNoRows)) {
                           if (auto holds =
                                   ifMatchChecked(request, current ? &*current : nullptr);
                               !holds)
                             return holds.error();
                         }
                         if (!current)
                           return failure(500, "Failed to get current content", current.error());
                         // The state being rolled back is saved as well, so a rollback can itself
                         // be undone. If the item holds "B" and version 7 holds "A", the item ends
                         // with "A" and a new version holds "B"; version 7 is left as it was.
                         if (auto saved = createContentVersion(queries, *current); !saved)
                           return saved.error();
                         // Value and type both come from the version, but the editor is the one
                         // who rolls back, not the one who first wrote that value.
                         return replaceState(queries,
                                             {.Value = version->Value,
                                              .Type = version->Type,
                                              .LastEditedBy = editor,
                                              .ID = id,
                                              .SiteID = siteId},
                                             "Failed to rollback content");
                       }));
}

}  // namespace

// As in the handlers below, the outcome is a temporary that answer() takes as an rvalue, since it
// may move the body out of it into the response. A handler must call answer() exactly once.
void ContentHandler::GetContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, getContent(database_, access_, request));
}

void ContentHandler::GetAllContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, getAllContent(database_, access_, request));
}

// When getBulkContent() gives up on a long query, its placeholder failure still passes through
// answer() into this response, so what was written must be dropped before the request is served
// again.
void ContentHandler::GetBulkContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, getBulkContent(database_, access_, request));
}

void ContentHandler::CreateContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, createContent(database_, access_, request));
}

void ContentHandler::UpdateContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, updateContent(database_, access_, request));
}

void ContentHandler::DeleteContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, deleteContent(database_, access_, request));
}

void ContentHandler::GetContentVersions(http::ResponseWriter& response,
                                        http::Request& request) const {
  answer(response, request, getContentVersions(database_, access_, request));
}

void ContentHandler::RollbackContent(http::ResponseWriter& response, http::Request& request) const {
  answer(response, request, rollbackContent(database_, access_, request));
}

}  // namespace corvane::api
