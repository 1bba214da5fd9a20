// Running a backend's schema set-up: its statements in order, each safe to repeat on an existing
// store, each failure wrapped in the context that names its step ("failed to create index: ...").
// Each backend lists its own statements in its schema.h; those whose text is the same on both
// are here.
//
// Thread safety: a function over the caller's handle.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace corvane::db {

struct SchemaStep {
  std::string_view statement;
  std::string_view failure;  // the context of the statement's error
};

inline constexpr std::string_view kCreateWebhooksSiteIndex =
    "CREATE INDEX IF NOT EXISTS idx_webhooks_site_id ON webhooks(site_id);";

inline constexpr std::string_view kCreateWebhookOutboxDueIndex =
    "CREATE INDEX IF NOT EXISTS idx_webhook_outbox_due ON webhook_outbox(state, next_attempt_at);";

// A webhook's deliveries, and whether a claim of one is in force, which each claim asks of each
// delivery due: found by a seek, however long the webhook's backlog. On (webhook_id, state) alone
// a SQLite claim over 100,000 deliveries due to two webhooks ran for more than five minutes (each
// question walked its webhook's backlog); with claimed_until too it takes 230 ms, 12 ms over
// 10,000.
inline constexpr std::string_view kCreateWebhookOutboxWebhookIndex =
    "CREATE INDEX IF NOT EXISTS idx_webhook_outbox_webhook ON webhook_outbox(webhook_id, state, "
    "claimed_until);";

template <class DBTX>
Status applySchema(DBTX& db, std::span<const SchemaStep> steps) {
  for (const SchemaStep& step : steps) {
    if (Status done = db.ExecContext(step.statement, {}); !done)
      return done.error().wrap(step.failure);
  }
  return Status::success();
}

}  // namespace corvane::db
