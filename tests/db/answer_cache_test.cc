// Kept answers on a real file: they hold until the file changes; a commit of another connection
// forgets them all, the writer's own commit only those of the items it changed; no answer read
// from a state that a commit replaced is kept; and whatever the writer cannot account for forgets
// everything.
#include "db/sqlite/answer_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/pool.h"
#include "db/sqlite/queries.h"

namespace corvane::db::sqlite {
namespace {

using testing::rawExec;

const std::string kItemA = AnswerCache::itemKey({.SiteID = "s", .ID = "a"});
const std::string kItemB = AnswerCache::itemKey({.SiteID = "s", .ID = "b"});
const std::string kSiteS = AnswerCache::siteKey("s");
const std::string kSiteT = AnswerCache::siteKey("t");
const std::vector<std::string> kAllKeys = {kItemA, kItemB, kSiteS, kSiteT};

// Over a file in the journal mode of the parameter: kept answers watch its change counter outside
// WAL mode, its wal-index in WAL mode, and must hold alike.
class AnswerCacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    path_ = dir_.file("answers.db");
    auto opened = NewDatabase(path_ + "?_journal_mode=" + GetParam());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(database_->GetSQLiteQueries()->CreateContent({id, "s", "v", "text", "w"}).ok());
    }
    answers_ = database_->sqlite()->answers();
    ASSERT_NE(answers_, nullptr);
  }

  // Keeps "answer of <key>" under every key, each read afresh.
  void keepAll() {
    for (const std::string& key : kAllKeys) keep(key);
  }
  void keep(const std::string& key) {
    AnswerCache::Found found = answers_->find(key);
    answers_->keep(key, found.ticket, std::make_shared<const SharedBody>(std::string("answer of " + key)));
  }

  // The keys whose answers are found now.
  std::set<std::string> found() {
    std::set<std::string> keys;
    for (const std::string& key : kAllKeys) {
      if (AnswerCache::Answer answer = answers_->find(key).answer) {
        EXPECT_EQ(answer->text(), "answer of " + key);
        keys.insert(key);
      }
    }
    return keys;
  }

  // A write transaction of the writer's on item (s, id) up to its COMMIT, which the test runs.
  struct OpenWrite {
    Transaction transaction;
    AnswerCache::Write write;
    std::int64_t rowsChangedBefore;
  };
  OpenWrite writeItem(std::string_view id, std::string_view value) {
    Result<Transaction> transaction = database_->sqlite()->pool().begin();
    EXPECT_TRUE(transaction.ok()) << testing::errorText(transaction);
    AnswerCache::Write write = answers_->beginWrite();
    const std::int64_t before = transaction->connection().rowsChanged();
    (void)Queries(*transaction).UpdateContent({value, "text", "w", id, "s"});
    write.changes({.SiteID = "s", .ID = id});
    return OpenWrite{std::move(*transaction), std::move(write), before};
  }
  void commit(OpenWrite& open) {
    open.write.commitStarts(open.transaction.connection().rowsChanged() != open.rowsChangedBefore);
    ASSERT_TRUE(open.transaction.commit().ok());
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> database_;
  AnswerCache* answers_ = nullptr;
};

const std::set<std::string> kEverything(kAllKeys.begin(), kAllKeys.end());
const std::set<std::string> kNothing;

// What only a file outside WAL mode meets.
class RollbackJournalAnswerCacheTest : public AnswerCacheTest {};
// What only a file in WAL mode meets.
class WalAnswerCacheTest : public AnswerCacheTest {};

TEST_P(AnswerCacheTest, KeptAnswersHoldUntilAnotherConnectionCommits) {
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kEverything);
  EXPECT_EQ(found(), kEverything);

  rawExec(path_, "UPDATE content SET value = 'elsewhere' WHERE id = 'b'");
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kEverything);
}

TEST_P(AnswerCacheTest, AnAnswerReadBeforeAnotherCommitIsNotKept) {
  AnswerCache::Found before = answers_->find(kItemA);
  rawExec(path_, "UPDATE content SET value = 'elsewhere' WHERE id = 'a'");
  answers_->keep(kItemA, before.ticket, std::make_shared<const SharedBody>(std::string("answer of " + kItemA)));
  EXPECT_EQ(answers_->find(kItemA).answer, nullptr);
}

