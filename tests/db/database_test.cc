// The storage facade: backend choice, the open / ping / schema steps with their error texts, the
// schema itself, closing, and the in-memory store shared by the whole server.
#include "db/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"

namespace corvane::db {
namespace {

using testing::errorText;

// type, name and text of every schema object, one per line, in name order.
std::string schema(sqlite::DBTX& db) {
  // An index that SQLite makes for itself, such as sqlite_autoindex_content_1, has NULL in the sql
  // column, so coalesce turns it into an empty text that scans into a string.
  Result<sqlite::Rows> rows =
      db.QueryContext("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY name", {});
  // A failure comes back as the text itself, so a comparison of two schemas shows the database's
  // message instead of stopping here.
  if (!rows) return "error: " + rows.error().message();
  std::string out;
  for (;;) {
    Result<bool> more = rows->next();
    // The order of the two checks matters: a failed step holds no bool to look at, and false means
    // that the rows have ended.
    if (!more) return "error: " + more.error().message();
    if (!*more) return out;
    std::string type, name, sql;
    if (Status s = rows->scan(type, name, sql); !s) return "error: " + s.error().message();
    out += type + " " + name + " | " + sql + "\n";
  }
}

// Type and name are joined in SQL, so a row scans into a single string, short enough to compare
// with a literal list.
std::string schemaNames(sqlite::DBTX& db) {
  Result<sqlite::Rows> rows =
      db.QueryContext("SELECT type || ' ' || name FROM sqlite_master ORDER BY name", {});
  std::string out;
  for (Result<bool> more = rows->next(); more.ok() && *more; more = rows->next()) {
    std::string line;
    EXPECT_TRUE(rows->scan(line).ok());
    out += line + "\n";
  }
  return out;
}

TEST(NewDatabase, ChoosesTheBackendByTheLocationsText) {
  // The locations that select PostgreSQL are in postgresql_database_test.cc, on a real server.
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("POSTGRES:"));
  const std::vector<std::string> locations = {
      dir.file("plain.db"),
      dir.file("POSTGRES://db"),    // capitals are a plain path
      dir.file("host=x dbname=y"),  // key=value settings are a file name
  };
  for (const std::string& location : locations) {
    Result<std::unique_ptr<Database>> database = NewDatabase(location);
    ASSERT_TRUE(database.ok()) << location << ": " << database.error().message();
    EXPECT_EQ((*database)->GetDBType(), "sqlite3") << location;
    EXPECT_NE((*database)->GetSQLiteQueries(), nullptr);
    EXPECT_NE((*database)->sqlite(), nullptr);
    EXPECT_EQ((*database)->GetPostgreSQLQueries(), nullptr);
    EXPECT_EQ((*database)->postgresql(), nullptr);
    // The file carries the location's text unchanged, which shows that none of it was taken for a
    // scheme or for settings.
    EXPECT_TRUE(std::filesystem::exists(location)) << location;
    EXPECT_TRUE((*database)->Close().ok());
  }
}

TEST(NewDatabase, NamesTheStepThatFailed) {
  testing::TempDir dir;
  const std::string garbage = dir.file("garbage.db");
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before NewDatabase reads it.
  std::ofstream(garbage) << "this is not a database file, but it is long enough to have a header....";

  // The directory "missing" is never made. The error belongs to the ping, not the open step,
  // because the file is first touched there.
  Result<std::unique_ptr<Database>> missingDir = NewDatabase(dir.file("missing/x.db"));
  EXPECT_EQ(errorText(missingDir),
            "failed to ping database: unable to open database file: No such file or directory");
  Result<std::unique_ptr<Database>> badOption = NewDatabase(dir.file("x.db?_cache=1"));
  EXPECT_EQ(errorText(badOption), "failed to open database: unknown option \"_cache\" in location");
  // The unknown option is refused while the location is read, before SQLite could have created the
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.db")));
  Result<std::unique_ptr<Database>> notADatabase = NewDatabase(garbage);
  // The per-connection settings read the file's header, so a foreign file fails at the ping.
  EXPECT_EQ(errorText(notADatabase), "failed to ping database: file is not a database");
}

TEST(NewDatabase, SchemaFailuresNameTheirStep) {
  struct Case {
    const char* setup;    // run on the file first
    const char* options;  // after the file name
    std::string message;
  };
  // With this table in place the content step has nothing to write, so a read-only open gets past
  // it and fails one step later, at content_versions.
  const char* const tables =
      "CREATE TABLE content (id TEXT, site_id TEXT, value TEXT, type TEXT, created_at INTEGER, "
      "updated_at INTEGER, last_edited_by TEXT);";
  // Each case stops at a chosen step. A view named content satisfies the table step but cannot
  // carry an index; a table that has taken an index's name collides with it, as SQLite keeps both
  // in one namespace.
  const std::vector<Case> cases = {
      {"CREATE TABLE other (n INTEGER);", "?mode=ro",
       "failed to initialize SQLite schema: failed to create content table: attempt to write a readonly "
       "database"},
      {tables, "?mode=ro",
       "failed to initialize SQLite schema: failed to create content_versions table: attempt to write a "
       "readonly "
       "database"},
      {"CREATE VIEW content AS SELECT 1 AS site_id;", "",
       "failed to initialize SQLite schema: failed to create index: views may not be indexed"},
      {"CREATE TABLE idx_content_updated_at (n INTEGER);", "",
       "failed to initialize SQLite schema: failed to create index: there is already a table named "
       "idx_content_updated_at"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a file of its own, schema0.db to schema3.db, so that no tables left by one
    // case carry another past its failing step.
    const std::string path = dir.file("schema" + std::to_string(n++) + ".db");
    // The setup also creates the file, which an open with mode=ro would not do.
    testing::rawExec(path, c.setup);
    EXPECT_EQ(errorText(NewDatabase("file:" + path + c.options)), c.message) << c.setup;
  }

  // A store with everything but the trigger, opened read-only, fails at the last step.
  const std::string path = dir.file("notrigger.db");
  {
    Result<std::unique_ptr<Database>> full = NewDatabase(path);
    ASSERT_TRUE(full.ok()) << full.error().message();
  }
  // Tables and indexes stay, so the steps before the trigger find their objects and write nothing;
  // creating the trigger is the first write that the read-only file refuses.
  testing::rawExec(path, "DROP TRIGGER update_content_updated_at;");
  EXPECT_EQ(
      errorText(NewDatabase("file:" + path + "?mode=ro")),
      "failed to initialize SQLite schema: failed to create update trigger: attempt to write a readonly "
      "database");
}

TEST(NewDatabase, CreatesTheSchemaOnceAndLeavesItAfterwards) {
  testing::TempDir dir;
  const std::string path = dir.file("schema.db");
  std::string first;
  {
    // The block ends the first database before the file is opened again below.
    Result<std::unique_ptr<Database>> database = NewDatabase(path);
    ASSERT_TRUE(database.ok()) << database.error().message();
    // The order is by name, not by type, and compares bytes: '_' (0x5F) comes before 's' (0x73),
    // so webhook_outbox precedes webhooks. A new schema object has to be entered at its place in
    // that order.
    EXPECT_EQ(schemaNames((*database)->sqlite()->pool()),
              "table access_tokens\n"
              "table content\n"
              "table content_versions\n"
              "index idx_content_site_id\n"
              "index idx_content_updated_at\n"
              "index idx_content_versions_history\n"
              "index idx_content_versions_lookup\n"
              "index idx_webhook_outbox_due\n"
              "index idx_webhook_outbox_webhook\n"
              "index idx_webhooks_site_id\n"
              "index sqlite_autoindex_access_tokens_1\n"
              "index sqlite_autoindex_content_1\n"
              "table sqlite_sequence\n"
              "trigger update_content_updated_at\n"
              "table webhook_outbox\n"
              "table webhooks\n");
    first = schema((*database)->sqlite()->pool());
    // This row shows that the second open keeps the data, which equal schema texts alone would not
    // prove.
    ASSERT_TRUE((*database)->GetSQLiteQueries()->CreateContent({"a", "s", "kept", "text", "alice"}).ok());
  }
  Result<std::unique_ptr<Database>> again = NewDatabase(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(schema((*again)->sqlite()->pool()), first);
  EXPECT_EQ((*again)->GetSQLiteQueries()->GetContent({"a", "s"})->Value, "kept");
}

TEST(Database, AfterCloseEveryQueryFailsWithTheClosedError) {
  testing::TempDir dir;
  Result<std::unique_ptr<Database>> database = NewDatabase(dir.file("closed.db"));
  ASSERT_TRUE(database.ok()) << database.error().message();
  // The reference is used after Close(), which is possible because Close() leaves the Database
  // object alive until the end of the test.
  sqlite::Queries& q = *(*database)->GetSQLiteQueries();
  ASSERT_TRUE(q.CreateContent({"a", "s", "v", "text", "alice"}).ok());
  ASSERT_TRUE((*database)->Close().ok());

  const std::vector<std::string> ids = {"a"};
  // Reads, writes and schema steps are all tried. Item "a" was stored before closing, so its reads
  // cannot fail merely for want of a row.
  const std::vector<std::pair<std::string, Error>> failures = {
      {"CreateContent", q.CreateContent({"b", "s", "v", "text", "alice"}).error()},
      {"GetContent", q.GetContent({"a", "s"}).error()},
      {"GetAllContent", q.GetAllContent("s").error()},
      {"GetBulkContent", q.GetBulkContent({"s", ids}).error()},
      {"UpdateContent", q.UpdateContent({"v", "text", "bob", "a", "s"}).error()},
      {"DeleteContent", q.DeleteContent({"a", "s"}).error()},
      {"CreateContentVersion", q.CreateContentVersion({"a", "s", "v", "text", "alice"}).error()},
      {"GetContentVersion", q.GetContentVersion(1).error()},
      {"GetContentVersionHistory", q.GetContentVersionHistory({"a", "s", 10}).error()},
      {"InitializeSchema", q.InitializeSchema().error()},
      {"InitializeVersionsTable", q.InitializeVersionsTable().error()},
  };
  for (const auto& [name, error] : failures) {
    EXPECT_TRUE(error.is(ErrorKind::kClosed)) << name;
    EXPECT_EQ(error.message(), "sql: database is closed") << name;
  }
}

TEST(Database, AnInMemoryStoreIsSharedByTheWholeServer) {
  // SQLite gives each plain connection to ":memory:" a database of its own, so threads see each
  // other's rows only if they share one connection. Each round opens a new store, and the same ids
  // can be created again.
  for (const std::string location : {":memory:", "", "file::memory:"}) {
    Result<std::unique_ptr<Database>> opened = NewDatabase(location);
    ASSERT_TRUE(opened.ok()) << '"' << location << "\": " << opened.error().message();
    Database& database = **opened;
    sqlite::Queries& q = *database.GetSQLiteQueries();

    constexpr int kThreads = 6;
    {
      // A jthread joins when destroyed, so the closing brace of this block waits for all six
      // writers before the items are counted.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&q, t] {
          const std::string id = "item" + std::to_string(t);
          EXPECT_TRUE(q.CreateContent({id, "s", "v", "text", "alice"}).ok());
          EXPECT_TRUE(q.GetContent({id, "s"}).ok());
        });
      }
    }
    EXPECT_EQ(q.GetAllContent("s")->size(), static_cast<std::size_t>(kThreads)) << '"' << location << '"';

    // A transaction holds the only connection; other threads wait for it and then see its work.
    {
      Result<sqlite::Transaction> tx = database.sqlite()->pool().begin();
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      sqlite::Queries inTx(*tx);
      ASSERT_TRUE(inTx.CreateContent({"late", "s", "v", "text", "alice"}).ok());
      // Whether this thread asks before or after the commit, it must find "late". It is declared
      // after tx and so joined before tx is destroyed: commit() itself has to give the connection
      // back, or the join would never return.
      std::jthread reader([&q] { EXPECT_TRUE(q.GetContent({"late", "s"}).ok()); });
      ASSERT_TRUE(tx->commit().ok());
    }
    {
      Result<sqlite::Transaction> tx = database.sqlite()->pool().begin();
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      // The delete succeeds inside the transaction, but tx goes out of scope without a commit.
      ASSERT_TRUE(sqlite::Queries(*tx).DeleteContent({"late", "s"}).ok());
    }  // rolled back
    // Finding the item shows that the delete was undone and that the abandoned transaction
    // returned the connection.
    EXPECT_TRUE(q.GetContent({"late", "s"}).ok());
    // After all these threads and transactions one connection is open; a second could have meant a
    // second, separate store.
    EXPECT_EQ(database.sqlite()->pool().stats().open, 1u) << '"' << location << '"';
  }
}

}  // namespace
}  // namespace corvane::db
