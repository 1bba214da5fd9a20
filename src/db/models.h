// The rows of the two tables and the parameter records of the query sets, shared by both
// backends. The backends differ only in the width of the version id (and of the history limit),
// so each module names its own instances of the templates below. The order of a parameter
// record's fields is the order in which they bind to the statement's parameters 1, 2 and so on.
//
// Thread safety: plain values. The string_view fields of the parameter records refer to texts
// that the caller keeps alive for the duration of the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::db {

// One row of table content.
struct Content {
  std::string ID;
  std::string SiteID;
  std::string Value;
  std::string Type;            // "text", "markdown" or "link"
  std::int64_t CreatedAt = 0;  // seconds since the Unix epoch
  std::int64_t UpdatedAt = 0;
  std::string LastEditedBy;

  bool operator==(const Content&) const = default;
};

// The row that a write replaces, as its sequence read it, and whether the row's site had a
// webhook at that read: a write of a site without one then queues no delivery and runs no
// statement of the outbox for it.
struct LockedContent {
  Content Row;
  bool SiteHasWebhooks = true;
};

// The item that a write changes: its row of table content and its versions.
struct ContentKey {
  std::string_view SiteID;
  std::string_view ID;
};

// One row of table content_versions.
template <class VersionId>
struct BasicContentVersion {
  VersionId VersionID = 0;
  std::string ContentID;
  std::string SiteID;
  std::string Value;
  std::string Type;
  std::int64_t CreatedAt = 0;  // seconds since the Unix epoch
  std::string CreatedBy;

  bool operator==(const BasicContentVersion&) const = default;
};

struct CreateContentParams {
  std::string_view ID, SiteID, Value, Type, LastEditedBy;
};

struct GetContentParams {
  std::string_view ID, SiteID;
};

struct UpdateContentParams {
  std::string_view Value, Type, LastEditedBy, ID, SiteID;
};

struct DeleteContentParams {
  std::string_view ID, SiteID;
};

struct GetBulkContentParams {
  std::string_view SiteID;
  std::span<const std::string> Ids;
};

struct CreateContentVersionParams {
  std::string_view ContentID, SiteID, Value, Type, CreatedBy;
};

template <class Limit>
struct BasicGetContentVersionHistoryParams {
  std::string_view ContentID, SiteID;
  Limit LimitCount = 0;  // 0 lists nothing; a negative limit: the backend's rule
};

}  // namespace corvane::db