// A writer that dies after writing the file's first page leaves the counter one ahead until the
// next reader rolls its journal back, inside that reader's own read; the answer it reads then is
// of the state before, and the next commit moves the counter to the same value again.
TEST_P(RollbackJournalAnswerCacheTest, AnAnswerIsNotKeptWhenTheCounterWentBackMeanwhile) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto setCounter = [&](std::uint32_t counter) {
    const unsigned char bytes[] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, 24), static_cast<ssize_t>(sizeof bytes));
  };
  unsigned char bytes[4];
  ASSERT_EQ(::pread(fd, bytes, sizeof bytes, 24), static_cast<ssize_t>(sizeof bytes));
  const std::uint32_t now = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                            std::uint32_t{bytes[2]} << 8 | bytes[3];

  setCounter(now + 1);  // the dead writer's first page
  AnswerCache::Found found = answers_->find(kItemA);
  setCounter(now);  // its journal rolled back
  answers_->keep(kItemA, found.ticket, std::make_shared<const SharedBody>(std::string("answer of " + kItemA)));
  setCounter(now + 1);  // the next commit
  EXPECT_EQ(answers_->find(kItemA).answer, nullptr);
  ::close(fd);
}

TEST_P(AnswerCacheTest, TheWritersCommitForgetsTheAnswersOfItsItemsOnly) {
  keepAll();
  OpenWrite open = writeItem("a", "new");
  EXPECT_EQ(found(), kEverything) << "an open transaction changes nothing that others read";
  commit(open);
  open.write.committed();
  EXPECT_EQ(found(), (std::set<std::string>{kItemB, kSiteT}));

  keep(kItemA);
  keep(kSiteS);
  EXPECT_EQ(found(), kEverything) << "the answers after the commit are kept again";
}

TEST_P(AnswerCacheTest, WhileTheWritersCommitEndsItsItemsAreNeitherFoundNorKept) {
  keepAll();
  OpenWrite open = writeItem("a", "new");
  commit(open);
  // The counter has moved on; the writer has not yet done its bookkeeping.
  EXPECT_EQ(found(), (std::set<std::string>{kItemB, kSiteT}));
  keep(kItemA);
  keep(kSiteS);
  EXPECT_EQ(found(), (std::set<std::string>{kItemB, kSiteT}));

  AnswerCache::Found during = answers_->find(kItemA);
  open.write.committed();
  answers_->keep(kItemA, during.ticket, std::make_shared<const SharedBody>(std::string("answer of " + kItemA)));
  EXPECT_EQ(answers_->find(kItemA).answer, nullptr) << "a ticket from before the bookkeeping";
}

TEST_P(AnswerCacheTest, ACommitOfAnotherConnectionBeforeTheBookkeepingForgetsEverything) {
  struct Case {
    const char* name;
    const char* value;  // the writer's update; of a missing item it changes no row
    const char* id;
  };
  for (const Case& c : {Case{"a change", "new", "a"}, Case{"no change", "new", "missing"}}) {
    SCOPED_TRACE(c.name);
    keepAll();
    OpenWrite open = writeItem(c.id, c.value);
    commit(open);
    rawExec(path_, "UPDATE content SET value = 'elsewhere' WHERE id = 'b'");
    open.write.committed();
    EXPECT_EQ(found(), kNothing);
  }
}

TEST_P(AnswerCacheTest, AWriteThatCannotBeAccountedForForgetsEverything) {
  struct Case {
    const char* name;
    bool beforeCommit;  // abandoned before its COMMIT, else after it
    bool anything;      // a write without the key of what it changes
    bool committed;
  };
  for (const Case& c : {Case{"abandoned before its commit", true, false, false},
                        Case{"abandoned after its commit", false, false, false},
                        Case{"changes anything", false, true, true}}) {
    SCOPED_TRACE(c.name);
    keepAll();
    {
      OpenWrite open = writeItem("a", "new");
      if (c.anything) open.write.changesAnything();
      if (!c.beforeCommit) commit(open);
      if (c.committed) open.write.committed();
    }
    EXPECT_EQ(found(), kNothing);
    keepAll();
    EXPECT_EQ(found(), kEverything) << "answers are kept again after it";
  }
}

TEST_P(RollbackJournalAnswerCacheTest, AFileTurnedToWalModeAndAStoreInMemoryKeepNoAnswer) {
  keepAll();
  rawExec(path_, "PRAGMA journal_mode = WAL");
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kNothing);

  auto memory = NewDatabase(":memory:");
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  EXPECT_EQ((*memory)->sqlite()->answers(), nullptr);
}

