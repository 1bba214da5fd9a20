// The schema of the SQLite backend: every statement of its set-up, in the order it runs, with the
// context of each one's error. Every statement is safe to repeat: an existing store keeps what it
// has and gains only what is missing.
#pragma once

#include <string_view>

#include "db/schema.h"

namespace corvane::db::sqlite {

inline constexpr std::string_view kContentTable =
    "-- name: InitializeSchema :exec\n"
    "CREATE TABLE IF NOT EXISTS content (\n"
    "    id TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL CHECK (type IN ('text', 'markdown', 'link')),\n"
    "    created_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,\n"
    "    updated_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,\n"
    "    last_edited_by TEXT DEFAULT 'system' NOT NULL,\n"
    "    PRIMARY KEY (id, site_id)\n"
    ")\n";

inline constexpr std::string_view kVersionsTable =
    "-- name: InitializeVersionsTable :exec\n"
    "CREATE TABLE IF NOT EXISTS content_versions (\n"
    "    version_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    content_id TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    created_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,\n"
    "    created_by TEXT DEFAULT 'system' NOT NULL\n"
    ")\n";

inline constexpr std::string_view kCreateSiteIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_site_id ON content(site_id);";

inline constexpr std::string_view kCreateUpdatedAtIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_updated_at ON content(updated_at);";

// The history lists newest first with ties in created_at broken by version_id, newest first. The
// lookup index keeps ties in ascending row order, so a second that holds many versions would be
// read whole and sorted; this one, read backwards, yields exactly the history's order.
inline constexpr std::string_view kCreateVersionsHistoryIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_versions_history "
    "ON content_versions(content_id, site_id, created_at, version_id);";

inline constexpr std::string_view kCreateVersionsLookupIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_versions_lookup "
    "ON content_versions(content_id, site_id, created_at DESC);";

inline constexpr std::string_view kCreateUpdateTrigger =
    "\n"
    "\tCREATE TRIGGER IF NOT EXISTS update_content_updated_at\n"
    "\tAFTER UPDATE ON content\n"
    "\tFOR EACH ROW\n"
    "\tBEGIN\n"
    "\t\tUPDATE content SET updated_at = strftime('%s', 'now') "
    "WHERE id = NEW.id AND site_id = NEW.site_id;\n"
    "\tEND;";

// Who may write which site (db/access_tokens.h). A token in force has revoked_at 0; last_used_at
// is 0 until its first use.
inline constexpr std::string_view kAccessTokensTable =
    "CREATE TABLE IF NOT EXISTS access_tokens (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name TEXT NOT NULL,\n"
    "    sites TEXT NOT NULL,\n"
    "    read_only INTEGER DEFAULT 0 NOT NULL CHECK (read_only IN (0, 1)),\n"
    "    created_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,\n"
    "    created_by TEXT NOT NULL,\n"
    "    last_used_at INTEGER DEFAULT 0 NOT NULL,\n"
    "    revoked_at INTEGER DEFAULT 0 NOT NULL,\n"
    "    secret_sha256 TEXT NOT NULL UNIQUE\n"
    ")\n";

// The webhooks of each site and their outbox (db/webhooks.h). An outbox row is one delivery of
// one change to one webhook: state 0 while it is to be made, 1 once given up on (last_error says
// why). has_record 0 (a delete) leaves the record's columns empty.
inline constexpr std::string_view kWebhooksTable =
    "CREATE TABLE IF NOT EXISTS webhooks (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    site_id TEXT NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    secret TEXT NOT NULL,\n"
    "    debounce_ms INTEGER DEFAULT 0 NOT NULL,\n"
    "    created_at INTEGER DEFAULT (strftime('%s', 'now')) NOT NULL,\n"
    "    created_by TEXT NOT NULL\n"
    ")\n";

inline constexpr std::string_view kWebhookOutboxTable =
    "CREATE TABLE IF NOT EXISTS webhook_outbox (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    webhook_id INTEGER NOT NULL,\n"
    "    kind TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    item_id TEXT NOT NULL,\n"
    "    has_record INTEGER NOT NULL CHECK (has_record IN (0, 1)),\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    last_edited_by TEXT NOT NULL,\n"
    "    editor TEXT NOT NULL,\n"
    "    committed_at INTEGER NOT NULL,\n"
    "    queued_at INTEGER NOT NULL,\n"
    "    next_attempt_at INTEGER NOT NULL,\n"
    "    claimed_until INTEGER DEFAULT 0 NOT NULL,\n"
    "    attempts INTEGER DEFAULT 0 NOT NULL,\n"
    "    state INTEGER DEFAULT 0 NOT NULL CHECK (state IN (0, 1)),\n"
    "    last_error TEXT DEFAULT '' NOT NULL\n"
    ")\n";

inline constexpr SchemaStep kSchema[] = {
    {kContentTable, "failed to create content table"},
    {kVersionsTable, "failed to create content_versions table"},
    {kCreateSiteIndex, "failed to create index"},
    {kCreateUpdatedAtIndex, "failed to create index"},
    {kCreateVersionsLookupIndex, "failed to create index"},
    {kCreateVersionsHistoryIndex, "failed to create index"},
    {kCreateUpdateTrigger, "failed to create update trigger"},
    {kAccessTokensTable, "failed to create access_tokens table"},
    {kWebhooksTable, "failed to create webhooks table"},
    {kCreateWebhooksSiteIndex, "failed to create webhooks site index"},
    {kWebhookOutboxTable, "failed to create webhook_outbox table"},
    {kCreateWebhookOutboxDueIndex, "failed to create webhook_outbox due index"},
    {kCreateWebhookOutboxWebhookIndex, "failed to create webhook_outbox webhook index"},
};

}  // namespace corvane::db::sqlite
