// The access tokens a store keeps: who may write which site. A token is known by the SHA-256 of
// its secret alone; the secret itself is never stored. One generic query set serves both
// backends, each supplying its statements (db/<backend>/token_statements.h).
//
// A token's sites are kept in one column as lines, one site per line ("*" alone: every site), so
// a site name may hold no line break; corvane-admin refuses control bytes in site names.
//
// Thread safety: a TokenQueries holds only its handle, so it is as shareable as that handle.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/query_results.h"

namespace corvane::db {

// One token in force (its row of table access_tokens).
struct AccessToken {
  std::int64_t ID = 0;
  std::string Name;                // the editor its writes are recorded as
  std::vector<std::string> Sites;  // {"*"}: every site
  bool ReadOnly = false;
  std::int64_t CreatedAt = 0;  // seconds since the Unix epoch
  std::string CreatedBy;
  std::int64_t LastUsedAt = 0;  // 0: never used
  std::string SecretSHA256;     // lower-case hex

  bool operator==(const AccessToken&) const = default;
};

struct CreateAccessTokenParams {
  std::string_view Name;
  std::span<const std::string> Sites;
  bool ReadOnly = false;
  std::string_view CreatedBy;
  std::string_view SecretSHA256;
};

namespace detail {

// The row as the statements yield it, before its sites are split.
struct AccessTokenRow {
  std::int64_t ID = 0;
  std::string Name, Sites;
  std::int64_t ReadOnly = 0, CreatedAt = 0;
  std::string CreatedBy;
  std::int64_t LastUsedAt = 0;
  std::string SecretSHA256;
};

inline Status scanRecord(auto& source, AccessTokenRow& row) {
  return source.scan(row.ID, row.Name, row.Sites, row.ReadOnly, row.CreatedAt, row.CreatedBy,
                     row.LastUsedAt, row.SecretSHA256);
}

struct TokenId {
  std::int64_t ID = 0;
};

inline Status scanRecord(auto& source, TokenId& row) { return source.scan(row.ID); }

std::string joinSites(std::span<const std::string> sites);
std::vector<std::string> splitSites(std::string_view joined);

}  // namespace detail

// The list statement is the same on both backends.
inline constexpr std::string_view kListAccessTokens =
    "SELECT id, name, sites, read_only, created_at, created_by, last_used_at, secret_sha256\n"
    "FROM access_tokens\n"
    "WHERE revoked_at = 0\n"
    "ORDER BY id\n";

// Statements: kCreate, kList, kRevoke, kTouch (see the backends' token_statements.h); the id of
// kRevoke and kTouch and the read-only flag of kCreate are bound as decimal text, which each
// statement casts, so that the query set is the same over both backends' argument types.
template <class DBTX, class Arg, class Statements>
class BasicTokenQueries {
 public:
  // db must outlive the query set.
  explicit BasicTokenQueries(DBTX& db) : db_(db) {}

  // The new token's id.
  Result<std::int64_t> CreateAccessToken(const CreateAccessTokenParams& arg) {
    const std::string sites = detail::joinSites(arg.Sites);
    const Arg args[] = {arg.Name, std::string_view(sites), std::string_view(arg.ReadOnly ? "1" : "0"),
                        arg.CreatedBy, arg.SecretSHA256};
    auto created = queryOne<detail::TokenId, DBTX, Arg>(db_, Statements::kCreate, args);
    if (!created) return created.error();
    return created->ID;
  }

  // Every token in force, by id.
  Result<std::vector<AccessToken>> ListAccessTokens() {
    auto rows = queryMany<detail::AccessTokenRow, DBTX, Arg>(db_, Statements::kList, {});
    if (!rows) return rows.error();
    std::vector<AccessToken> tokens;
    tokens.reserve(rows->size());
    for (detail::AccessTokenRow& row : *rows) {
      tokens.push_back({.ID = row.ID,
                        .Name = std::move(row.Name),
                        .Sites = detail::splitSites(row.Sites),
                        .ReadOnly = row.ReadOnly != 0,
                        .CreatedAt = row.CreatedAt,
                        .CreatedBy = std::move(row.CreatedBy),
                        .LastUsedAt = row.LastUsedAt,
                        .SecretSHA256 = std::move(row.SecretSHA256)});
    }
    return tokens;
  }

  // Ends the token in force with this id; the no-rows error when there is none.
  Status RevokeAccessToken(std::int64_t id) {
    const std::string text = std::to_string(id);
    const Arg args[] = {std::string_view(text)};
    auto revoked = queryOne<detail::TokenId, DBTX, Arg>(db_, Statements::kRevoke, args);
    if (!revoked) return revoked.error();
    return Status::success();
  }

  // Records that the token was used now, unless that was already recorded within the last minute
  // (by any server) or it has been revoked.
  Status TouchAccessToken(std::int64_t id) {
    const std::string text = std::to_string(id);
    const Arg args[] = {std::string_view(text)};
    return db_.ExecContext(Statements::kTouch, args);
  }

 private:
  DBTX& db_;
};

}  // namespace corvane::db