// Checkpoints change no content: those that leave the log's header as it is keep every answer,
// and one that truncates the log gives it new salts, which forgets them once.
TEST_P(WalAnswerCacheTest, CheckpointsForgetAtMostOnceAndTheWritersRestartedLogStillCounts) {
  keepAll();
  for (const char* checkpoint : {"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(FULL)",
                                 "PRAGMA wal_checkpoint(RESTART)"}) {
    rawExec(path_, checkpoint);
    EXPECT_EQ(found(), kEverything) << checkpoint;
  }
  // After that the next write starts the log over, inside the writer's own transaction.
  OpenWrite open = writeItem("a", "restarted");
  commit(open);
  open.write.committed();
  EXPECT_EQ(found(), (std::set<std::string>{kItemB, kSiteT}));

  keepAll();
  rawExec(path_, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kEverything);
  // A commit elsewhere into the truncated log is seen as any other.
  rawExec(path_, "UPDATE content SET value = 'elsewhere' WHERE id = 'b'");
  EXPECT_EQ(found(), kNothing);
}

// While the cache's own connection has the file open in WAL mode, nobody can take it out of WAL
// mode, where commits would no longer show in the index.
TEST_P(WalAnswerCacheTest, TheJournalModeCannotChangeUnderIt) {
  keepAll();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE", nullptr, nullptr, &message), SQLITE_BUSY);
  sqlite3_free(message);
  EXPECT_EQ(sqlite3_exec(other, "UPDATE content SET value = 'elsewhere' WHERE id = 'b'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(found(), kNothing) << "a commit after the refused change is seen";
}

// A file renamed over the path is not seen, as outside WAL mode: the process goes on reading the
// file it opened, and the kept answers are of that file.
TEST_P(WalAnswerCacheTest, AFileReplacedUnderneathIsNotSeen) {
  keepAll();
  const std::string other = dir_.file("other.db");
  rawExec(other, "CREATE TABLE t(x)");
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  EXPECT_EQ(found(), kEverything);
  auto read = database_->GetSQLiteQueries()->GetContent({.ID = "a", .SiteID = "s"});
  ASSERT_TRUE(read.ok()) << "the open file is read still";
  EXPECT_EQ(read->Value, "v");
}

// A file cut short underneath no longer says WAL in its header: nothing is found or kept.
TEST_P(WalAnswerCacheTest, AFileCutShortUnderneathKeepsNothing) {
  keepAll();
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kNothing);
}

TEST_P(AnswerCacheTest, TheBudgetBoundsTheBytesKept) {
  Result<Lease> lease = database_->sqlite()->pool().acquire();
  ASSERT_TRUE(lease.ok());
  std::unique_ptr<AnswerCache> small = AnswerCache::open(lease->connection(), 100);
  ASSERT_NE(small, nullptr);
  auto keepText = [&](const std::string& key, std::size_t size) {
    AnswerCache::Found found = small->find(key);
    small->keep(key, found.ticket, std::make_shared<const SharedBody>(std::string(size, 'x')));
    return small->find(key).answer != nullptr;
  };
  EXPECT_TRUE(keepText(kItemA, 40));
  EXPECT_TRUE(keepText(kItemA, 50)) << "a new answer replaces the old one in the count";
  EXPECT_TRUE(keepText(kItemB, 50));
  EXPECT_FALSE(small->find(kItemA).answer) << "room was made for the newer answer";
  EXPECT_FALSE(keepText(kSiteS, 100)) << "larger than the whole budget with its key";
  EXPECT_TRUE(small->find(kItemB).answer);
}

TEST_P(AnswerCacheTest, NothingIsFoundOrKeptOnceClosed) {
  keepAll();
  answers_->close();
  EXPECT_EQ(found(), kNothing);
  keepAll();
  EXPECT_EQ(found(), kNothing);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, AnswerCacheTest, ::testing::Values("DELETE", "WAL"),
                         [](const auto& mode) { return mode.param; });
INSTANTIATE_TEST_SUITE_P(JournalModes, RollbackJournalAnswerCacheTest, ::testing::Values("DELETE"),
                         [](const auto& mode) { return mode.param; });
INSTANTIATE_TEST_SUITE_P(JournalModes, WalAnswerCacheTest, ::testing::Values("WAL"),
                         [](const auto& mode) { return mode.param; });

TEST(AnswerCacheKeys, NoTwoTargetsShareAKey) {
  const std::vector<std::string> keys = {
      AnswerCache::itemKey({.SiteID = "a", .ID = "bc"}),
      AnswerCache::itemKey({.SiteID = "ab", .ID = "c"}),
      AnswerCache::itemKey({.SiteID = "", .ID = "abc"}),
      AnswerCache::itemKey({.SiteID = "abc", .ID = ""}),
      AnswerCache::siteKey("abc"),
      AnswerCache::siteKey("ab"),
      AnswerCache::itemKey({.SiteID = "1:a", .ID = ""}),
      AnswerCache::itemKey({.SiteID = "1", .ID = ":a"}),
  };
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

}  // namespace
}  // namespace corvane::db::sqlite
