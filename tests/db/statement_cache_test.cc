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

}  // namespace
}  // namespace corvane::db::sqlite
