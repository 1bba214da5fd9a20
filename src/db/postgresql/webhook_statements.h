// The statements of the PostgreSQL backend's webhooks and outbox (db/webhooks.h).
#pragma once

#include <string_view>

#include "db/postgresql/dbtx.h"
#include "db/webhooks.h"

namespace corvane::db::postgresql {

struct WebhookStatements {
  static constexpr std::string_view kCreate =
      "INSERT INTO webhooks (site_id, url, secret, debounce_ms, created_by)\n"
      "VALUES ($1, $2, $3, $4::bigint, $5)\n"
      "RETURNING id\n";

  static constexpr std::string_view kDelete =
      "DELETE FROM webhooks WHERE id = $1::bigint RETURNING id\n";

  static constexpr std::string_view kDeleteOutbox =
      "DELETE FROM webhook_outbox WHERE webhook_id = $1::bigint\n";

  // A question first would cost a round trip of its own; the insert is one.
  static constexpr bool kAskFirst = false;
  static constexpr std::string_view kAnyWebhook = {};

  static constexpr std::string_view kQueue =
      "INSERT INTO webhook_outbox (webhook_id, kind, site_id, item_id, has_record, value, type,\n"
      "  created_at, updated_at, last_edited_by, editor, committed_at, queued_at, next_attempt_at)\n"
      "SELECT w.id, $1::text, $2::text, $3::text, $4::integer, $5::text, $6::text, $7::bigint,\n"
      "  $8::bigint, $9::text, $10::text, $11::bigint / 1000, $11::bigint,\n"
      "  CASE WHEN w.debounce_ms = 0 THEN $11::bigint ELSE COALESCE(\n"
      "    (SELECT min(o.next_attempt_at) FROM webhook_outbox o\n"
      "     WHERE o.webhook_id = w.id AND o.state = 0 AND o.claimed_until <= $11::bigint),\n"
      "    $11::bigint + w.debounce_ms) END\n"
      "FROM webhooks w WHERE w.site_id = $2::text\n";

  static constexpr std::string_view kAnyDue =
      "SELECT id FROM webhook_outbox\n"
      "WHERE state = 0 AND next_attempt_at <= $1::bigint AND claimed_until <= $1::bigint\n"
      "LIMIT 1\n";

  // Rows that another server is claiming are skipped, not waited for; a row that one claimed
  // and committed since this statement's snapshot is read again as it is now when locked, so
  // its claim is seen and it is left.
  static constexpr std::string_view kClaim =
      "UPDATE webhook_outbox SET claimed_until = $2::bigint\n"
      "WHERE id IN (SELECT id FROM webhook_outbox\n"
      "             WHERE state = 0 AND next_attempt_at <= $1::bigint\n"
      "               AND claimed_until <= $1::bigint\n"
      "             ORDER BY next_attempt_at, id LIMIT $3::bigint\n"
      "             FOR UPDATE SKIP LOCKED)\n"
      "RETURNING id, webhook_id, kind, site_id, item_id, has_record, value, type, created_at,\n"
      "  updated_at, last_edited_by, editor, committed_at, queued_at, attempts\n";

  static constexpr std::string_view kDelivered =
      "DELETE FROM webhook_outbox WHERE id = $1::bigint\n";

  static constexpr std::string_view kRetry =
      "UPDATE webhook_outbox SET attempts = attempts + 1, claimed_until = 0,\n"
      "  next_attempt_at = $2::bigint, last_error = $3\n"
      "WHERE id = $1::bigint\n";

  static constexpr std::string_view kFail =
      "UPDATE webhook_outbox SET attempts = attempts + 1, claimed_until = 0, state = 1,\n"
      "  last_error = $2\n"
      "WHERE id = $1::bigint\n";
};

using WebhookQueries = db::BasicWebhookQueries<DBTX, Arg, WebhookStatements>;

}  // namespace corvane::db::postgresql
