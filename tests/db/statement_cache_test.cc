// The per-connection statement cache, seen through the engine: the statements a connection still
// holds are exactly those the cache keeps.
#include "db/sqlite/statement_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_fixture.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/dbtx.h"
#include "db/sqlite/lease.h"
#include "db/sqlite/queries.h"
#include "db/sqlite/schema.h"

namespace corvane::db::sqlite {
namespace {

int preparedStatements(const Connection& conn) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    ++count;
  }
  return count;
}

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenSettings settings;
    settings.fileName = dir_.file("cache.db");
    Result<std::unique_ptr<Connection>> opened = Connection::open(settings);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_ = std::move(*opened);
  }

  testing::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(StatementCacheTest, ReusesOneStatementPerText) {
  const Arg args[] = {std::int64_t{1}};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(conn_->exec("SELECT ?1", args).ok());
  EXPECT_EQ(preparedStatements(*conn_), 1);

  Result<Statement> first = conn_->prepare("SELECT 2");
  ASSERT_TRUE(first.ok());
  sqlite3_stmt* const handle = first->handle();
  conn_->recycle(std::move(*first));
  Result<Statement> again = conn_->prepare("SELECT 2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->handle(), handle);
  conn_->recycle(std::move(*again));
}

TEST_F(StatementCacheTest, KeepsABoundedNumberOfStatements) {
  for (int i = 0; i < 3 * static_cast<int>(tuning::kStatementCacheCapacity); ++i) {
    ASSERT_TRUE(conn_->exec("SELECT " + std::to_string(i)).ok());
  }
  EXPECT_EQ(preparedStatements(*conn_), static_cast<int>(tuning::kStatementCacheCapacity));
}

TEST_F(StatementCacheTest, DoesNotKeepLongTexts) {
  std::string text = "SELECT 1";
  text.append(tuning::kMaxCachedStatementText, ' ');
  ASSERT_TRUE(conn_->exec(text).ok());
  EXPECT_EQ(preparedStatements(*conn_), 0);
}

// Runs statements straight on one connection, so the test can count what that connection holds.
class OnConnection final : public DBTX {
 public:
  explicit OnConnection(Connection& conn) : conn_(conn) {}
  Status ExecContext(std::string_view query, std::span<const Arg> args) override {
    return conn_.exec(query, args);
  }
  Result<Rows> QueryContext(std::string_view query, std::span<const Arg> args) override {
    return Rows::open(Lease::borrow(conn_), query, args);
  }

 private:
  Connection& conn_;
};

TEST_F(StatementCacheTest, BulkReadsOfManyCountsStayBounded) {
  OnConnection db(*conn_);
  Queries q(db);
  ASSERT_TRUE(q.InitializeSchema().ok());
  std::vector<std::string> ids;
  for (int n = 0; n <= 100; ++n) {
    Result<std::vector<Content>> rows = q.GetBulkContent({"site", ids});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ids.push_back("id" + std::to_string(n));
  }
  EXPECT_EQ(preparedStatements(*conn_), static_cast<int>(tuning::kStatementCacheCapacity));
}

TEST_F(StatementCacheTest, ASecondUseOfATextInUseGetsItsOwnStatement) {
  Result<Statement> outer = conn_->prepare("SELECT 3");
  ASSERT_TRUE(outer.ok());
  Result<Statement> inner = conn_->prepare("SELECT 3");
  ASSERT_TRUE(inner.ok());
  EXPECT_NE(outer->handle(), inner->handle());
  EXPECT_EQ(preparedStatements(*conn_), 2);
  conn_->recycle(std::move(*inner));
  conn_->recycle(std::move(*outer));
  EXPECT_EQ(preparedStatements(*conn_), 1);
}

// The writer runs its transactions with triggers off and leaves them off, so that the statements
// kept on its connection, a reader's too, are not prepared again at each of its commits (every
// switch makes them be); a BEGIN does not count as a write. A write outside a transaction turns
// the triggers on again, and the schema's trigger sets its time.
TEST_F(StatementCacheTest, KeptStatementsOutliveTheWritersCommitsAndOtherWritesFireTriggers) {
  for (const SchemaStep& step : kSchema) ASSERT_TRUE(conn_->exec(step.statement).ok());
  ASSERT_TRUE(conn_->exec("INSERT INTO content (id, site_id, value, type, updated_at) "
                          "VALUES ('a', 's', 'v', 'text', 1)")
                  .ok());
  const auto writersCommit = [&] {
    ASSERT_TRUE(conn_->exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(conn_->fireTriggers(false).ok());
    ASSERT_TRUE(conn_->exec("UPDATE content SET value = 'w' WHERE id = 'a'").ok());
    ASSERT_TRUE(conn_->exec("COMMIT").ok());
  };
  // The time of item a, and how often its kept statement was prepared again since last asked.
  const auto read = [&](int& reprepared) -> std::int64_t {
    Result<Statement> select = conn_->prepare("SELECT updated_at FROM content WHERE id = 'a'");
    EXPECT_TRUE(select.ok());
    if (!select) return -1;
    Result<bool> row = select->step();
    EXPECT_TRUE(row.ok() && *row);
    const std::int64_t at = sqlite3_column_int64(select->handle(), 0);
    reprepared = sqlite3_stmt_status(select->handle(), SQLITE_STMTSTATUS_REPREPARE, 1);
    conn_->recycle(std::move(*select));
    return at;
  };
  int reprepared = 0;
  writersCommit();
  (void)read(reprepared);
  for (int commit = 0; commit < 3; ++commit) writersCommit();
  EXPECT_EQ(read(reprepared), 1) << "no trigger fired in the writer's transactions";
  EXPECT_EQ(reprepared, 0);

  ASSERT_TRUE(conn_->exec("UPDATE content SET value = 'x', updated_at = 1 WHERE id = 'a'").ok());
  EXPECT_GT(read(reprepared), 1) << "the trigger set the time";
}

}  // namespace
}  // namespace corvane::db::sqlite
