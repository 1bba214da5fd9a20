// Group commit: many writers share commits, each keeps or undoes only its own work, and a commit
// that fails is reported to every writer whose work it carried.
#include "db/sqlite/write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/sqlite/pool.h"
#include "db/sqlite/queries.h"
#include "db/sqlite/wal_checkpointer.h"

namespace corvane::db::sqlite {
namespace {

using testing::errorText;

class WriteQueueTest : public ::testing::Test {
 protected:
  void open(const std::string& options = "") {
    path_ = dir_.file("queue.db");
    auto opened = NewDatabase(path_ + options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
    queue_ = std::make_unique<WriteQueue>(database_->sqlite()->pool());
  }

  bool stored(std::string_view id) {
    return database_->GetSQLiteQueries()->GetContent({id, "s"}).ok();
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<WriteQueue> queue_;
};

TEST_F(WriteQueueTest, ConcurrentWritersAllCommit) {
  open();
  constexpr int kThreads = 16;
  constexpr int kWritesEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        Status status = queue_->run([&](DBTX& tx) {
          return Queries(tx).CreateContent({id, "s", "v", "text", "w"}).ok();
        });
        if (!status) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = database_->GetSQLiteQueries()->GetAllContent("s");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kThreads * kWritesEach));
}

TEST_F(WriteQueueTest, UndoneWorkLeavesNoTraceAndSparesTheOthers) {
  open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      std::string id = "item-" + std::to_string(i);
      Status status = queue_->run([&](DBTX& tx) {
        Queries queries(tx);
        EXPECT_TRUE(queries.CreateContent({id, "s", "v", "text", "w"}).ok());
        EXPECT_TRUE(queries.CreateContentVersion({id, "s", "old", "text", "w"}).ok());
        return i % 2 == 0;  // odd ones undo both of their writes
      });
      EXPECT_TRUE(status.ok()) << errorText(status);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 20; ++i) {
    std::string id = "item-" + std::to_string(i);
    EXPECT_EQ(stored(id), i % 2 == 0) << id;
    auto history = database_->GetSQLiteQueries()->GetContentVersionHistory({id, "s", -1});
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(history->size(), i % 2 == 0 ? 1u : 0u) << id;
  }
}

// The shared commits of the writer must still let the log be copied back into the database and
// started over as writes go on, or the log would grow with every write.
TEST_F(WriteQueueTest, TheLogOfAWalStoreStaysBoundedAsWritesGoOn) {
  open("?_journal_mode=WAL");
  ASSERT_TRUE(queue_->run([](DBTX& tx) {
    return Queries(tx).CreateContent({"big", "s", "v", "text", "w"}).ok();
  }).ok());
  constexpr int kWrites = 4000;  // each commit adds a few pages to the log
  std::uintmax_t largest = 0;
  for (int i = 0; i < kWrites; ++i) {
    const std::string value(3000, static_cast<char>('a' + i % 26));
    Status status = queue_->run([&](DBTX& tx) {
      return Queries(tx).UpdateContent({value, "text", "w", "big", "s"}).ok();
    });
    ASSERT_TRUE(status.ok()) << errorText(status);
    std::error_code ec;
    largest = std::max(largest, std::filesystem::file_size(path_ + "-wal", ec));
  }
  // Unchecked, the log takes every page of every write: about 33 MB here.
  constexpr std::uintmax_t kBound = 4 * 1000 * 4096;  // four checkpoints' worth of pages
  EXPECT_LT(largest, kBound) << "largest log: " << largest << " bytes";
  RecordProperty("largest_wal_bytes", static_cast<int>(largest));
}

// Many writers at once keep the log growing while a checkpoint runs beside them, so it is never
// all copied when a write begins; the commit that takes it past the catch-up mark copies the rest
// itself, and the log starts over.
TEST_F(WriteQueueTest, UnderConcurrentWritesTheLogIsCopiedOnItsOwnThreadAndStaysBounded) {
  open("?_journal_mode=WAL");
  constexpr int kItems = 100;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(queue_
                    ->run([&](DBTX& tx) {
                      return Queries(tx)
                          .CreateContent({"item-" + std::to_string(i), "s", "v", "text", "w"})
                          .ok();
                    })
                    .ok());
  }
  constexpr int kThreads = 16;
  constexpr int kWritesEach = 300;  // each write adds a few pages to the log: ~15,000 in all
  std::atomic<int> failures{0};
  std::atomic<int> writing{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string id = "item-" + std::to_string((t * kWritesEach + i) % kItems);
        const std::string value(3000, static_cast<char>('a' + i % 26));
        Status status = queue_->run([&](DBTX& tx) {
          Queries queries(tx);
          return queries.CreateContentVersion({id, "s", "old", "text", "w"}).ok() &&
                 queries.UpdateContent({value, "text", "w", id, "s"}).ok();
        });
        if (!status) ++failures;
      }
      --writing;
    });
  }
  std::uintmax_t largest = 0;
  for (int sample = 0; writing.load() > 0 && sample < 120'000; ++sample) {
    std::error_code ec;
    largest = std::max(largest, std::filesystem::file_size(path_ + "-wal", ec));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // One batch may take the log past the catch-up mark before it is copied.
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  constexpr std::uintmax_t kBound = (tuning::kCatchUpFrames + tuning::kCheckpointFrames) * kFrameBytes;
  EXPECT_LT(largest, kBound) << "largest log: " << largest << " bytes";
  EXPECT_GT(database_->sqlite()->pool().backgroundCheckpoints(), 0);
  std::size_t versions = 0;
  for (int i = 0; i < kItems; ++i) {
    auto history = database_->GetSQLiteQueries()->GetContentVersionHistory(
        {"item-" + std::to_string(i), "s", -1});
    ASSERT_TRUE(history.ok());
    versions += history->size();
  }
  EXPECT_EQ(versions, static_cast<std::size_t>(kThreads * kWritesEach));
  RecordProperty("largest_wal_bytes", static_cast<int>(largest));
}

