// The rows of the PostgreSQL backend's two tables and the parameter records of its query set. The
// order of a parameter record's fields is the order in which they bind to $1, $2 and so on. The
// version id and the history limit are 32-bit, as the SERIAL column is.
//
// Thread safety: plain values. The string_view fields of the parameter records refer to texts
// that the caller keeps alive for the duration of the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::db::postgresql {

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

// One row of table content_versions.
struct ContentVersion {
  std::int32_t VersionID = 0;
  std::string ContentID;
  std::string SiteID;
  std::string Value;
  std::string Type;
  std::int64_t CreatedAt = 0;  // seconds since the Unix epoch
  std::string CreatedBy;

  bool operator==(const ContentVersion&) const = default;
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

struct GetContentVersionHistoryParams {
  std::string_view ContentID, SiteID;
  std::int32_t LimitCount = 0;  // 0 lists nothing; the server refuses a negative limit
};

}  // namespace corvane::db::postgresql
