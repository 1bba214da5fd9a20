// The JSON records of the content API: what the answers carry (items, versions and the lists
// of both), what the request bodies carry, and how each is written or read as JSON.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::api {

// Times are whole seconds since the Unix epoch, written in the server's local time zone.
struct ContentItem {
  std::string ID;
  std::string SiteID;
  std::string Value;
  std::string Type;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string LastEditedBy;
};

struct ContentVersion {
  std::int64_t VersionID = 0;
  std::string ContentID;
  std::string SiteID;
  std::string Value;
  std::string Type;
  std::int64_t CreatedAt = 0;
  std::string CreatedBy;
};

struct ContentResponse {
  std::vector<ContentItem> Content;
};

struct ContentVersionsResponse {
  std::vector<ContentVersion> Versions;
};

struct CreateContentRequest {
  std::string ID;
  std::string SiteID;
  std::string Value;
  std::string Type;
  std::string CreatedBy;
};

struct UpdateContentRequest {
  std::string Value;
  std::string Type;
  std::string UpdatedBy;
};

struct RollbackContentRequest {
  std::int64_t VersionID = 0;
  std::string RolledBackBy;
};

// Append the record as compact JSON, keys in field order. False, with `out` unspecified, when a
// time cannot be written (its year is outside 0..9999).
[[nodiscard]] bool appendJson(std::string& out, const ContentItem& item);
[[nodiscard]] bool appendJson(std::string& out, const ContentResponse& response);
[[nodiscard]] bool appendJson(std::string& out, const ContentVersionsResponse& response);

// Read a request body into its record (the first JSON value; an object or null).
Status readRequestBody(std::string_view body, CreateContentRequest& request);
Status readRequestBody(std::string_view body, UpdateContentRequest& request);
Status readRequestBody(std::string_view body, RollbackContentRequest& request);

}  // namespace corvane::api
