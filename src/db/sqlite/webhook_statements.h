// The statements of the SQLite backend's webhooks and outbox (db/webhooks.h).
#pragma once

#include <string_view>

#include "db/sqlite/dbtx.h"
#include "db/webhooks.h"

namespace corvane::db::sqlite {

struct WebhookStatements {
  static constexpr std::string_view kCreate =
      "INSERT INTO webhooks (site_id, url, secret, debounce_ms, created_by)\n"
      "VALUES (?1, ?2, ?3, CAST(?4 AS INTEGER), ?5)\n"
      "RETURNING id\n";

  static constexpr std::string_view kDelete =
      "DELETE FROM webhooks WHERE id = CAST(?1 AS INTEGER) RETURNING id\n";

  static constexpr std::string_view kDeleteOutbox =
      "DELETE FROM webhook_outbox WHERE webhook_id = CAST(?1 AS INTEGER)\n";

  // An INSERT … SELECT that inserts nothing still cost a PUT some 36,000 instructions (opening the
  // outbox and its indexes for writing, callgrind), 12% of the handler and its commit; this read
  // by the index costs a fraction of that.
  static constexpr bool kAskFirst = true;
  static constexpr std::string_view kAnyWebhook =
      "SELECT id FROM webhooks WHERE site_id = ?1 LIMIT 1\n";

  static constexpr std::string_view kQueue =
      "INSERT INTO webhook_outbox (webhook_id, kind, site_id, item_id, has_record, value, type,\n"
      "  created_at, updated_at, last_edited_by, editor, committed_at, queued_at, next_attempt_at)\n"
      "SELECT w.id, ?1, ?2, ?3, CAST(?4 AS INTEGER), ?5, ?6, CAST(?7 AS INTEGER),\n"
      "  CAST(?8 AS INTEGER), ?9, ?10, CAST(?11 AS INTEGER) / 1000, CAST(?11 AS INTEGER),\n"
      "  CASE WHEN w.debounce_ms = 0 THEN CAST(?11 AS INTEGER) ELSE COALESCE(\n"
      "    (SELECT min(o.next_attempt_at) FROM webhook_outbox o\n"
      "     WHERE o.webhook_id = w.id AND o.state = 0 AND o.claimed_until <= CAST(?11 AS INTEGER)),\n"
      "    CAST(?11 AS INTEGER) + w.debounce_ms) END\n"
      "FROM webhooks w WHERE w.site_id = ?2\n";

  static constexpr std::string_view kAnyDue =
      "SELECT id FROM webhook_outbox\n"
      "WHERE state = 0 AND next_attempt_at <= CAST(?1 AS INTEGER)\n"
      "  AND claimed_until <= CAST(?1 AS INTEGER)\n"
      "LIMIT 1\n";

  // One statement both picks and claims, and writes on SQLite take turns, so no two servers of
  // the file claim one delivery. Of a webhook with a claim in force nothing is claimed; of one
  // without a debounce window only its first delivery due (see db/webhooks.h).
  static constexpr std::string_view kClaim =
      "UPDATE webhook_outbox SET claimed_until = CAST(?2 AS INTEGER)\n"
      "WHERE id IN (\n"
      "  SELECT id FROM (\n"
      "    SELECT o.id, w.debounce_ms,\n"
      "      ROW_NUMBER() OVER (PARTITION BY o.webhook_id ORDER BY o.id) AS place\n"
      "    FROM webhook_outbox o JOIN webhooks w ON w.id = o.webhook_id\n"
      "    WHERE o.state = 0 AND o.next_attempt_at <= CAST(?1 AS INTEGER)\n"
      "      AND o.claimed_until <= CAST(?1 AS INTEGER)\n"
      "      AND NOT EXISTS (SELECT 1 FROM webhook_outbox c\n"
      "                      WHERE c.webhook_id = o.webhook_id AND c.state = 0\n"
      "                        AND c.claimed_until > CAST(?1 AS INTEGER)))\n"
      "  WHERE debounce_ms > 0 OR place = 1\n"
      "  ORDER BY id LIMIT CAST(?3 AS INTEGER))\n"
      "  AND state = 0 AND claimed_until <= CAST(?1 AS INTEGER)\n"
      "RETURNING id, webhook_id, kind, site_id, item_id, has_record, value, type, created_at,\n"
      "  updated_at, last_edited_by, editor, committed_at, queued_at, attempts\n";

  static constexpr std::string_view kDelivered =
      "DELETE FROM webhook_outbox WHERE id = CAST(?1 AS INTEGER)\n";

  static constexpr std::string_view kRetry =
      "UPDATE webhook_outbox SET attempts = attempts + 1, claimed_until = 0,\n"
      "  next_attempt_at = CAST(?2 AS INTEGER), last_error = ?3\n"
      "WHERE id = CAST(?1 AS INTEGER)\n";

  static constexpr std::string_view kFail =
      "UPDATE webhook_outbox SET attempts = attempts + 1, claimed_until = 0, state = 1,\n"
      "  last_error = ?2\n"
      "WHERE id = CAST(?1 AS INTEGER)\n";
};

using WebhookQueries = db::BasicWebhookQueries<DBTX, Arg, WebhookStatements>;

}  // namespace corvane::db::sqlite