TEST_F(WriteQueueTest, AFailedCommitFailsTheWorkItCarried) {
  open("?_busy_timeout=50");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT name FROM sqlite_master", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);  // a reader keeps the commit from happening

  Status status = queue_->run([](DBTX& tx) {
    return Queries(tx).CreateContent({"blocked", "s", "v", "text", "w"}).ok();
  });
  EXPECT_FALSE(status.ok());
  if (!status.ok()) {
    EXPECT_EQ(status.error().message(), "database is locked");
  }

  sqlite3_finalize(select);
  sqlite3_close(reader);
  EXPECT_FALSE(stored("blocked"));
  EXPECT_TRUE(queue_->run([](DBTX& tx) {
    return Queries(tx).CreateContent({"after", "s", "v", "text", "w"}).ok();
  }).ok());
  EXPECT_TRUE(stored("after"));
}

// Outside WAL mode a commit shuts this process's readers out and waits for those inside. A
// thread that has a row set open must still be able to open a second one while the commit waits
// for it, or neither would get on until the busy timeout had passed, and the write would fail.
TEST_F(WriteQueueTest, AThreadWithARowSetOpenReadsAgainWhileACommitWaitsForIt) {
  open("?_journal_mode=DELETE&_busy_timeout=2000");
  ASSERT_TRUE(queue_->run([](DBTX& tx) {
    return Queries(tx).CreateContent({"first", "s", "v", "text", "w"}).ok();
  }).ok());
  Pool& pool = database_->sqlite()->pool();
  Result<Rows> outer = pool.QueryContext("SELECT id FROM content", {});
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->next().ok());  // the engine's read lock is held from here on

  std::thread writer([&] {
    Status status = queue_->run([](DBTX& tx) {
      return Queries(tx).CreateContent({"second", "s", "v", "text", "w"}).ok();
    });
    EXPECT_TRUE(status.ok()) << errorText(status);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the commit now waits for us
  const auto started = std::chrono::steady_clock::now();
  Result<Content> again = database_->GetSQLiteQueries()->GetContent({"first", "s"});
  EXPECT_TRUE(again.ok()) << errorText(again);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  outer->close();
  writer.join();
  EXPECT_TRUE(stored("second"));
}

// The commits the file has seen: its header's change counter, which every commit outside WAL
// mode moves by one.
std::uint32_t commitsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char bytes[28] = {};
  file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) |
         (std::uint32_t{bytes[26]} << 8) | bytes[27];
}

// A commit's changes stay in memory until its COMMIT (so that the lock that shuts readers out is
// taken only there), so a commit takes no more writes once they hold its bound: writes that
// queued together share commits while they are small, and large ones are split among several.
TEST_F(WriteQueueTest, ACommitTakesWritesOnlyUntilItsChangesFillItsBound) {
  open("?_journal_mode=DELETE");
  struct Case {
    std::size_t valueBytes;
    std::uint32_t commits;  // of the six writes queued behind a held one
  };
  const std::size_t large = tuning::kMaxCommitCacheBytes / 3 + (1 << 20);
  for (const Case& c : {Case{100, 1}, Case{large, 2}}) {
    SCOPED_TRACE(c.valueBytes);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      ASSERT_TRUE(queue_->run([&](DBTX&) {
        holding = true;
        released.wait();
        return true;
      }).ok());
    });
    while (!holding) std::this_thread::yield();
    const std::uint32_t before = commitsOf(path_);
    const std::string value(c.valueBytes, 'x');
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
      writers.emplace_back([&, i] {
        const std::string id = std::to_string(c.valueBytes) + "-" + std::to_string(i);
        EXPECT_TRUE(queue_->run([&](DBTX& tx) {
          return Queries(tx).CreateContent({id, "s", value, "text", "w"}).ok();
        }).ok());
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all six are queued
    release.set_value();
    holder.join();
    for (std::thread& writer : writers) writer.join();
    // The held write changed nothing, so its commit left the counter; the six: in one commit
    // while small, three by three when each fills more than a third of the bound.
    EXPECT_EQ(commitsOf(path_) - before, c.commits);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(stored(std::to_string(c.valueBytes) + "-" + std::to_string(i)));
    }
  }
}

