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

  // A question first would cost a round trip of its own; the insert goes in the commit's.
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

  // Of a webhook with a claim in force nothing is claimed; of one without a debounce window only
  // its first delivery due (see db/webhooks.h). A server that claims locks the webhooks it claims
  // for, and skips those another server is claiming for, not waiting; the claim's own condition
  // on claimed_until is checked again on a row that another server claimed meanwhile, which is
  // then left. Content writes read webhooks without locks, so they never wait for a claim.
  static constexpr std::string_view kClaim =
      "WITH hooks AS (\n"
      "  SELECT w.id, w.debounce_ms FROM webhooks w\n"
      "  WHERE EXISTS (SELECT 1 FROM webhook_outbox o\n"
      "                WHERE o.webhook_id = w.id AND o.state = 0\n"
      "                  AND o.next_attempt_at <= $1::bigint AND o.claimed_until <= $1::bigint)\n"
      "    AND NOT EXISTS (SELECT 1 FROM webhook_outbox c\n"
      "                    WHERE c.webhook_id = w.id AND c.state = 0\n"
      "                      AND c.claimed_until > $1::bigint)\n"
      "  ORDER BY w.id\n"
      "  FOR UPDATE SKIP LOCKED),\n"
      "picked AS (\n"
      "  SELECT o.id, h.debounce_ms,\n"
      "    ROW_NUMBER() OVER (PARTITION BY o.webhook_id ORDER BY o.id) AS place\n"
      "  FROM webhook_outbox o JOIN hooks h ON h.id = o.webhook_id\n"
      "  WHERE o.state = 0 AND o.next_attempt_at <= $1::bigint AND o.claimed_until <= $1::bigint)\n"
      "UPDATE webhook_outbox SET claimed_until = $2::bigint\n"
      "WHERE id IN (SELECT id FROM picked WHERE debounce_ms > 0 OR place = 1\n"
      "             ORDER BY id LIMIT $3::bigint)\n"
      "  AND state = 0 AND claimed_until <= $1::bigint\n"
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
