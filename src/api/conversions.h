// Conversion of storage rows into API records. Both backends' row types have the same field
// names (they differ only in the width of the version id), so one template serves both; the
// rows are consumed, their texts moved rather than copied.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <vector>

#include "api/records.h"

namespace corvane::api {

template <class Row>
ContentItem convertToAPIContent(Row&& row) {
  return ContentItem{
      .ID = std::move(row.ID),
      .SiteID = std::move(row.SiteID),
      .Value = std::move(row.Value),
      .Type = std::move(row.Type),
      .CreatedAt = row.CreatedAt,
      .UpdatedAt = row.UpdatedAt,
      .LastEditedBy = std::move(row.LastEditedBy),
  };
}

template <class Row>
std::vector<ContentItem> convertToAPIContentList(std::vector<Row>&& rows) {
  std::vector<ContentItem> items;
  items.reserve(rows.size());
  for (Row& row : rows) items.push_back(convertToAPIContent(std::move(row)));
  return items;
}

template <class Row>
std::vector<ContentVersion> convertToAPIVersionList(std::vector<Row>&& rows) {
  std::vector<ContentVersion> versions;
  versions.reserve(rows.size());
  for (Row& row : rows) {
    versions.push_back(ContentVersion{
        .VersionID = static_cast<std::int64_t>(row.VersionID),
        .ContentID = std::move(row.ContentID),
        .SiteID = std::move(row.SiteID),
        .Value = std::move(row.Value),
        .Type = std::move(row.Type),
        .CreatedAt = row.CreatedAt,
        .CreatedBy = std::move(row.CreatedBy),
    });
  }
  return versions;
}

}  // namespace corvane::api
