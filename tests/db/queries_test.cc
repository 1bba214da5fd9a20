// Every statement of the SQLite query set, run on a real database file made by NewDatabase.
#include "db/sqlite/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"

namespace corvane::db::sqlite {
namespace {

using testing::errorText;

// Runs the query set's statements against a real SQLite file and checks the rows, errors and order
// that come back. Each fixture test starts on a new database, fills it through the query set or
// through raw SQL when it needs fixed times or bad values, then reads back through the query set.
// Two tests stand apart from the fixture: one checks the text expansion behind id lists, the other
// holds a read lock with a second connection so that a commit fails. Times have one-second
// resolution, so tests compare them with a clock reading taken beforehand or with planted values
// such as 100.
class QueriesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may use q_ without checking it.
  void SetUp() override {
    path_ = dir_.file("queries.db");
    Result<std::unique_ptr<Database>> opened = NewDatabase(path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
    q_ = database_->GetSQLiteQueries();
  }

  // Uses EXPECT because ASSERT needs a void function. On failure the caller gets an empty Content
  // and the test runs on, already marked as failed.
  Content create(std::string_view id, std::string_view site, std::string_view value = "v") {
    Result<Content> row = q_->CreateContent({id, site, value, "text", "alice"});
    EXPECT_TRUE(row.ok()) << errorText(row);
    return row.ok() ? *row : Content{};
  }

  // Runs raw SQL on the pool, past the query set, to plant rows with chosen times or values. The
  // ASSERT leaves only this helper: the calling test goes on after a failure.
  void exec(const char* sql) {
    Status done = database_->sqlite()->pool().ExecContext(sql, {});
    ASSERT_TRUE(done.ok()) << done.error().message() << " in: " << sql;
  }

  static std::vector<std::string> ids(const std::vector<Content>& rows) {
    std::vector<std::string> out;
    for (const Content& row : rows) out.push_back(row.ID);
    return out;
  }

  static std::vector<std::int64_t> versionIds(const std::vector<ContentVersion>& rows) {
    std::vector<std::int64_t> out;
    for (const ContentVersion& row : rows) out.push_back(row.VersionID);
    return out;
  }

  // Members are destroyed in reverse order, so database_ is released while dir_ still exists. Keep
  // dir_ declared first.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> database_;
  // Borrowed from database_; it must not be used after database_ is gone.
  Queries* q_ = nullptr;
};

TEST_F(QueriesTest, CreateContentReturnsTheStoredRow) {
  // The two clock readings bracket the insert, so the stored time can be checked without knowing
  // it exactly.
  const std::int64_t before = std::time(nullptr);
  Result<Content> created = q_->CreateContent({"hero", "blog", "Hello", "markdown", "alice"});
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(created.ok()) << created.error().message();

  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  EXPECT_GE(created->CreatedAt, before);
  EXPECT_LE(created->CreatedAt, after);
  // The row's own CreatedAt fills both time fields of the expected value, so this comparison
  // settles the five text fields.
  EXPECT_EQ(*created,
            (Content{"hero", "blog", "Hello", "markdown", created->CreatedAt, created->CreatedAt, "alice"}));

  Result<Content> read = q_->GetContent({"hero", "blog"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, *created);
}

TEST_F(QueriesTest, TextsPassUnchangedIncludingEmptyOnes) {
  // Outer spaces, mixed case, a two-byte UTF-8 character, control characters and both kinds of
  // quote: trimming, case folding or splicing the text into SQL would change it.
  const std::string odd = "  Mixed Case \xc3\xa9\n\t'quote\" ";
  // A default string_view has a null data pointer, which SQLite binds as NULL if it is passed on
  // as it is. This is the harder form of an empty text.
  Result<Content> created = q_->CreateContent({odd, "S", std::string_view(), "link", odd});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->ID, odd);
  EXPECT_EQ(created->Value, "");  // an empty text stays text, not NULL
  EXPECT_EQ(created->LastEditedBy, odd);
  EXPECT_EQ(q_->GetContent({odd, "s"}).error().kind(), ErrorKind::kNoRows);  // keys compare exactly
}

TEST_F(QueriesTest, ABadTypeIsRefusedByTheCheck) {
  const std::string check = "CHECK constraint failed: type IN ('text', 'markdown', 'link')";
  Result<Content> created = q_->CreateContent({"a", "s", "v", "html", "alice"});
  EXPECT_EQ(errorText(created), check);
  EXPECT_TRUE(q_->GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));

