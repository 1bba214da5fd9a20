// The write path of the handlers on a real SQLite file: a sequence's own failure answer stands
// even when the commit it shared fails, and a failed commit fails a sequence that succeeded.
#include "api/dispatch.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "api/records.h"
#include "support/temp_dir.h"

namespace corvane::api {
namespace {

class WriteDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("dispatch.db");
    auto opened = db::NewDatabase(path_ + "?_busy_timeout=50");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
    // A reader in the middle of a statement keeps every commit from happening.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &reader_), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(reader_, "SELECT name FROM sqlite_master", -1, &select_, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select_), SQLITE_ROW);
  }
  void TearDown() override {
    sqlite3_finalize(select_);
    sqlite3_close(reader_);
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::Database> database_;
  sqlite3* reader_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

TEST_F(WriteDispatch, AFailureAnswerStandsWhenTheSharedCommitFails) {
  auto outcome = inWriteTransaction<ContentItem>(
      *database_, {db::ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"}, "Database error", "Failed to update content",
      [](auto&) -> Outcome<ContentItem> { return Failure{404, "Content not found"}; });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().status, 404);
  EXPECT_EQ(outcome.error().message, "Content not found");
}

TEST_F(WriteDispatch, ASuccessWhoseCommitFailsBecomesTheCommitFailure) {
  auto outcome = inWriteTransaction<ContentItem>(
      *database_, {db::ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"}, "Database error", "Failed to update content",
      [](auto& queries) -> Outcome<ContentItem> {
        auto row = queries.CreateContent({"a", "s", "v", "text", "w"});
        if (!row) return failure(500, "Failed to create content", row.error());
        ContentItem item;
        item.ID = row->ID;
        return item;
      });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().status, 500);
  EXPECT_EQ(outcome.error().message, "Failed to update content: database is locked");
}

}  // namespace
}  // namespace corvane::api
