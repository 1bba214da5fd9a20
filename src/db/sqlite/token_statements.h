// The statements of the SQLite backend's access tokens (db/access_tokens.h). Times are the
// engine's clock, in seconds since the Unix epoch.
#pragma once

#include <string_view>

#include "db/access_tokens.h"
#include "db/sqlite/dbtx.h"

namespace corvane::db::sqlite {

struct TokenStatements {
  static constexpr std::string_view kCreate =
      "INSERT INTO access_tokens (name, sites, read_only, created_by, secret_sha256)\n"
      "VALUES (?1, ?2, CAST(?3 AS INTEGER), ?4, ?5)\n"
      "RETURNING id\n";

  static constexpr std::string_view kList = kListAccessTokens;

  static constexpr std::string_view kRevoke =
      "UPDATE access_tokens SET revoked_at = CAST(strftime('%s', 'now') AS INTEGER)\n"
      "WHERE id = CAST(?1 AS INTEGER) AND revoked_at = 0\n"
      "RETURNING id\n";

  static constexpr std::string_view kTouch =
      "UPDATE access_tokens SET last_used_at = CAST(strftime('%s', 'now') AS INTEGER)\n"
      "WHERE id = CAST(?1 AS INTEGER) AND revoked_at = 0\n"
      "  AND last_used_at <= CAST(strftime('%s', 'now') AS INTEGER) - 60\n";
};

using TokenQueries = db::BasicTokenQueries<DBTX, Arg, TokenStatements>;

}  // namespace corvane::db::sqlite