// Writes that name their item share a commit without a savepoint each. Work refused before it
// wrote needs none; work refused after it wrote makes the whole batch run again, each write in a
// savepoint, so that every other write is still committed once, in the same one commit, and
// each caller learns what its own work decided.
enum class Does { kWrites, kRefusesFirst, kRefusesAfterWriting, kEndsTheTransaction };

TEST_F(WriteQueueTest, ABatchOfNamedWritesCommitsEachKeptOneOnceWhateverTheOthersRefuse) {
  open("?_journal_mode=DELETE");
  using enum Does;
  struct Case {
    const char* name;
    std::vector<Does> jobs;
    std::vector<int> runs;  // how often each job's work runs
    bool fails = false;     // the batch's commit, and so every write of it
  };
  const Case cases[] = {
      {"all kept", {kWrites, kWrites, kWrites, kWrites}, {1, 1, 1, 1}},
      {"refused before writing", {kWrites, kRefusesFirst, kWrites, kRefusesFirst, kWrites},
       {1, 1, 1, 1, 1}},
      // The first refusal after a write sends the batch through savepoints: the jobs before it
      // and it run again, the ones after it run there only.
      {"refused after writing",
       {kWrites, kRefusesAfterWriting, kWrites, kRefusesFirst, kRefusesAfterWriting, kWrites},
       {2, 2, 1, 1, 1, 1}},
      // A transaction ended under the batch (as the engine ends one on some errors) fails the
      // batch: no later write may run outside it and be stored while its caller is told it failed.
      {"transaction ended", {kWrites, kEndsTheTransaction, kWrites}, {2, 2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    const std::string heldId = std::string(c.name) + " held";
    std::thread holder([&] {
      ASSERT_TRUE(queue_->run(
                      [&](DBTX&) {
                        holding = true;
                        released.wait();
                        return true;
                      },
                      {.SiteID = "s", .ID = heldId})
                      .ok());
    });
    while (!holding) std::this_thread::yield();
    const std::uint32_t before = commitsOf(path_);

    const std::size_t n = c.jobs.size();
    std::vector<std::string> ids(n);
    std::vector<std::atomic<int>> runs(n);
    std::vector<bool> decided(n);  // what each job's last run returned
    std::vector<Status> statuses(n, Status::success());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = std::string(c.name) + " " + std::to_string(i);
      writers.emplace_back([&, i] {
        statuses[i] = queue_->run(
            [&, i](DBTX& tx) -> bool {
              ++runs[i];
              Queries queries(tx);
              if (c.jobs[i] == kEndsTheTransaction) {
                EXPECT_TRUE(tx.ExecContext("ROLLBACK", {}).ok());
                decided[i] = true;
                return true;
              }
              if (c.jobs[i] != kRefusesFirst) {
                EXPECT_TRUE(queries.CreateContent({ids[i], "s", "v", "text", "w"}).ok());
                EXPECT_TRUE(queries.CreateContentVersion({ids[i], "s", "old", "text", "w"}).ok());
              }
              decided[i] = c.jobs[i] == kWrites;
              return decided[i];
            },
            {.SiteID = "s", .ID = ids[i]});
      });
      // Queued one after the other behind the held write, so that the batch takes them in order.
      while (queue_->stats().depth < i + 2) std::this_thread::yield();
    }
    release.set_value();
    holder.join();
    for (std::thread& writer : writers) writer.join();

    EXPECT_EQ(commitsOf(path_) - before, c.fails ? 0u : 1u);  // the held write changed nothing
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(ids[i]);
      const bool kept = c.jobs[i] == kWrites && !c.fails;
      EXPECT_EQ(statuses[i].ok(), !c.fails) << errorText(statuses[i]);
      if (c.runs[i] > 0) {
        EXPECT_EQ(decided[i], c.jobs[i] == kWrites || c.jobs[i] == kEndsTheTransaction);
      }
      EXPECT_EQ(runs[i].load(), c.runs[i]);
      EXPECT_EQ(stored(ids[i]), kept);
      auto history = database_->GetSQLiteQueries()->GetContentVersionHistory({ids[i], "s", -1});
      ASSERT_TRUE(history.ok());
      EXPECT_EQ(history->size(), kept ? 1u : 0u);
    }
  }
}

TEST_F(WriteQueueTest, WorksOnAnInMemoryStore) {
  auto opened = NewDatabase(":memory:");
  ASSERT_TRUE(opened.ok());
  WriteQueue queue((*opened)->sqlite()->pool());
  EXPECT_TRUE(queue.run([](DBTX& tx) {
    return Queries(tx).CreateContent({"m", "s", "v", "text", "w"}).ok();
  }).ok());
  EXPECT_TRUE((*opened)->GetSQLiteQueries()->GetContent({"m", "s"}).ok());
}

}  // namespace
}  // namespace corvane::db::sqlite
