// The statements of the PostgreSQL backend's export and import (db/transfer.h). Texts are ordered
// in the "C" collation, by their bytes as SQLite orders them, whatever the database's own
// collation; the version ids are the SERIAL column's 32 bits, and its sequence is moved past the
// largest id after an import, since inserting ids does not move it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "db/postgresql/dbtx.h"
#include "db/transfer.h"

namespace corvane::db::postgresql {

struct TransferStatements {
  static constexpr std::string_view kItems =
      "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
      "FROM content\n"
      "ORDER BY site_id COLLATE \"C\", id COLLATE \"C\"\n";

  static constexpr std::string_view kSiteItems =
      "SELECT id, site_id, value, type, created_at, updated_at, last_edited_by\n"
      "FROM content\n"
      "WHERE site_id = $1\n"
      "ORDER BY id COLLATE \"C\"\n";

  static constexpr std::string_view kVersions = kTransferVersions;

  static constexpr std::string_view kSiteVersions =
      "SELECT version_id, content_id, site_id, value, type, created_at, created_by\n"
      "FROM content_versions\n"
      "WHERE site_id = $1\n"
      "ORDER BY version_id\n";

  static constexpr std::string_view kSiteItemIds = "SELECT id FROM content WHERE site_id = $1\n";

  static constexpr std::string_view kVersionKeysBetween =
      "SELECT version_id, site_id FROM content_versions\n"
      "WHERE version_id BETWEEN $1::bigint AND $2::bigint\n";

  static constexpr std::string_view kDeleteSiteItems = "DELETE FROM content WHERE site_id = $1\n";

  static constexpr std::string_view kDeleteSiteVersions =
      "DELETE FROM content_versions WHERE site_id = $1\n";

  static constexpr std::string_view kInsertItems = kTransferInsertItems;

  static std::string itemValues(std::size_t first) {
    const auto p = [first](std::size_t i) { return "$" + std::to_string(first + i); };
    return "(" + p(0) + ", " + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + "::bigint, " + p(5) + "::bigint, " + p(6) + ")";
  }

  static constexpr std::string_view kInsertVersions = kTransferInsertVersions;

  static std::string versionValues(std::size_t first) {
    const auto p = [first](std::size_t i) { return "$" + std::to_string(first + i); };
    return "(" + p(0) + "::integer, " + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + "::bigint, " + p(6) + ")";
  }

  // Only ever forward: a sequence past the largest id (versions deleted since) stays where it is.
  static constexpr std::string_view kMoveVersionSequence =
      "SELECT setval(pg_get_serial_sequence('content_versions', 'version_id'), MAX(version_id))\n"
      "FROM content_versions\n"
      "HAVING MAX(version_id) > COALESCE(pg_sequence_last_value(\n"
      "    pg_get_serial_sequence('content_versions', 'version_id')::regclass), 0)\n";

  static constexpr std::size_t kFetchRows = tuning::kTransferFetchRows;
  static constexpr bool kTextsHoldNul = false;
  static constexpr std::int64_t kMaxVersionId = std::numeric_limits<std::int32_t>::max();
};

using TransferQueries = db::BasicTransferQueries<DBTX, Arg, TransferStatements>;

}  // namespace corvane::db::postgresql
