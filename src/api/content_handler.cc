#include "api/content_handler.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/answers.h"
#include "api/conversions.h"
#include "api/dispatch.h"

namespace corvane::api {
namespace {

constexpr std::int64_t kDefaultHistoryLimit = 10;

std::string_view siteIdOf(const http::Request& request) {
  return request.query().first("site_id").value_or(std::string_view());
}

// The editor of a change: a non-empty "X-User-ID" header, else the body's member, else
// "anonymous".
std::string_view editorOf(const http::Request& request, std::string_view bodyMember) {
  std::string_view header = request.header("X-User-ID");
  if (!header.empty()) return header;
  if (!bodyMember.empty()) return bodyMember;
  return "anonymous";
}

// "limit": an optional sign and decimal digits within the 64-bit range; anything else is 10.
std::int64_t historyLimitOf(const http::Request& request) {
  std::string_view text = request.query().first("limit").value_or(std::string_view());
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultHistoryLimit;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultHistoryLimit;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return kDefaultHistoryLimit;
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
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
  if (!std::in_range<Id>(id)) return std::nullopt;
  return static_cast<Id>(id);
}

// The history limit in the width that the query set's GetContentVersionHistory takes, clamped
// into that range.
template <class Queries>
auto historyLimitFor(const Queries&, std::int64_t limit) {
  using Limit = decltype(decltype(parameterOf(&Queries::GetContentVersionHistory))::LimitCount);
  return static_cast<Limit>(std::clamp<std::int64_t>(limit, std::numeric_limits<Limit>::min(),
                                                     std::numeric_limits<Limit>::max()));
}

// The bulk read's ids: every "ids[]" value when there is one, else "ids" split at commas.
std::optional<std::vector<std::string>> bulkIdsOf(const http::Request& request) {
  std::vector<std::string> ids;
  for (std::string_view id : request.query().all("ids[]")) ids.emplace_back(id);
  if (!ids.empty()) return ids;
  std::string_view joined = request.query().first("ids").value_or(std::string_view());
  if (joined.empty()) return std::nullopt;
  while (true) {
    std::size_t comma = joined.find(',');
    ids.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) return ids;
    joined.remove_prefix(comma + 1);
  }
}

void answerFailure(http::ResponseWriter& response, const Failure& failed) {
  writeErrorAnswer(response, failed.status, failed.message);
}

void answerUnsupported(http::ResponseWriter& response) {
  writeErrorAnswer(response, 500, "Unsupported database type");
}

void answerSiteRequired(http::ResponseWriter& response) {
  writeErrorAnswer(response, 400, "site_id parameter is required");
}

// The answer of a write: its error answer, or the item as JSON with `status` (0: 200).
void answerOutcome(http::ResponseWriter& response, const std::optional<Outcome<ContentItem>>& outcome,
                   int status = 0) {
  if (!outcome) return answerUnsupported(response);
  if (const auto* failed = std::get_if<Failure>(&*outcome)) return answerFailure(response, *failed);
  writeJSONAnswer(response, std::get<ContentItem>(*outcome), status);
}

// Answers a read of an item or a site: with the answer kept under keyOf() when the store keeps
// one that still holds, else with the record that read() returns (nullopt once it has answered an
// error itself), which is kept for the reads after it.
template <class KeyOf, class Read>
void answerRead(const db::Database& database, http::ResponseWriter& response, KeyOf&& keyOf,
                Read&& read) {
  db::sqlite::AnswerCache* answers = database.sqliteAnswers();
  if (answers == nullptr) {
    if (auto record = read()) writeJSONAnswer(response, *record);
    return;
  }
  const std::string key = keyOf();
  db::sqlite::AnswerCache::Found found = answers->find(key);
  if (found.answer) return writeJSONBody(response, *found.answer);
  auto record = read();
  if (!record) return;
  std::optional<std::string> body = jsonBody(*record);
  if (!body) return writeJSONAnswer(response, *record);
  auto answer = std::make_shared<const std::string>(std::move(*body));
  answers->keep(key, found.ticket, answer);
  writeJSONBody(response, *answer);
}

// Saves the state a write is about to replace: the value, last written by its editor.
template <class Queries, class Row>
Status createContentVersion(Queries& queries, const Row& current) {
  return queries.CreateContentVersion({
      .ContentID = current.ID,
      .SiteID = current.SiteID,
      .Value = current.Value,
      .Type = current.Type,
      .CreatedBy = current.LastEditedBy,
  });
}

}  // namespace

