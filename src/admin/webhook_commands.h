// The webhook commands of corvane-admin, run on an open store: adding a webhook (its signing
// secret printed once, and kept by the store as it is, since every delivery is signed with it),
// listing the webhooks with their deliveries pending and given up on, removing one.
//
// Thread safety: functions over the caller's store.
#pragma once

#include <string_view>

#include "admin/command_line.h"
#include "admin/printed.h"
#include "base/result.h"
#include "db/database.h"

namespace corvane::admin {

// Runs `command` (a webhook command) on `database`; for add, `out` is the secret alone, so that a
// shell can capture it; `creator` is recorded as who added a webhook.
Result<Printed> runWebhookCommand(const db::Database& database, const Command& command,
                                  std::string_view creator);

}  // namespace corvane::admin