  const Content stored = create("b", "s");
  // The update takes the new value, type and editor first and the key last. "TEXT" is refused
  // because the check compares case-sensitively.
  Result<Content> updated = q_->UpdateContent({"new", "TEXT", "bob", "b", "s"});
  EXPECT_EQ(errorText(updated), check);
  EXPECT_EQ(*q_->GetContent({"b", "s"}), stored);
}

TEST_F(QueriesTest, ADuplicateKeyLeavesTheStoredRow) {
  const Content stored = create("a", "s", "first");
  // Value and editor both differ from the first row, so an overwrite would show in the comparison
  // below.
  Result<Content> again = q_->CreateContent({"a", "s", "second", "text", "bob"});
  EXPECT_EQ(errorText(again), "UNIQUE constraint failed: content.id, content.site_id");
  EXPECT_EQ(*q_->GetContent({"a", "s"}), stored);

  // The same id in another site is another item.
  EXPECT_EQ(create("a", "other", "third").Value, "third");
}

TEST_F(QueriesTest, MissingRowsGiveTheNoRowsError) {
  create("a", "s");
  ASSERT_TRUE(q_->CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  // The calls run while this list is built, before the loop checks anything. The one version
  // stored above has id 1, which makes 2 an absent id.
  const std::vector<std::pair<std::string, Error>> cases = {
      {"GetContent of an absent id", q_->GetContent({"b", "s"}).error()},
      {"GetContent of an absent site", q_->GetContent({"a", "t"}).error()},
      {"GetContentVersion 0", q_->GetContentVersion(0).error()},
      {"GetContentVersion of an absent id", q_->GetContentVersion(2).error()},
      {"UpdateContent of an absent key", q_->UpdateContent({"v", "text", "bob", "b", "s"}).error()},
  };
  for (const auto& [name, error] : cases) {
    EXPECT_TRUE(error.is(ErrorKind::kNoRows)) << name;
    EXPECT_EQ(error.message(), "sql: no rows in result set") << name;
  }
}

TEST_F(QueriesTest, DeleteRemovesOnlyTheItemAndNeverFailsForAnAbsentKey) {
  create("a", "s");
  // Shares its id with the first item, so a delete that ignored the site would remove both.
  create("a", "t");
  ASSERT_TRUE(q_->CreateContentVersion({"a", "s", "old", "text", "alice"}).ok());

  EXPECT_TRUE(q_->DeleteContent({"missing", "s"}).ok());
  ASSERT_TRUE(q_->DeleteContent({"a", "s"}).ok());
  EXPECT_TRUE(q_->GetContent({"a", "s"}).error().is(ErrorKind::kNoRows));
  EXPECT_TRUE(q_->GetContent({"a", "t"}).ok());
  EXPECT_TRUE(q_->DeleteContent({"a", "s"}).ok());
  // Versions stay when their item goes.
  EXPECT_EQ(q_->GetContentVersionHistory({"a", "s", -1})->size(), 1u);
}

TEST_F(QueriesTest, GetAllContentListsASiteNewestUpdatedFirst) {
  // The expected order b, c, a (300, 200, 100) matches neither the insertion order nor the id
  // order. Item d has the newest time of all and would come first if the site were not filtered.
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) VALUES "
      "('a', 's', 'v', 'text', 1, 100, 'x'), ('b', 's', 'v', 'text', 1, 300, 'x'), "
      "('c', 's', 'v', 'text', 1, 200, 'x'), ('d', 'other', 'v', 'text', 1, 400, 'x')");
  Result<std::vector<Content>> all = q_->GetAllContent("s");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(all->front(), (Content{"b", "s", "v", "text", 1, 300, "x"}));

  // A list without rows is a success with an empty vector, unlike the single-row reads, which give
  // kNoRows.
  Result<std::vector<Content>> none = q_->GetAllContent("empty");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(QueriesTest, GetBulkContentReturnsTheNamedItemsOfTheSite) {
  for (const char* id : {"a", "b", "c"}) create(id, "s");
  create("d", "other");
  // Each pair is the ids asked for and the ids found, the latter sorted. A repeated id gives its
  // row once, and "d" is left out because it exists only in the other site.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"c", "a", "b"}, {"a", "b", "c"}},
      {{"a", "a", "b", "a"}, {"a", "b"}},
      {{"a", "zz", "d"}, {"a"}},
      {{"zz"}, {}},
  };
  for (const auto& [asked, found] : cases) {
    Result<std::vector<Content>> rows = q_->GetBulkContent({"s", asked});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> got = ids(*rows);
    std::sort(got.begin(), got.end());  // the engine's order, not the order asked
    EXPECT_EQ(got, found) << "asked for " << ::testing::PrintToString(asked);
  }
}

TEST_F(QueriesTest, GetBulkContentWithMoreIdsThanTheEngineTakesFails) {
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &probe), SQLITE_OK);
  // A new value of -1 reads the limit without changing it.
  const int limit = sqlite3_limit(probe, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(probe);

  // With a limit of 999, for example, 998 ids and the site make 999 variables and pass, while 999
  // ids make 1000 and fail. All ids are "a", so the passing call finds one row.
  const std::vector<std::string> most(static_cast<std::size_t>(limit) - 1, "a");  // the site takes one
  create("a", "s");
  EXPECT_EQ(q_->GetBulkContent({"s", most})->size(), 1u);
  const std::vector<std::string> many(static_cast<std::size_t>(limit), "a");
  EXPECT_EQ(errorText(q_->GetBulkContent({"s", many})), "too many SQL variables");
}