void ContentHandler::GetContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view id = request.pathId;
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  answerRead(
      database_, response,
      [&] { return db::sqlite::AnswerCache::itemKey({.SiteID = siteId, .ID = id}); },
      [&]() -> std::optional<ContentItem> {
        std::optional<ContentItem> item;
        bool known = withQueries(database_, [&](auto& queries) {
          auto row = queries.GetContent({.ID = id, .SiteID = siteId});
          if (!row) {
            if (row.error().is(ErrorKind::kNoRows)) {
              return writeErrorAnswer(response, 404, "Content not found");
            }
            return answerFailure(response, failure(500, "Database error", row.error()));
          }
          item = convertToAPIContent(std::move(*row));
        });
        if (!known) answerUnsupported(response);
        return item;
      });
}

void ContentHandler::GetAllContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  answerRead(
      database_, response, [&] { return db::sqlite::AnswerCache::siteKey(siteId); },
      [&]() -> std::optional<ContentResponse> {
        std::optional<ContentResponse> list;
        bool known = withQueries(database_, [&](auto& queries) {
          auto rows = queries.GetAllContent(siteId);
          if (!rows) return answerFailure(response, failure(500, "Database error", rows.error()));
          list = ContentResponse{convertToAPIContentList(std::move(*rows))};
        });
        if (!known) answerUnsupported(response);
        return list;
      });
}

void ContentHandler::GetBulkContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  std::optional<std::vector<std::string>> ids = bulkIdsOf(request);
  if (!ids) return writeErrorAnswer(response, 400, "ids parameter is required");
  bool known = withQueries(database_, [&](auto& queries) {
    auto rows = queries.GetBulkContent({.SiteID = siteId, .Ids = *ids});
    if (!rows) return answerFailure(response, failure(500, "Database error", rows.error()));
    writeJSONAnswer(response, ContentResponse{convertToAPIContentList(std::move(*rows))});
  });
  if (!known) answerUnsupported(response);
}

void ContentHandler::CreateContent(http::ResponseWriter& response, http::Request& request) const {
  CreateContentRequest body;
  if (!readRequestBody(request.body, body)) return writeErrorAnswer(response, 400, "Invalid JSON");
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) siteId = body.SiteID.empty() ? std::string_view("default") : body.SiteID;
  std::string_view editor = editorOf(request, body.CreatedBy);
  auto outcome = inWriteTransaction<ContentItem>(
      database_, {.SiteID = siteId, .ID = body.ID}, "Failed to create content", "Failed to create content",
      [&](auto& queries) -> Outcome<ContentItem> {
        auto row = queries.CreateContent({
            .ID = body.ID,
            .SiteID = siteId,
            .Value = body.Value,
            .Type = body.Type,
            .LastEditedBy = editor,
        });
        if (!row) return failure(500, "Failed to create content", row.error());
        return convertToAPIContent(std::move(*row));
      });
  answerOutcome(response, outcome, 201);
}

