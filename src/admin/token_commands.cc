/*
 * Runs one token command on the store and turns what comes back into text. runCommand() picks the
 * function by the alternative that the command holds; making and revoking go through
 * writeTokens(), listing through visit(). A Printed is returned only on success, while a failure
 * comes back as an error that names the step.
 */
#include "admin/token_commands.h"

#include <ctime>
#include <utility>

#include "access/secret.h"

namespace corvane::admin {
namespace {

Result<Printed> createToken(const db::Database& database, const CreateToken& command,
                            std::string_view creator) {
  Result<std::string> secret = access::makeSecret();
  if (!secret) return secret.error().wrap("failed to make a secret");
  // The store is handed this hash and not the secret, so the secret can be printed only from here.
  const std::string hash = access::secretSHA256(*secret);
  auto id = database.writeTokens<Result<std::int64_t>>([&](auto& tokens) {
    return tokens.CreateAccessToken({.Name = command.name,
                                     .Sites = command.sites,
                                     .ReadOnly = command.readOnly,
                                     .CreatedBy = creator,
                                     .SecretSHA256 = hash});
  });
  // The secret is returned only after the store has given an id, so a failed write never shows a
  // secret that no stored token matches.
  if (!id) return id.error().wrap("failed to store the token");
  return Printed{*secret + "\n", "Made token " + std::to_string(*id) + " for " + command.name +
                                     ". Its secret, above, is shown only this once.\n"};
}

Result<Printed> listTokens(const db::Database& database) {
  auto tokens = database.visit([](auto& store) { return store.tokens().ListAccessTokens(); });
  if (!tokens) return tokens.error().wrap("failed to read the tokens");
  std::string out = "ID\tNAME\tSITES\tREAD-ONLY\tCREATED\tCREATED BY\tLAST USED\n";
  for (const db::AccessToken& token : *tokens) {
    out.append(std::to_string(token.ID)).push_back('\t');
    out.append(token.Name).push_back('\t');
    for (std::size_t i = 0; i < token.Sites.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(token.Sites[i]);
    }
    out.append(token.ReadOnly ? "\tyes\t" : "\tno\t");
    out.append(utcTime(token.CreatedAt)).push_back('\t');
    out.append(token.CreatedBy).push_back('\t');
    // A LastUsedAt of 0 means no use so far and would otherwise show as a time in 1970.
    out.append(token.LastUsedAt == 0 ? "never" : utcTime(token.LastUsedAt)).push_back('\n');
  }
  return Printed{std::move(out), {}};
}

Result<Printed> revokeToken(const db::Database& database, const RevokeToken& command) {
  const std::string id = std::to_string(command.id);
  auto revoked = database.writeTokens<Status>(
      [&](auto& tokens) { return tokens.RevokeAccessToken(command.id); });
  if (!revoked) {
    // An id that matches nothing gets a message of its own, apart from failures of the store.
    if (revoked.error().is(ErrorKind::kNoRows)) return Error("no token in force has id " + id);
    return revoked.error().wrap("failed to revoke token " + id);
  }
  return Printed{"Revoked token " + id + "\n", {}};
}

}  // namespace

std::string utcTime(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  // The text needs 21 bytes for a four-digit year. When the year does not fit a tm, or the text
  // does not fit the buffer, the buffer cannot be relied on, so the bare number is returned.
  if (gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

Result<Printed> runCommand(const db::Database& database, const Command& command,
                           std::string_view creator) {
  if (const auto* create = std::get_if<CreateToken>(&command)) {
    return createToken(database, *create, creator);
  }
  if (const auto* revoke = std::get_if<RevokeToken>(&command)) {
    return revokeToken(database, *revoke);
  }
  // Whatever is not one of the two commands above ends here, so callers must pass token commands
  // only: a webhook command would list the tokens.
  return listTokens(database);
}

}  // namespace corvane::admin
