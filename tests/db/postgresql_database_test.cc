// The storage facade on PostgreSQL: the locations that select it, the open / ping / schema steps
// with their error texts, the schema itself on a first and a later start, and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/postgresql_fixture.h"
#include "support/server_process.h"

namespace corvane::db {
namespace {

using testing::errorText;

// The parts of the test store's URL, postgres://user:password@host:port/database.
struct UrlParts {
  std::string user, password, host, port, database;
};

UrlParts partsOf(const std::string& url) {
  const std::size_t start = url.find("://") + 3;
  const std::size_t colon = url.find(':', start);
  const std::size_t at = url.find('@', colon);
  const std::size_t portColon = url.find(':', at);
  const std::size_t slash = url.find('/', portColon);
  return UrlParts{url.substr(start, colon - start), url.substr(colon + 1, at - colon - 1),
                  url.substr(at + 1, portColon - at - 1),
                  url.substr(portColon + 1, slash - portColon - 1), url.substr(slash + 1)};
}

class PostgresDatabase : public testing::PostgresTest {
 protected:
  // Every part of the schema that the set-up makes, one per line.
  std::string schemaOf(postgresql::DBTX& db) {
    return lines(
               db,
               "SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || "
               "is_nullable || ' ' || coalesce(column_default, '') FROM information_schema.columns "
               "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position") +
           lines(db,
                 "SELECT 'constraint ' || conname || ' ' || pg_get_constraintdef(oid) FROM "
                 "pg_constraint "
                 "WHERE connamespace = 'public'::regnamespace ORDER BY conname") +
           lines(db,
                 "SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public' "
                 "ORDER BY indexname") +
           lines(db,
                 "SELECT 'function ' || prosrc FROM pg_proc WHERE proname = "
                 "'update_content_timestamp'") +
           lines(db,
                 "SELECT 'trigger ' || pg_get_triggerdef(oid) FROM pg_trigger "
                 "WHERE tgrelid = 'content'::regclass AND NOT tgisinternal");
  }
};

TEST_F(PostgresDatabase, ThePostgreSQLMarkersSelectItAnywhereInTheLocation) {
  testing::CleanPostgresEnv clean;
  const std::string url = store_->location();
  const UrlParts parts = partsOf(url);
  const std::string keyValue = "host=" + parts.host + " port=" + parts.port +
                               " user=" + parts.user + " password=" + parts.password +
                               " dbname=" + parts.database;
  const std::vector<std::string> locations = {
      url,
      "postgresql://" + url.substr(url.find("://") + 3),
      keyValue + " application_name=postgres://marker",
      keyValue + " application_name=postgresql://marker",
  };
  for (const std::string& location : locations) {
    Result<std::unique_ptr<Database>> database = NewDatabase(location);
    ASSERT_TRUE(database.ok()) << location << ": " << database.error().message();
    EXPECT_EQ((*database)->GetDBType(), "postgresql");
    EXPECT_NE((*database)->GetPostgreSQLQueries(), nullptr);
    EXPECT_NE((*database)->postgresql(), nullptr);
    EXPECT_EQ((*database)->GetSQLiteQueries(), nullptr);
    EXPECT_EQ((*database)->sqlite(), nullptr);
    EXPECT_TRUE((*database)->Close().ok());
  }
  // Text before the marker makes the location key=value settings, which this one is not.
  EXPECT_EQ(errorText(NewDatabase(" " + url)),
            "failed to open database: cannot parse \" " + url +
                "\": missing \"=\" after \"...\" in connection info string");
}

TEST_F(PostgresDatabase, NamesTheStepThatFailed) {
  testing::CleanPostgresEnv clean;
  const UrlParts parts = partsOf(store_->location());
  const std::string closedPort = std::to_string(corvane::testing::freePort());
  struct Case {
    std::string location;
    std::string start;  // of the error
  };
  const std::vector<Case> cases = {
      {"postgres://u:s3cret@h:5432/db?sslmode",
       "failed to open database: cannot parse \"postgres://u:s3cret@h"},
      {"postgres://u:s3cret@h/db?client_encoding=LATIN1",
       "failed to open database: client_encoding must be UTF8, not \"LATIN1\""},
      {"postgres://u:s3cret@127.0.0.1:" + closedPort + "/db",
       "failed to ping database: connection to server at \"127.0.0.1\", port " + closedPort +
           " failed: Connection refused"},
      {"postgres://" + parts.user + ":wrong@" + parts.host + ":" + parts.port + "/" +
           parts.database,
       "failed to ping database: connection to server at \"127.0.0.1\", port " + parts.port +
           " failed: FATAL:  password authentication failed for user \"" + parts.user + "\""},
      {store_->location() + "?sslmode=allow",
       "failed to ping database: invalid sslmode \"allow\": want \"disable\", \"require\", "
       "\"verify-ca\" "
       "or \"verify-full\""},
  };
  for (const Case& c : cases) {
    const std::string message = errorText(NewDatabase(c.location));
    EXPECT_EQ(message.substr(0, c.start.size()), c.start) << message;
  }
}

TEST_F(PostgresDatabase, SchemaFailuresNameTheirStep) {
  struct Case {
    std::string setup;  // run on a fresh database first
    std::string message;
  };
  const std::string prefix = "failed to initialize PostgreSQL schema: ";
  const std::vector<Case> cases = {
      {"CREATE DOMAIN content AS integer",
       prefix + "failed to create content table: pq: type \"content\" already exists"},
      {"CREATE DOMAIN content_versions AS integer",
       prefix +
           "failed to create content_versions table: pq: type \"content_versions\" already exists"},
      {"CREATE VIEW content AS SELECT ''::text AS site_id",
       prefix +
           "failed to create content site index: pq: cannot create index on relation \"content\""},
      {"CREATE TABLE content (site_id text)",
       prefix +
           "failed to create content updated_at index: pq: column \"updated_at\" does not exist"},
      {"CREATE TABLE content_versions (content_id text)",
       prefix + "failed to create versions lookup index: pq: column \"site_id\" does not exist"},
      {"CREATE TABLE content_versions (content_id text, site_id text, created_at bigint)",
       prefix + "failed to create versions history index: pq: column \"version_id\" does not exist"},
      {"CREATE FUNCTION update_content_timestamp() RETURNS integer AS 'SELECT 1' LANGUAGE sql",
       prefix +
           "failed to create update function: pq: cannot change return type of existing function"},
      {"CREATE MATERIALIZED VIEW content AS SELECT ''::text AS site_id, 0::bigint AS updated_at",
       prefix + "failed to create update trigger: pq: relation \"content\" cannot have triggers"},
      {"CREATE DOMAIN access_tokens AS integer",
       prefix + "failed to create access_tokens table: pq: type \"access_tokens\" already exists"},
  };
  for (const Case& c : cases) {
    corvane::testing::TestStore fresh(corvane::testing::Backend::kPostgreSQL);
    {
      Result<std::unique_ptr<postgresql::Pool>> raw = postgresql::Pool::open(fresh.location());
      ASSERT_TRUE(raw.ok()) << raw.error().message();
      ASSERT_TRUE((*raw)->ExecContext(c.setup, {}).ok()) << c.setup;
    }
    EXPECT_EQ(errorText(NewDatabase(fresh.location())), c.message) << c.setup;
  }
}

TEST_F(PostgresDatabase, CreatesTheSchemaKeepsTheTablesAndReplacesFunctionAndTrigger) {
  const std::string first = schemaOf(pool());
  EXPECT_EQ(
      first,
      "column access_tokens.id bigint NO nextval('access_tokens_id_seq'::regclass)\n"
      "column access_tokens.name text NO \n"
      "column access_tokens.sites text NO \n"
      "column access_tokens.read_only integer NO 0\n"
      "column access_tokens.created_at bigint NO EXTRACT(epoch FROM now())\n"
      "column access_tokens.created_by text NO \n"
      "column access_tokens.last_used_at bigint NO 0\n"
      "column access_tokens.revoked_at bigint NO 0\n"
      "column access_tokens.secret_sha256 text NO \n"
      "column content.id text NO \n"
      "column content.site_id text NO \n"
      "column content.value text NO \n"
      "column content.type text NO \n"
      "column content.created_at bigint NO EXTRACT(epoch FROM now())\n"
      "column content.updated_at bigint NO EXTRACT(epoch FROM now())\n"
      "column content.last_edited_by text NO 'system'::text\n"
      "column content_versions.version_id integer NO "
      "nextval('content_versions_version_id_seq'::regclass)\n"
      "column content_versions.content_id text NO \n"
      "column content_versions.site_id text NO \n"
      "column content_versions.value text NO \n"
      "column content_versions.type text NO \n"
      "column content_versions.created_at bigint NO EXTRACT(epoch FROM now())\n"
      "column content_versions.created_by text NO 'system'::text\n"
      "column webhook_outbox.id bigint NO nextval('webhook_outbox_id_seq'::regclass)\n"
      "column webhook_outbox.webhook_id bigint NO \n"
      "column webhook_outbox.kind text NO \n"
      "column webhook_outbox.site_id text NO \n"
      "column webhook_outbox.item_id text NO \n"
      "column webhook_outbox.has_record integer NO \n"
      "column webhook_outbox.value text NO \n"
      "column webhook_outbox.type text NO \n"
      "column webhook_outbox.created_at bigint NO \n"
      "column webhook_outbox.updated_at bigint NO \n"
      "column webhook_outbox.last_edited_by text NO \n"
      "column webhook_outbox.editor text NO \n"
      "column webhook_outbox.committed_at bigint NO \n"
      "column webhook_outbox.queued_at bigint NO \n"
      "column webhook_outbox.next_attempt_at bigint NO \n"
      "column webhook_outbox.claimed_until bigint NO 0\n"
      "column webhook_outbox.attempts bigint NO 0\n"
      "column webhook_outbox.state integer NO 0\n"
      "column webhook_outbox.last_error text NO ''::text\n"
      "column webhooks.id bigint NO nextval('webhooks_id_seq'::regclass)\n"
      "column webhooks.site_id text NO \n"
      "column webhooks.url text NO \n"
      "column webhooks.secret text NO \n"
      "column webhooks.debounce_ms bigint NO 0\n"
      "column webhooks.created_at bigint NO EXTRACT(epoch FROM now())\n"
      "column webhooks.created_by text NO \n"
      "constraint access_tokens_pkey PRIMARY KEY (id)\n"
      "constraint access_tokens_read_only_check CHECK ((read_only = ANY (ARRAY[0, 1])))\n"
      "constraint access_tokens_secret_sha256_key UNIQUE (secret_sha256)\n"
      "constraint content_pkey PRIMARY KEY (id, site_id)\n"
      "constraint content_type_check CHECK ((type = ANY (ARRAY['text'::text, 'markdown'::text, "
      "'link'::text])))\n"
      "constraint content_versions_pkey PRIMARY KEY (version_id)\n"
      "constraint webhook_outbox_has_record_check CHECK ((has_record = ANY (ARRAY[0, 1])))\n"
      "constraint webhook_outbox_pkey PRIMARY KEY (id)\n"
      "constraint webhook_outbox_state_check CHECK ((state = ANY (ARRAY[0, 1])))\n"
      "constraint webhooks_pkey PRIMARY KEY (id)\n"
      "index CREATE UNIQUE INDEX access_tokens_pkey ON public.access_tokens USING btree (id)\n"
      "index CREATE UNIQUE INDEX access_tokens_secret_sha256_key ON public.access_tokens USING "
      "btree (secret_sha256)\n"
      "index CREATE UNIQUE INDEX content_pkey ON public.content USING btree (id, site_id)\n"
      "index CREATE UNIQUE INDEX content_versions_pkey ON public.content_versions USING btree "
      "(version_id)\n"
      "index CREATE INDEX idx_content_site_id ON public.content USING btree (site_id)\n"
      "index CREATE INDEX idx_content_updated_at ON public.content USING btree (updated_at)\n"
      "index CREATE INDEX idx_content_versions_history ON public.content_versions USING btree "
      "(content_id, site_id, created_at, version_id)\n"
      "index CREATE INDEX idx_content_versions_lookup ON public.content_versions USING btree "
      "(content_id, site_id, created_at DESC)\n"
      "index CREATE INDEX idx_webhook_outbox_due ON public.webhook_outbox USING btree (state, next_attempt_at)\n"
      "index CREATE INDEX idx_webhook_outbox_webhook ON public.webhook_outbox USING btree (webhook_id, state, claimed_until)\n"
      "index CREATE INDEX idx_webhooks_site_id ON public.webhooks USING btree (site_id)\n"
      "index CREATE UNIQUE INDEX webhook_outbox_pkey ON public.webhook_outbox USING btree (id)\n"
      "index CREATE UNIQUE INDEX webhooks_pkey ON public.webhooks USING btree (id)\n"
      "function \n"
      "BEGIN\n"
      "    NEW.updated_at = EXTRACT(EPOCH FROM NOW());\n"
      "    RETURN NEW;\n"
      "END;\n"
      "\n"
      "trigger CREATE TRIGGER update_content_updated_at BEFORE UPDATE ON public.content FOR EACH "
      "ROW "
      "EXECUTE FUNCTION update_content_timestamp()\n");
  ASSERT_TRUE(queries().CreateContent({"kept", "s", "v", "text", "alice"}).ok());
  ASSERT_TRUE(queries().CreateContentVersion({"kept", "s", "v", "text", "alice"}).ok());

  // Someone changes the function and the trigger; the next start puts both back, and only them.
  exec(
      "CREATE OR REPLACE FUNCTION update_content_timestamp() RETURNS TRIGGER AS $$ "
      "BEGIN NEW.updated_at = 1; RETURN NEW; END; $$ LANGUAGE plpgsql");
  exec("DROP TRIGGER update_content_updated_at ON content");
  exec(
      "CREATE TRIGGER update_content_updated_at AFTER DELETE ON content FOR EACH ROW "
      "EXECUTE FUNCTION update_content_timestamp()");
  ASSERT_NE(schemaOf(pool()), first);

  Result<std::unique_ptr<Database>> again = NewDatabase(store_->location());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(schemaOf((*again)->postgresql()->pool()), first);
  EXPECT_EQ((*again)->GetPostgreSQLQueries()->GetContent({"kept", "s"})->Value, "v");
  EXPECT_EQ((*again)->GetPostgreSQLQueries()->GetContentVersion(1)->ContentID, "kept");
}

// Regression: the schema's set-up took the items' table (for its indexes) before the versions'
// table, while an update holds its item's row and its new version before it changes the item: a
// server or corvane-admin that started beside such a write could fail with "failed to initialize
// PostgreSQL schema: failed to create versions lookup index: pq: deadlock detected".
TEST_F(PostgresDatabase, TheSchemaSetUpWaitsForAWriteInsteadOfDeadlocking) {
  exec("INSERT INTO content (id, site_id, value, type) VALUES ('a', 'www', 'v', 'text')");
  Result<postgresql::Transaction> write = pool().begin();
  ASSERT_TRUE(write.ok()) << write.error().message();
  // An update's steps up to its change of the item, in the order the content handler takes them.
  ASSERT_EQ(lines(*write, "SELECT id FROM content WHERE id = 'a' AND site_id = 'www' FOR UPDATE"),
            "a\n");
  ASSERT_TRUE(write
                  ->ExecContext("INSERT INTO content_versions (content_id, site_id, value, type) "
                                "VALUES ('a', 'www', 'v', 'text')",
                                {})
                  .ok());
  std::string opened = "not yet";
  std::thread start([&] {
    Result<std::unique_ptr<Database>> database = NewDatabase(store_->location());
    opened = database ? "" : database.error().message();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lines("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
               "AND datname = current_database()") != "1\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Status updated =
      write->ExecContext("UPDATE content SET value = 'w' WHERE id = 'a' AND site_id = 'www'", {});
  EXPECT_TRUE(updated.ok()) << updated.error().message();
  Status committed = write->commit();
  EXPECT_TRUE(committed.ok()) << committed.error().message();
  start.join();
  EXPECT_EQ(opened, "");
}

TEST_F(PostgresDatabase, AfterCloseEveryQueryFailsWithTheClosedError) {
  postgresql::Queries& q = queries();
  ASSERT_TRUE(q.CreateContent({"a", "s", "v", "text", "alice"}).ok());
  ASSERT_TRUE(database_->Close().ok());

  const std::vector<std::string> ids = {"a"};
  const std::vector<std::pair<std::string, Error>> failures = {
      {"CreateContent", q.CreateContent({"b", "s", "v", "text", "alice"}).error()},
      {"GetContent", q.GetContent({"a", "s"}).error()},
      {"GetContentForUpdate", q.GetContentForUpdate({"a", "s"}).error()},
      {"GetAllContent", q.GetAllContent("s").error()},
      {"GetBulkContent", q.GetBulkContent({"s", ids}).error()},
      {"UpdateContent", q.UpdateContent({"v", "text", "bob", "a", "s"}).error()},
      {"DeleteContent", q.DeleteContent({"a", "s"}).error()},
      {"CreateContentVersion", q.CreateContentVersion({"a", "s", "v", "text", "alice"}).error()},
      {"GetContentVersion", q.GetContentVersion(1).error()},
      {"GetContentVersionHistory", q.GetContentVersionHistory({"a", "s", 10}).error()},
      {"InitializeSchema", q.InitializeSchema().error()},
      {"InitializeVersionsTable", q.InitializeVersionsTable().error()},
      {"CreateContentSiteIndex", q.CreateContentSiteIndex().error()},
      {"CreateContentUpdatedAtIndex", q.CreateContentUpdatedAtIndex().error()},
      {"CreateVersionsLookupIndex", q.CreateVersionsLookupIndex().error()},
      {"CreateUpdateFunction", q.CreateUpdateFunction().error()},
  };
  for (const auto& [name, error] : failures) {
    EXPECT_TRUE(error.is(ErrorKind::kClosed)) << name;
    EXPECT_EQ(error.message(), "sql: database is closed") << name;
  }
}

}  // namespace
}  // namespace corvane::db