TEST(ExpandSlice, ReplacesTheFirstMarkerWithTheParameterList) {
  const std::string_view marker = "/*SLICE:ids*/?";
  // A count of 0 gives IN (NULL), which is valid SQL and matches no row. The marker includes its
  // own question mark, so a count of 1 leaves exactly one parameter. Only the first marker is
  // replaced.
  const std::vector<std::tuple<std::string_view, std::size_t, std::string>> cases = {
      {"id IN (/*SLICE:ids*/?)", 0, "id IN (NULL)"},
      {"id IN (/*SLICE:ids*/?)", 1, "id IN (?)"},
      {"id IN (/*SLICE:ids*/?)", 3, "id IN (?,?,?)"},
      {"a (/*SLICE:ids*/?) b (/*SLICE:ids*/?)", 2, "a (?,?) b (/*SLICE:ids*/?)"},
      {"no marker here", 2, "no marker here"},
  };
  for (const auto& [query, count, expanded] : cases) {
    EXPECT_EQ(expandSlice(query, marker, count), expanded) << query << " with " << count;
  }
}

TEST_F(QueriesTest, UpdateContentReturnsTheRowAsStored) {
  // Created and updated times are planted at 100, so a new update time stands out and a changed
  // creation time would show.
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES ('a', 's', 'old', 'text', 100, 100, 'alice')");
  const std::int64_t before = std::time(nullptr);
  Result<Content> updated = q_->UpdateContent({"new", "markdown", "bob", "a", "s"});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->Value, "new");
  EXPECT_EQ(updated->Type, "markdown");
  EXPECT_EQ(updated->LastEditedBy, "bob");
  EXPECT_EQ(updated->CreatedAt, 100);
  EXPECT_GE(updated->UpdatedAt, before);
  // Compares the whole row, so a returned UpdatedAt that differs from the stored one fails here.
  EXPECT_EQ(*q_->GetContent({"a", "s"}), *updated);
}

TEST_F(QueriesTest, TheTriggerStampsEveryUpdate) {
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES ('a', 's', 'old', 'text', 100, 100, 'alice'), ('b', 's', 'old', 'text', 100, 100, 'alice')");
  const std::int64_t before = std::time(nullptr);
  exec("UPDATE content SET value = 'new' WHERE id = 'a'");  // names no updated_at
  EXPECT_GE(q_->GetContent({"a", "s"})->UpdatedAt, before);
  EXPECT_EQ(q_->GetContent({"b", "s"})->UpdatedAt, 100);  // only the updated row
}

TEST_F(QueriesTest, VersionsAreStoredAndReadBack) {
  const std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(q_->CreateContentVersion({"a", "s", "value", "markdown", "alice"}).ok());
  Result<ContentVersion> version = q_->GetContentVersion(1);
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_GE(version->CreatedAt, before);
  EXPECT_EQ(*version, (ContentVersion{1, "a", "s", "value", "markdown", version->CreatedAt, "alice"}));
}

TEST_F(QueriesTest, HistoryIsNewestFirstWithinTheLimit) {
  // Versions 1, 3 and 5 share time 500, so the higher id must come first among them: 4 (600), 5,
  // 3, 1 (500), 2 (400). Versions 6 and 7 are the newest but belong to another site and another
  // item.
  exec(
      "INSERT INTO content_versions (version_id, content_id, site_id, value, type, created_at, created_by) "
      "VALUES (1, 'a', 's', 'v', 'text', 500, 'x'), (2, 'a', 's', 'v', 'text', 400, 'x'), "
      "(3, 'a', 's', 'v', 'text', 500, 'x'), (4, 'a', 's', 'v', 'text', 600, 'x'), "
      "(5, 'a', 's', 'v', 'text', 500, 'x'), (6, 'a', 'other', 'v', 'text', 700, 'x'), "
      "(7, 'b', 's', 'v', 'text', 700, 'x')");
  // Limit 3 cuts inside the group of equal times, 0 gives an empty list and -1 means no limit.
  const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> cases = {
      {10, {4, 5, 3, 1, 2}}, {3, {4, 5, 3}}, {1, {4}}, {0, {}}, {-1, {4, 5, 3, 1, 2}},
  };
  for (const auto& [limit, expected] : cases) {
    Result<std::vector<ContentVersion>> history = q_->GetContentVersionHistory({"a", "s", limit});
    ASSERT_TRUE(history.ok()) << history.error().message();
    EXPECT_EQ(versionIds(*history), expected) << "limit " << limit;
  }
}

