// Every statement of the PostgreSQL query set, run on a fresh database of the test server made by
// NewDatabase.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "db/postgresql/queries.h"
#include "db/postgresql_fixture.h"

namespace corvane::db::postgresql {
namespace {

using testing::errorText;

class PostgresQueries : public testing::PostgresTest {
 protected:
  Content create(std::string_view id, std::string_view site, std::string_view value = "v") {
    Result<Content> row = queries().CreateContent({id, site, value, "text", "alice"});
    EXPECT_TRUE(row.ok()) << errorText(row);
    return row.ok() ? *row : Content{};
  }

  static std::vector<std::string> ids(const std::vector<Content>& rows) {
    std::vector<std::string> out;
    for (const Content& row : rows) out.push_back(row.ID);
    return out;
  }

  static std::vector<std::int32_t> versionIds(const std::vector<ContentVersion>& rows) {
    std::vector<std::int32_t> out;
    for (const ContentVersion& row : rows) out.push_back(row.VersionID);
    return out;
  }
};

TEST_F(PostgresQueries, CreateContentReturnsTheStoredRowInWholeSeconds) {
  const std::int64_t before = std::time(nullptr);
  Result<Content> created = queries().CreateContent({"hero", "blog", "Hello", "markdown", "alice"});
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(created.ok()) << created.error().message();

  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  EXPECT_GE(created->CreatedAt, before);
  EXPECT_LE(created->CreatedAt, after + 1);  // rounded to the nearest second
  EXPECT_EQ(*created, (Content{"hero", "blog", "Hello", "markdown", created->CreatedAt,
                               created->CreatedAt, "alice"}));
  EXPECT_EQ(*queries().GetContent({"hero", "blog"}), *created);
}

TEST_F(PostgresQueries, TextsPassUnchangedIncludingEmptyOnes) {
  const std::string odd = "  Mixed Case \xc3\xa9\n\t'quote\" \\ $1 ";
  Result<Content> created = queries().CreateContent({odd, "S", std::string_view(), "link", odd});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->ID, odd);
  EXPECT_EQ(created->Value, "");  // an empty text stays text, not NULL
  EXPECT_EQ(created->LastEditedBy, odd);
  EXPECT_EQ(queries().GetContent({odd, "S"})->ID, odd);
  EXPECT_TRUE(
      queries().GetContent({odd, "s"}).error().is(ErrorKind::kNoRows));  // keys compare exactly
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(queries().CreateContent({"big", "S", big, "text", "alice"}).ok());
  EXPECT_EQ(queries().GetContent({"big", "S"})->Value, big);
}

TEST_F(PostgresQueries, TextsThatTheServerCannotStoreAreRefused) {
  const std::string nul("a\0b", 3);
  EXPECT_EQ(errorText(queries().CreateContent({"a", "s", nul, "text", "alice"})),
            "parameter $3 holds a NUL byte, which a PostgreSQL text cannot store");
  EXPECT_EQ(errorText(queries().CreateContent({"a", "s", "a\xff", "text", "alice"})),
            "pq: invalid byte sequence for encoding \"UTF8\": 0xff");
  EXPECT_TRUE(queries().GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));
}

TEST_F(PostgresQueries, ABadTypeIsRefusedByTheCheck) {
  const std::string check =
      "pq: new row for relation \"content\" violates check constraint \"content_type_check\"";
  EXPECT_EQ(errorText(queries().CreateContent({"a", "s", "v", "html", "alice"})), check);
  EXPECT_TRUE(queries().GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));

  const Content stored = create("b", "s");
  EXPECT_EQ(errorText(queries().UpdateContent({"new", "TEXT", "bob", "b", "s"})), check);
  EXPECT_EQ(*queries().GetContent({"b", "s"}), stored);
}

TEST_F(PostgresQueries, ADuplicateKeyLeavesTheStoredRow) {
  const Content stored = create("a", "s", "first");
  EXPECT_EQ(errorText(queries().CreateContent({"a", "s", "second", "text", "bob"})),
            "pq: duplicate key value violates unique constraint \"content_pkey\"");
  EXPECT_EQ(*queries().GetContent({"a", "s"}), stored);
  EXPECT_EQ(create("a", "other", "third").Value, "third");  // the same id in another site
}

TEST_F(PostgresQueries, MissingRowsGiveTheNoRowsError) {
  create("a", "s");
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  const std::vector<std::pair<std::string, Error>> cases = {
      {"GetContent of an absent id", queries().GetContent({"b", "s"}).error()},
      {"GetContent of an absent site", queries().GetContent({"a", "t"}).error()},
      {"GetContentForUpdate of an absent key", queries().GetContentForUpdate({"b", "s"}).error()},
      {"GetContentVersion 0", queries().GetContentVersion(0).error()},
      {"GetContentVersion of an absent id", queries().GetContentVersion(2).error()},
      {"GetContentVersion of the largest id", queries().GetContentVersion(INT32_MAX).error()},
      {"UpdateContent of an absent key",
       queries().UpdateContent({"v", "text", "bob", "b", "s"}).error()},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_TRUE(error.is(ErrorKind::kNoRows)) << name;
    EXPECT_EQ(error.message(), "sql: no rows in result set") << name;
  }
}

