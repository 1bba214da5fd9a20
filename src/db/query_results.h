// Reading statement results into rows, the same for both backends: a single-row statement into
// one record (the no-rows error when it yields none), a list statement into a whole list or its
// first error, never a partial one. Generic over the backend's handle (DBTX, Row, Rows, Arg).
//
// Thread safety: functions over one caller's handle.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/models.h"

namespace corvane::db {

// Columns in the order of the statements' column lists; a locked row's webhook column follows
// its row's.
inline auto columnsOf(Content& row) {
  return std::tie(row.ID, row.SiteID, row.Value, row.Type, row.CreatedAt, row.UpdatedAt,
                  row.LastEditedBy);
}

Status scanRecord(auto& source, Content& row) {
  return std::apply([&](auto&... column) { return source.scan(column...); }, columnsOf(row));
}

Status scanRecord(auto& source, LockedContent& locked) {
  std::int64_t hooks = 1;
  Status scanned = std::apply([&](auto&... column) { return source.scan(column..., hooks); },
                              columnsOf(locked.Row));
  locked.SiteHasWebhooks = hooks != 0;
  return scanned;
}

template <class VersionId>
Status scanRecord(auto& source, BasicContentVersion<VersionId>& row) {
  return source.scan(row.VersionID, row.ContentID, row.SiteID, row.Value, row.Type, row.CreatedAt,
                     row.CreatedBy);
}

template <class T, class DBTX, class Arg>
Result<T> queryOne(DBTX& db, std::string_view query, std::span<const Arg> args) {
  auto row = db.QueryRowContext(query, args);
  T record;
  if (Status scanned = scanRecord(row, record); !scanned) return scanned.error();
  return record;
}

// The row set closes on every path as it goes out of scope.
template <class T, class DBTX, class Arg>
Result<std::vector<T>> queryMany(DBTX& db, std::string_view query, std::span<const Arg> args) {
  auto rows = db.QueryContext(query, args);
  if (!rows) return rows.error();
  std::vector<T> list;
  while (true) {
    Result<bool> more = rows->next();
    if (!more) return more.error();
    if (!*more) return list;
    T record;
    if (Status scanned = scanRecord(*rows, record); !scanned) return scanned.error();
    list.push_back(std::move(record));
  }
}

}  // namespace corvane::db