TEST_F(QueriesTest, HistoryOfVersionsSavedInQuickSuccessionIsStrictlyNewestFirst) {
  // These saves usually fall within one second and so share a time; the version id has to decide
  // the order.
  for (const char* value : {"one", "two", "three", "four"}) {
    ASSERT_TRUE(q_->CreateContentVersion({"a", "s", value, "text", "alice"}).ok());
  }
  Result<std::vector<ContentVersion>> history = q_->GetContentVersionHistory({"a", "s", 10});
  ASSERT_TRUE(history.ok()) << history.error().message();
  EXPECT_EQ(versionIds(*history), (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(history->front().Value, "four");
}

TEST_F(QueriesTest, VersionIdsAreNeverReused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q_->CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  // Deletes the highest id on purpose: a plain SQLite rowid key would hand out 3 again, but the
  // next version must be 4.
  exec("DELETE FROM content_versions WHERE version_id = 3");
  ASSERT_TRUE(q_->CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  EXPECT_EQ(versionIds(*q_->GetContentVersionHistory({"a", "s", -1})), (std::vector<std::int64_t>{4, 2, 1}));
}

TEST_F(QueriesTest, AColumnThatDoesNotConvertFailsTheWholeOperation) {
  create("good", "s");
  // SQLite keeps text it cannot convert even in an integer column, so this row can be stored and
  // fails only when it is read. Columns count from 0, which makes created_at column 4.
  exec(
      "INSERT INTO content (id, site_id, value, type, created_at, updated_at, last_edited_by) "
      "VALUES ('bad', 's', 'v', 'text', 'yesterday', 100, 'x')");
  const std::string message = "column 4 (created_at) holds text that is not an integer";
  EXPECT_EQ(errorText(q_->GetContent({"bad", "s"})), message);
  EXPECT_EQ(errorText(q_->GetAllContent("s")), message);  // no partial list
  const std::vector<std::string> both = {"good", "bad"};
  EXPECT_EQ(errorText(q_->GetBulkContent({"s", both})), message);
}

TEST_F(QueriesTest, AQuerySetRunsOnATransactionToo) {
  Result<Transaction> tx = database_->sqlite()->pool().begin();
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  Queries inTx(*tx);
  ASSERT_TRUE(inTx.CreateContent({"a", "s", "v", "text", "alice"}).ok());
  ASSERT_TRUE(inTx.CreateContentVersion({"a", "s", "v", "text", "alice"}).ok());
  // The transaction sees its own row before the commit; q_ reads it through the pool afterwards.
  EXPECT_EQ(inTx.GetAllContent("s")->size(), 1u);
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_TRUE(q_->GetContent({"a", "s"}).ok());
  EXPECT_TRUE(q_->GetContentVersion(1).ok());
}

}  // namespace
}  // namespace corvane::db::sqlite

namespace corvane::db::sqlite {
namespace {

// Regression: a write with RETURNING commits only when the statement runs to its end, so a
// commit that fails (here: a reader keeps the file from being written) must fail the call, not
// answer the row of a write that was rolled back.
TEST(ReturningWrites, AFailedCommitIsReportedNotAnsweredAsSuccess) {
  testing::TempDir dir;
  std::string path = dir.file("locked.db");
  // A short busy timeout keeps the two blocked writes below from waiting long. The suffix is for
  // NewDatabase only; the reader opens the plain path.
  auto opened = NewDatabase(path + "?_busy_timeout=50");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Queries* queries = (*opened)->GetSQLiteQueries();
  ASSERT_TRUE(queries->CreateContent({"a", "s", "v", "text", "alice"}).ok());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM content", -1, &select, nullptr), SQLITE_OK);
  // The statement is stepped once and not finalized, so its read stays open across both writes.
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);  // holds the shared lock while the statement runs

  Result<Content> created = queries->CreateContent({"b", "s", "v", "text", "alice"});
  Result<Content> updated = queries->UpdateContent({"w", "text", "bob", "a", "s"});
  EXPECT_FALSE(created.ok());
  EXPECT_FALSE(updated.ok());
  if (!created.ok()) {
    EXPECT_EQ(created.error().message(), "database is locked");
  }

  // Finalize comes first, because sqlite3_close refuses a connection that still has statements.
  // Closing the reader releases its lock before the checks below.
  sqlite3_finalize(select);
  sqlite3_close(reader);
  // Neither failed write left a trace: "b" is absent and "a" keeps its first value. The reads also
  // show that the query set still works after the failures.
  EXPECT_TRUE(queries->GetContent({"b", "s"}).error().is(ErrorKind::kNoRows));
  EXPECT_EQ(queries->GetContent({"a", "s"})->Value, "v");
}

}  // namespace
}  // namespace corvane::db::sqlite