void ContentHandler::UpdateContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view id = request.pathId;
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  UpdateContentRequest body;
  if (!readRequestBody(request.body, body)) return writeErrorAnswer(response, 400, "Invalid JSON");
  std::string_view editor = editorOf(request, body.UpdatedBy);
  auto outcome = inWriteTransaction<ContentItem>(
      database_, {.SiteID = siteId, .ID = id}, "Database error", "Failed to update content",
      [&](auto& queries) -> Outcome<ContentItem> {
        auto current = queries.GetContentForUpdate({.ID = id, .SiteID = siteId});
        if (!current) {
          if (current.error().is(ErrorKind::kNoRows)) return Failure{404, "Content not found"};
          return failure(500, "Database error", current.error());
        }
        if (Status saved = createContentVersion(queries, *current); !saved) {
          return failure(500, "Failed to create version", saved.error());
        }
        std::string_view type = body.Type.empty() ? std::string_view(current->Type) : body.Type;
        auto updated = queries.UpdateContent({
            .Value = body.Value,
            .Type = type,
            .LastEditedBy = editor,
            .ID = id,
            .SiteID = siteId,
        });
        if (!updated) return failure(500, "Failed to update content", updated.error());
        return convertToAPIContent(std::move(*updated));
      });
  answerOutcome(response, outcome);
}

void ContentHandler::DeleteContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view id = request.pathId;
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  auto outcome = inWriteTransaction<std::monostate>(
      database_, {.SiteID = siteId, .ID = id}, "Failed to delete content", "Failed to delete content",
      [&](auto& queries) -> Outcome<std::monostate> {
        Status deleted = queries.DeleteContent({.ID = id, .SiteID = siteId});
        if (!deleted) return failure(500, "Failed to delete content", deleted.error());
        return std::monostate();
      });
  if (!outcome) return answerUnsupported(response);
  if (const auto* failed = std::get_if<Failure>(&*outcome)) return answerFailure(response, *failed);
  response.writeHeader(204);
}

void ContentHandler::GetContentVersions(http::ResponseWriter& response,
                                        http::Request& request) const {
  std::string_view id = request.pathId;
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  std::int64_t limit = historyLimitOf(request);
  bool known = withQueries(database_, [&](auto& queries) {
    auto rows = queries.GetContentVersionHistory(
        {.ContentID = id, .SiteID = siteId, .LimitCount = historyLimitFor(queries, limit)});
    if (!rows) return answerFailure(response, failure(500, "Database error", rows.error()));
    writeJSONAnswer(response, ContentVersionsResponse{convertToAPIVersionList(std::move(*rows))});
  });
  if (!known) answerUnsupported(response);
}

void ContentHandler::RollbackContent(http::ResponseWriter& response, http::Request& request) const {
  std::string_view id = request.pathId;
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return answerSiteRequired(response);
  RollbackContentRequest body;
  if (!readRequestBody(request.body, body)) return writeErrorAnswer(response, 400, "Invalid JSON");
  auto outcome = inWriteTransaction<ContentItem>(
      database_, {.SiteID = siteId, .ID = id}, "Database error", "Failed to rollback content",
      [&](auto& queries) -> Outcome<ContentItem> {
        auto versionId = versionIdFor(queries, body.VersionID);
        if (!versionId) return Failure{404, "Version not found"};
        auto version = queries.GetContentVersion(*versionId);
        if (!version) {
          if (version.error().is(ErrorKind::kNoRows)) return Failure{404, "Version not found"};
          return failure(500, "Database error", version.error());
        }
        if (version->ContentID != id || version->SiteID != siteId) {
          return Failure{400, "Version does not match content"};
        }
        std::string_view editor = editorOf(request, body.RolledBackBy);
        auto current = queries.GetContentForUpdate({.ID = id, .SiteID = siteId});
        if (!current) return failure(500, "Failed to get current content", current.error());
        if (Status saved = createContentVersion(queries, *current); !saved) {
          return failure(500, "Failed to create version", saved.error());
        }
        auto updated = queries.UpdateContent({
            .Value = version->Value,
            .Type = version->Type,
            .LastEditedBy = editor,
            .ID = id,
            .SiteID = siteId,
        });
        if (!updated) return failure(500, "Failed to rollback content", updated.error());
        return convertToAPIContent(std::move(*updated));
      });
  answerOutcome(response, outcome);
}

}  // namespace corvane::api