TEST_F(PostgresQueries, DeleteRemovesOnlyTheItemAndNeverFailsForAnAbsentKey) {
  create("a", "s");
  create("a", "t");
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "old", "text", "alice"}).ok());

  EXPECT_TRUE(queries().DeleteContent({"missing", "s"}).ok());
  ASSERT_TRUE(queries().DeleteContent({"a", "s"}).ok());
  EXPECT_TRUE(queries().GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));
  EXPECT_TRUE(queries().GetContent({"a", "t"}).ok());
  EXPECT_TRUE(queries().DeleteContent({"a", "s"}).ok());
  EXPECT_EQ(queries().GetContentVersionHistory({"a", "s", 10})->size(), 1u);  // versions stay
}

TEST_F(PostgresQueries, GetAllContentListsASiteNewestUpdatedFirst) {
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES "
      "('a', 's', 'v', 'text', 1, 100, 'x'), ('b', 's', 'v', 'text', 1, 300, 'x'), "
      "('c', 's', 'v', 'text', 1, 200, 'x'), ('d', 'other', 'v', 'text', 1, 400, 'x')");
  Result<std::vector<Content>> all = queries().GetAllContent("s");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(all->front(), (Content{"b", "s", "v", "text", 1, 300, "x"}));

  Result<std::vector<Content>> none = queries().GetAllContent("empty");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(PostgresQueries, GetBulkContentReturnsTheNamedItemsOfTheSite) {
  for (const char* id : {"a", "b", "c"}) create(id, "s");
  create("d", "other");
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"c", "a", "b"}, {"a", "b", "c"}},
      {{"a", "a", "b", "a"}, {"a", "b"}},
      {{"a", "zz", "d"}, {"a"}},
      {{"zz"}, {}},
  };
  for (const auto& [asked, found] : cases) {
    Result<std::vector<Content>> rows = queries().GetBulkContent({"s", asked});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> got = ids(*rows);
    std::sort(got.begin(), got.end());  // the server's order, not the order asked
    EXPECT_EQ(got, found) << "asked for " << ::testing::PrintToString(asked);
  }
}

TEST_F(PostgresQueries, GetBulkContentWithMoreIdsThanOneStatementTakesFails) {
  create("a", "s");
  const std::vector<std::string> most(65534, "a");  // the site id takes the 65535th parameter
  Result<std::vector<Content>> rows = queries().GetBulkContent({"s", most});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
  const std::vector<std::string> many(65535, "a");
  EXPECT_EQ(errorText(queries().GetBulkContent({"s", many})),
            "number of parameters must be between 0 and 65535");
}

TEST_F(PostgresQueries, UpdateContentReturnsTheNewUpdatedAtAsStored) {
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES ('a', 's', 'old', 'text', 100, 100, 'alice')");
  const std::int64_t before = std::time(nullptr);
  Result<Content> updated = queries().UpdateContent({"new", "markdown", "bob", "a", "s"});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(*updated, (Content{"a", "s", "new", "markdown", 100, updated->UpdatedAt, "bob"}));
  EXPECT_GE(updated->UpdatedAt, before);
  EXPECT_EQ(*queries().GetContent({"a", "s"}), *updated);
}

TEST_F(PostgresQueries, TheTriggerStampsEveryUpdate) {
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES "
      "('a', 's', 'old', 'text', 100, 100, 'alice'), ('b', 's', 'old', 'text', 100, 100, 'alice')");
  const std::int64_t before = std::time(nullptr);
  exec("UPDATE content SET value = 'new', updated_at = 5 WHERE id = 'a'");  // the trigger wins
  EXPECT_GE(queries().GetContent({"a", "s"})->UpdatedAt, before);
  EXPECT_EQ(queries().GetContent({"b", "s"})->UpdatedAt, 100);  // only the updated row
}

TEST_F(PostgresQueries, VersionsAreStoredAndReadBack) {
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "value", "markdown", "alice"}).ok());
  Result<ContentVersion> version = queries().GetContentVersion(1);
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_GE(version->CreatedAt, before);
  EXPECT_EQ(*version,
            (ContentVersion{1, "a", "s", "value", "markdown", version->CreatedAt, "alice"}));
}

