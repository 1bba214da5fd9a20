// The statements of the PostgreSQL backend's access tokens (db/access_tokens.h). Times are the
// database server's clock, in seconds since the Unix epoch, so that every server of one database
// agrees on them.
#pragma once

#include <string_view>

#include "db/access_tokens.h"
#include "db/postgresql/dbtx.h"

namespace corvane::db::postgresql {

struct TokenStatements {
  static constexpr std::string_view kCreate =
      "INSERT INTO access_tokens (name, sites, read_only, created_by, secret_sha256)\n"
      "VALUES ($1, $2, $3::integer, $4, $5)\n"
      "RETURNING id\n";

  static constexpr std::string_view kList = kListAccessTokens;

  static constexpr std::string_view kRevoke =
      "UPDATE access_tokens SET revoked_at = EXTRACT(EPOCH FROM NOW())::bigint\n"
      "WHERE id = $1::bigint AND revoked_at = 0\n"
      "RETURNING id\n";

  static constexpr std::string_view kTouch =
      "UPDATE access_tokens SET last_used_at = EXTRACT(EPOCH FROM NOW())::bigint\n"
      "WHERE id = $1::bigint AND revoked_at = 0\n"
      "  AND last_used_at <= EXTRACT(EPOCH FROM NOW())::bigint - 60\n";
};

using TokenQueries = db::BasicTokenQueries<DBTX, Arg, TokenStatements>;

}  // namespace corvane::db::postgresql
