// The statements of the SQLite backend's export and import (db/transfer.h). The engine's BINARY
// collation orders texts by their bytes, and an AUTOINCREMENT column's counter follows the ids
// inserted into it, so a new version's id is past every imported one without a statement.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "db/sqlite/dbtx.h"
#include "db/transfer.h"

namespace corvane::db::sqlite {

// Supplies the SQL texts and limits from which db::BasicTransferQueries is instantiated for
// SQLite, with DBTX and Arg. The reads return rows in a fixed order, for one site or for the whole
// table, and the deletes clear one site from each table. The two row builders write the
// parenthesised parameters of one inserted row, numbered on from a given first parameter.
struct TransferStatements {
  static constexpr std::string_view kItems =
      "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
      "FROM content\n"
      "ORDER BY site_id, id\n";

  static constexpr std::string_view kSiteItems =
      "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
      "FROM content\n"
      "WHERE site_id = ?1\n"
      "ORDER BY id\n";

  static constexpr std::string_view kVersions = kTransferVersions;

  static constexpr std::string_view kSiteVersions =
      "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
      "FROM content_versions\n"
      "WHERE site_id = ?1\n"
      "ORDER BY version_id\n";

  static constexpr std::string_view kSiteItemIds = "SELECT id FROM content WHERE site_id = ?1\n";

  // Both bounds are inclusive and the range spans every site; site_id comes back so that a row's
  // owner can be told. Rows come in no promised order.
  static constexpr std::string_view kVersionKeysBetween =
      "SELECT version_id, site_id FROM content_versions\n"
      "WHERE version_id BETWEEN CAST(?1 AS INTEGER) AND CAST(?2 AS INTEGER)\n";

  static constexpr std::string_view kDeleteSiteItems = "DELETE FROM content WHERE site_id = ?1\n";

  // Matches the version's own site_id without consulting content, so it finds the same rows
  // whether or not the items are already deleted.
  static constexpr std::string_view kDeleteSiteVersions =
      "DELETE FROM content_versions WHERE site_id = ?1\n";

  static constexpr std::string_view kInsertItems = kTransferInsertItems;

  // Takes seven parameters per row: itemValues(8) gives (?8, ?9, ?10, ?11, CAST(?12 AS INTEGER),
  // CAST(?13 AS INTEGER), ?14), and a following row would start at 15.
  static std::string itemValues(std::size_t first) {
    const auto p = [first](std::size_t i) { return "?" + std::to_string(first + i); };
    return "(" + p(0) + ", " + p(1) + ", " + p(2) + ", " + p(3) + ", CAST(" + p(4) + " AS INTEGER), CAST(" + p(5) + " AS INTEGER), " + p(6) + ")";
  }

  static constexpr std::string_view kInsertVersions = kTransferInsertVersions;

  // Also seven per row, but the casts fall on the first and sixth, so versionValues(1) casts ?1
  // and ?6.
  static std::string versionValues(std::size_t first) {
    const auto p = [first](std::size_t i) { return "?" + std::to_string(first + i); };
    return "(CAST(" + p(0) + " AS INTEGER), " + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", CAST(" + p(5) + " AS INTEGER), " + p(6) + ")";
  }

  static constexpr std::string_view kMoveVersionSequence = {};

  static constexpr std::size_t kFetchRows = 0;
  static constexpr bool kTextsHoldNul = true;
  // The largest rowid SQLite can store.
  static constexpr std::int64_t kMaxVersionId = std::numeric_limits<std::int64_t>::max();
};

using TransferQueries = db::BasicTransferQueries<DBTX, Arg, TransferStatements>;

}  // namespace corvane::db::sqlite
