// The commands of corvane-admin, run on an open store: making a token (its secret printed once,
// its SHA-256 alone stored), listing the tokens in force (never a secret or a hash), revoking one.
//
// Thread safety: functions over the caller's store.
#pragma once

#include <string>
#include <string_view>

#include "admin/command_line.h"
#include "admin/printed.h"
#include "base/result.h"
#include "db/database.h"

namespace corvane::admin {

// Runs `command` (a token command) on `database`; for create, `out` is the secret alone, so that
// a shell can capture it; `creator` is recorded as who made a token.
Result<Printed> runCommand(const db::Database& database, const Command& command,
                           std::string_view creator);

// "2026-12-21T07:40:00Z" for seconds since the Unix epoch.
std::string utcTime(std::int64_t seconds);

}  // namespace corvane::admin
