/*
 * Runs one webhook command on the store and turns what comes back into text. runWebhookCommand()
 * picks the function by the alternative that the command holds; adding and removing go through
 * writeWebhooks(), listing through visit(). As with the token commands, a Printed exists only
 * after success, and utcTime() is shared with them so that times look the same.
 */
#include "admin/webhook_commands.h"

#include <string>
#include <utility>

#include "access/secret.h"
#include "admin/token_commands.h"

namespace corvane::admin {
namespace {

Result<Printed> addWebhook(const db::Database& database, const AddWebhook& command,
                           std::string_view creator) {
  Result<std::string> secret = access::makeSecret(access::kWebhookSecretPrefix);
  if (!secret) return secret.error().wrap("failed to make a secret");
  // The secret is made before the write starts, so a failure to make one leaves the store
  // untouched.
  auto id = database.writeWebhooks<Result<std::int64_t>>([&](auto& webhooks) {
    return webhooks.CreateWebhook({.SiteID = command.site,
                                   .URL = command.url,
                                   .Secret = *secret,
                                   .DebounceMs = command.debounceMs,
                                   .CreatedBy = creator});
  });
  // Returning here keeps the secret from being shown when no webhook was stored to sign with it.
  if (!id) return id.error().wrap("failed to store the webhook");
  return Printed{*secret + "\n", "Made webhook " + std::to_string(*id) + " for site " +
                                     command.site +
                                     ". Its signing secret, above, is shown only this once.\n"};
}

Result<Printed> listWebhooks(const db::Database& database) {
  auto hooks = database.visit([](auto& store) { return store.webhooks().ListWebhooks(); });
  if (!hooks) return hooks.error().wrap("failed to read the webhooks");
  // The titles must stay in the order of the appends below. The secret has no column.
  std::string out = "ID\tSITE\tURL\tDEBOUNCE\tCREATED\tCREATED BY\tPENDING\tFAILED\tLAST FAILURE\n";
  for (const db::Webhook& hook : *hooks) {
    out.append(std::to_string(hook.ID)).push_back('\t');
    out.append(hook.SiteID).push_back('\t');
    out.append(hook.URL).push_back('\t');
    // Integer division drops the part below a second: 2500 ms shows as 2s.
    out.append(std::to_string(hook.DebounceMs / 1000)).append("s\t");
    out.append(utcTime(hook.CreatedAt)).push_back('\t');
    out.append(hook.CreatedBy).push_back('\t');
    out.append(std::to_string(hook.Pending)).push_back('\t');
    out.append(std::to_string(hook.Failed)).push_back('\t');
    // The dash keeps the last column filled, so that every row has something under each title.
    out.append(hook.LastFailure.empty() ? "-" : hook.LastFailure).push_back('\n');
  }
  return Printed{std::move(out), {}};
}

Result<Printed> removeWebhook(const db::Database& database, const RemoveWebhook& command) {
  const std::string id = std::to_string(command.id);
  auto removed = database.writeWebhooks<Status>(
      [&](auto& webhooks) { return webhooks.DeleteWebhook(command.id); });
  if (!removed) {
    // An id that matches no webhook gets a plain message, without the wrapping used for failures
    // of the store.
    if (removed.error().is(ErrorKind::kNoRows)) return Error("no webhook has id " + id);
    return removed.error().wrap("failed to remove webhook " + id);
  }
  return Printed{"Removed webhook " + id + "\n", {}};
}

}  // namespace

Result<Printed> runWebhookCommand(const db::Database& database, const Command& command,
                                  std::string_view creator) {
  if (const auto* add = std::get_if<AddWebhook>(&command)) return addWebhook(database, *add, creator);
  if (const auto* remove = std::get_if<RemoveWebhook>(&command)) return removeWebhook(database, *remove);
  // Whatever is neither an add nor a remove is taken as a listing, so callers must pass webhook
  // commands only.
  return listWebhooks(database);
}

}  // namespace corvane::admin