TEST_F(PostgresQueries, VersionIdsAre32BitAndNeverReused) {
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  {
    Result<Transaction> tx = pool().begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(Queries(*tx).CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  }  // rolled back: number 2 is gone
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  EXPECT_EQ(versionIds(*queries().GetContentVersionHistory({"a", "s", 10})),
            (std::vector<std::int32_t>{3, 1}));

  exec("SELECT setval('content_versions_version_id_seq', 2147483646)");
  ASSERT_TRUE(queries().CreateContentVersion({"a", "s", "last", "text", "alice"}).ok());
  EXPECT_EQ(queries().GetContentVersion(INT32_MAX)->Value, "last");
  EXPECT_EQ(errorText(queries().CreateContentVersion({"a", "s", "v", "text", "alice"})),
            "pq: nextval: reached maximum value of sequence \"content_versions_version_id_seq\" "
            "(2147483647)");
}

TEST_F(PostgresQueries, HistoryIsNewestFirstWithinTheLimit) {
  exec(
      "INSERT INTO content_versions (version_id, content_id, site_id, value, type, created_at, "
      "created_by) VALUES (1, 'a', 's', 'v', 'text', 500, 'x'), (2, 'a', 's', 'v', 'text', 400, "
      "'x'), "
      "(3, 'a', 's', 'v', 'text', 500, 'x'), (4, 'a', 's', 'v', 'text', 600, 'x'), "
      "(5, 'a', 's', 'v', 'text', 500, 'x'), (6, 'a', 'other', 'v', 'text', 700, 'x'), "
      "(7, 'b', 's', 'v', 'text', 700, 'x')");
  const std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> cases = {
      {INT32_MAX, {4, 5, 3, 1, 2}}, {10, {4, 5, 3, 1, 2}}, {3, {4, 5, 3}}, {1, {4}}, {0, {}},
  };
  for (const auto& [limit, expected] : cases) {
    Result<std::vector<ContentVersion>> history =
        queries().GetContentVersionHistory({"a", "s", limit});
    ASSERT_TRUE(history.ok()) << history.error().message();
    EXPECT_EQ(versionIds(*history), expected) << "limit " << limit;
  }
  for (const std::int32_t limit : {-1, INT32_MIN}) {
    EXPECT_EQ(errorText(queries().GetContentVersionHistory({"a", "s", limit})),
              "pq: LIMIT must not be negative")
        << limit;
  }
}

TEST_F(PostgresQueries, HistoryOfVersionsSavedInQuickSuccessionIsStrictlyNewestFirst) {
  for (const char* value : {"one", "two", "three", "four"}) {
    ASSERT_TRUE(queries().CreateContentVersion({"a", "s", value, "text", "alice"}).ok());
  }
  Result<std::vector<ContentVersion>> history = queries().GetContentVersionHistory({"a", "s", 10});
  ASSERT_TRUE(history.ok()) << history.error().message();
  EXPECT_EQ(versionIds(*history), (std::vector<std::int32_t>{4, 3, 2, 1}));
  EXPECT_EQ(history->front().Value, "four");
}

TEST_F(PostgresQueries, AColumnThatDoesNotConvertFailsTheWholeOperation) {
  create("good", "s");
  exec("ALTER TABLE content ALTER COLUMN created_at TYPE TEXT");
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES ('bad', 's', 'v', 'text', 'yesterday', 100, 'x')");
  const std::string message = "column 4 (created_at) holds no 64-bit integer";
  EXPECT_EQ(errorText(queries().GetContent({"bad", "s"})), message);
  EXPECT_EQ(errorText(queries().GetAllContent("s")), message);  // no partial list
  const std::vector<std::string> both = {"good", "bad"};
  EXPECT_EQ(errorText(queries().GetBulkContent({"s", both})), message);
}

TEST_F(PostgresQueries, GetContentForUpdateLocksTheRowUntilTheTransactionEnds) {
  create("a", "s");
  create("b", "s");
  const std::string_view tryLock = "SELECT id FROM content WHERE id = $1 FOR UPDATE NOWAIT";
  const Arg a[] = {std::string_view("a")};
  const Arg b[] = {std::string_view("b")};
  {
    Result<Transaction> tx = pool().begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_EQ(Queries(*tx).GetContentForUpdate({"a", "s"})->Row.ID, "a");
    EXPECT_EQ(errorText(pool().ExecContext(tryLock, a)),
              "pq: could not obtain lock on row in relation \"content\"");
    EXPECT_TRUE(pool().ExecContext(tryLock, b).ok());  // only the row read
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_TRUE(pool().ExecContext(tryLock, a).ok());
}

TEST_F(PostgresQueries, AQuerySetRunsOnATransactionToo) {
  Result<Transaction> tx = pool().begin();
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  Queries inTx(*tx);
  ASSERT_TRUE(inTx.CreateContent({"a", "s", "v", "text", "alice"}).ok());
  ASSERT_TRUE(inTx.CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  EXPECT_EQ(inTx.GetAllContent("s")->size(), 1u);
  EXPECT_TRUE(queries().GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));  // not yet visible
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_TRUE(queries().GetContent({"a", "s"}).ok());
  EXPECT_TRUE(queries().GetContentVersion(1).ok());
}

}  // namespace
}  // namespace corvane::db::postgresql
