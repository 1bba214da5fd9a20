// The schema of the PostgreSQL backend: every statement of its set-up, in the order it runs (in
// one transaction), with the context of each one's error. The tables and indexes are created when
// missing; the function and the trigger are replaced on every start.
#pragma once

#include <string_view>

#include "db/schema.h"

namespace corvane::db::postgresql {

// Any fixed number serves; it only has to be the same in every server process.
inline constexpr std::string_view kLockSchemaSetUp =
    "SELECT pg_advisory_xact_lock(7406292154339214081)";

inline constexpr std::string_view kContentTable =
    "-- name: InitializeSchema :exec\n"
    "CREATE TABLE IF NOT EXISTS content (\n"
    "    id TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL CHECK (type IN ('text', 'markdown', 'link')),\n"
    "    created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW())) NOT NULL,\n"
    "    updated_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW())) NOT NULL,\n"
    "    last_edited_by TEXT DEFAULT 'system' NOT NULL,\n"
    "    PRIMARY KEY (id, site_id)\n"
    ")\n";

inline constexpr std::string_view kVersionsTable =
    "-- name: InitializeVersionsTable :exec\n"
    "CREATE TABLE IF NOT EXISTS content_versions (\n"
    "    version_id SERIAL PRIMARY KEY,\n"
    "    content_id TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW())) NOT NULL,\n"
    "    created_by TEXT DEFAULT 'system' NOT NULL\n"
    ")\n";

// Every lock of the items' table the set-up needs, taken before any other lock of the tables: its
// index steps lock the items' table and then the versions' table, while an update holds its
// item's row and its new version before it changes the item, and such a start deadlocked with a
// write ("deadlock detected"). Waiting here holds nothing a write needs, and a write that holds
// the item's row goes ahead of the wait; the trigger's replacement takes this lock anyway. A
// relation of the name that is no table (a view, say) is left to the step whose error names it.
inline constexpr std::string_view kLockContentTable =
    "DO $$\n"
    "BEGIN\n"
    "    IF EXISTS (SELECT 1 FROM pg_class WHERE oid = to_regclass('content') AND relkind = 'r') THEN\n"
    "        LOCK TABLE content IN ACCESS EXCLUSIVE MODE;\n"
    "    END IF;\n"
    "END\n"
    "$$";

inline constexpr std::string_view kCreateContentSiteIndex =
    "-- name: CreateContentSiteIndex :exec\n"
    "CREATE INDEX IF NOT EXISTS idx_content_site_id ON content(site_id)\n";

inline constexpr std::string_view kCreateContentUpdatedAtIndex =
    "-- name: CreateContentUpdatedAtIndex :exec\n"
    "CREATE INDEX IF NOT EXISTS idx_content_updated_at ON content(updated_at)\n";

inline constexpr std::string_view kCreateVersionsLookupIndex =
    "-- name: CreateVersionsLookupIndex :exec\n"
    "CREATE INDEX IF NOT EXISTS idx_content_versions_lookup ON content_versions(content_id, "
    "site_id, created_at DESC)\n";

// The history lists newest first with ties in created_at broken by version_id, newest first; the
// lookup index leaves the versions of one second unordered, so a second that holds many would be
// read whole and sorted. This one, read backwards, yields exactly the history's order.
inline constexpr std::string_view kCreateVersionsHistoryIndex =
    "CREATE INDEX IF NOT EXISTS idx_content_versions_history ON content_versions(content_id, "
    "site_id, created_at, version_id)\n";

inline constexpr std::string_view kCreateUpdateFunction =
    "-- name: CreateUpdateFunction :exec\n"
    "CREATE OR REPLACE FUNCTION update_content_timestamp()\n"
    "RETURNS TRIGGER AS $$\n"
    "BEGIN\n"
    "    NEW.updated_at = EXTRACT(EPOCH FROM NOW());\n"
    "    RETURN NEW;\n"
    "END;\n"
    "$$ LANGUAGE plpgsql\n";

// Sent as one simple query, so the server runs the drop and the create as one transaction and a
// failed start never leaves the table without its trigger.
inline constexpr std::string_view kReplacePostgreSQLUpdateTrigger =
    "\n"
    "\t\tDROP TRIGGER IF EXISTS update_content_updated_at ON content;\n"
    "\t\tCREATE TRIGGER update_content_updated_at\n"
    "\t\tBEFORE UPDATE ON content\n"
    "\t\tFOR EACH ROW\n"
    "\t\tEXECUTE FUNCTION update_content_timestamp();";

// Who may write which site (db/access_tokens.h). A token in force has revoked_at 0; last_used_at
// is 0 until its first use.
inline constexpr std::string_view kAccessTokensTable =
    "CREATE TABLE IF NOT EXISTS access_tokens (\n"
    "    id BIGSERIAL PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    sites TEXT NOT NULL,\n"
    "    read_only INTEGER DEFAULT 0 NOT NULL CHECK (read_only IN (0, 1)),\n"
    "    created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW())) NOT NULL,\n"
    "    created_by TEXT NOT NULL,\n"
    "    last_used_at BIGINT DEFAULT 0 NOT NULL,\n"
    "    revoked_at BIGINT DEFAULT 0 NOT NULL,\n"
    "    secret_sha256 TEXT NOT NULL UNIQUE\n"
    ")\n";

// The webhooks of each site and their outbox (db/webhooks.h). An outbox row is one delivery of
// one change to one webhook: state 0 while it is to be made, 1 once given up on (last_error says
// why). has_record 0 (a delete) leaves the record's columns empty.
inline constexpr std::string_view kWebhooksTable =
    "CREATE TABLE IF NOT EXISTS webhooks (\n"
    "    id BIGSERIAL PRIMARY KEY,\n"
    "    site_id TEXT NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    secret TEXT NOT NULL,\n"
    "    debounce_ms BIGINT DEFAULT 0 NOT NULL,\n"
    "    created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW())) NOT NULL,\n"
    "    created_by TEXT NOT NULL\n"
    ")\n";

inline constexpr std::string_view kWebhookOutboxTable =
    "CREATE TABLE IF NOT EXISTS webhook_outbox (\n"
    "    id BIGSERIAL PRIMARY KEY,\n"
    "    webhook_id BIGINT NOT NULL,\n"
    "    kind TEXT NOT NULL,\n"
    "    site_id TEXT NOT NULL,\n"
    "    item_id TEXT NOT NULL,\n"
    "    has_record INTEGER NOT NULL CHECK (has_record IN (0, 1)),\n"
    "    value TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    created_at BIGINT NOT NULL,\n"
    "    updated_at BIGINT NOT NULL,\n"
    "    last_edited_by TEXT NOT NULL,\n"
    "    editor TEXT NOT NULL,\n"
    "    committed_at BIGINT NOT NULL,\n"
    "    queued_at BIGINT NOT NULL,\n"
    "    next_attempt_at BIGINT NOT NULL,\n"
    "    claimed_until BIGINT DEFAULT 0 NOT NULL,\n"
    "    attempts BIGINT DEFAULT 0 NOT NULL,\n"
    "    state INTEGER DEFAULT 0 NOT NULL CHECK (state IN (0, 1)),\n"
    "    last_error TEXT DEFAULT '' NOT NULL\n"
    ")\n";

inline constexpr SchemaStep kSchema[] = {
    {kLockSchemaSetUp, "failed to lock schema set-up"},
    {kContentTable, "failed to create content table"},
    {kVersionsTable, "failed to create content_versions table"},
    {kLockContentTable, "failed to lock content table"},
    {kCreateContentSiteIndex, "failed to create content site index"},
    {kCreateContentUpdatedAtIndex, "failed to create content updated_at index"},
    {kCreateVersionsLookupIndex, "failed to create versions lookup index"},
    {kCreateVersionsHistoryIndex, "failed to create versions history index"},
    {kCreateUpdateFunction, "failed to create update function"},
    {kReplacePostgreSQLUpdateTrigger, "failed to create update trigger"},
    {kAccessTokensTable, "failed to create access_tokens table"},
    {kWebhooksTable, "failed to create webhooks table"},
    {kCreateWebhooksSiteIndex, "failed to create webhooks site index"},
    {kWebhookOutboxTable, "failed to create webhook_outbox table"},
    {kCreateWebhookOutboxDueIndex, "failed to create webhook_outbox due index"},
    {kCreateWebhookOutboxWebhookIndex, "failed to create webhook_outbox webhook index"},
};

}  // namespace corvane::db::postgresql
