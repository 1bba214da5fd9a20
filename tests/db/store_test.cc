// The two stores' write path, on both backends: the commit hook hears each committed change with
// the row as stored, and nothing of work that undid itself, failed or whose commit failed; a
// write sequence can change only the item it names.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "support/backends.h"

namespace corvane::db {
namespace {

using corvane::testing::Backend;

// What the hook heard, from whichever thread committed.
class Heard {
 public:
  CommitHook hook() {
    return [this](const Change& change) {
      std::lock_guard lock(mu_);
      changes_.push_back(change);
    };
  }
  std::vector<Change> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  std::mutex mu_;
  std::vector<Change> changes_;
};

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_.emplace(GetParam());
    auto opened = NewDatabase(store_->location());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    database_ = std::move(*opened);
    database_->visit([&](auto& store) { store.setCommitHook(heard_.hook()); });
  }

  // Runs work(queries) -> bool as a write of intent.
  template <class Work>
  Status write(const WriteIntent& intent, Work&& work) {
    std::optional<Status> status;
    database_->visit([&](auto& store) { status.emplace(store.write(intent, work)); });
    return *status;
  }

  std::optional<Content> stored(std::string_view id) {
    std::optional<Content> row;
    database_->visit([&](auto& store) {
      if (auto found = store.queries().GetContent({id, "s"})) row = *found;
    });
    return row;
  }

  std::size_t versionsOf(std::string_view id) {
    std::size_t count = 0;
    database_->visit([&](auto& store) {
      if (auto history = store.queries().GetContentVersionHistory({id, "s", 100})) count = history->size();
    });
    return count;
  }

  std::optional<corvane::testing::TestStore> store_;
  std::unique_ptr<Database> database_;
  Heard heard_;
};

TEST_P(StoreTest, TheHookHearsEachCommittedChangeWithTheRowAsStored) {
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "alice"}, [](auto& q) {
                return q.CreateContent({"a", "s", "first", "text", "alice"}).ok();
              }).ok());
  const std::optional<Content> created = stored("a");
  ASSERT_TRUE(write({ChangeKind::kRolledBack, {.SiteID = "s", .ID = "a"}, "bob"}, [](auto& q) {
                auto current = q.GetContentForUpdate({"a", "s"});
                return current && q.CreateContentVersion({"a", "s", current->Value, current->Type, "alice"}) &&
                       q.UpdateContent({"second", "markdown", "bob", "a", "s"}).ok();
              }).ok());
  const std::optional<Content> updated = stored("a");
  ASSERT_TRUE(write({ChangeKind::kDeleted, {.SiteID = "s", .ID = "a"}, "carol"}, [](auto& q) {
                return q.DeleteContent({"a", "s"}).ok();
              }).ok());
  ASSERT_TRUE(created && updated);

  const std::vector<Change> changes = heard_.changes();
  ASSERT_EQ(changes.size(), 3u);
  const struct {
    ChangeKind kind;
    std::optional<Content> record;
    std::string editor;
  } expected[] = {
      {ChangeKind::kCreated, created, "alice"},
      {ChangeKind::kRolledBack, updated, "bob"},
      {ChangeKind::kDeleted, std::nullopt, "carol"},
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].kind, expected[i].kind) << i;
    EXPECT_EQ(changes[i].SiteID, "s") << i;
    EXPECT_EQ(changes[i].ID, "a") << i;
    EXPECT_EQ(changes[i].record, expected[i].record) << i;
    EXPECT_EQ(changes[i].editor, expected[i].editor) << i;
  }
}

TEST_P(StoreTest, NothingIsHeardOfWorkThatUndidItselfOrFailed) {
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"}, [](auto& q) {
                EXPECT_TRUE(q.CreateContent({"a", "s", "v", "text", "w"}).ok());
                return false;  // undoes the create
              }).ok());
  EXPECT_FALSE(stored("a"));
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "b"}, "w"}, [](auto& q) {
                return q.CreateContent({"b", "s", "v", "text", "w"}).ok();
              }).ok());
  // A second create of the same key fails in the engine; its sequence gives up.
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "b"}, "w"}, [](auto& q) {
                return q.CreateContent({"b", "s", "again", "text", "w"}).ok();
              }).ok());
  const std::vector<Change> changes = heard_.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].ID, "b");
  EXPECT_EQ(changes[0].record->Value, "v");
}

TEST_P(StoreTest, AWriteCanChangeOnlyTheItemItNames) {
  ASSERT_TRUE(write({ChangeKind::kCreated, {.SiteID = "s", .ID = "other"}, "w"}, [](auto& q) {
                return q.CreateContent({"other", "s", "kept", "text", "w"}).ok();
              }).ok());
  const std::string kRefused = "a write may change only the item it names";
  ASSERT_TRUE(write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "named"}, "w"}, [&](auto& q) {
                EXPECT_EQ(testing::errorText(q.CreateContent({"unnamed", "s", "v", "text", "w"})), kRefused);
                EXPECT_EQ(testing::errorText(q.CreateContent({"named", "t", "v", "text", "w"})), kRefused);
                EXPECT_EQ(testing::errorText(q.UpdateContent({"changed", "text", "w", "other", "s"})), kRefused);
                EXPECT_EQ(testing::errorText(q.DeleteContent({"other", "s"})), kRefused);
                EXPECT_EQ(testing::errorText(q.CreateContentVersion({"other", "s", "v", "text", "w"})), kRefused);
                EXPECT_EQ(testing::errorText(q.GetContentForUpdate({"other", "s"})), kRefused);
                return true;  // commits: nothing was written
              }).ok());
  EXPECT_FALSE(stored("unnamed"));
  ASSERT_TRUE(stored("other"));
  EXPECT_EQ(stored("other")->Value, "kept");
  EXPECT_EQ(versionsOf("other"), 0u);
  EXPECT_EQ(heard_.changes().size(), 1u);  // the set-up's create alone
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(corvane::testing::availableBackends()),
                         [](const auto& instance) { return corvane::testing::backendName(instance.param); });

// A commit that fails (a reader of another connection holds the file, past the busy timeout)
// fails every write it carried, and the hook hears none of them.
TEST(SQLiteStoreTest, NothingIsHeardWhenTheCommitFails) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  auto opened = NewDatabase(path + "?_busy_timeout=50");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Heard heard;
  (*opened)->sqlite()->setCommitHook(heard.hook());
  sqlite3* reader = nullptr;
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT name FROM sqlite_master", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);

  Status status = (*opened)->sqlite()->write({ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"},
                                             [](auto& q) { return q.CreateContent({"a", "s", "v", "text", "w"}).ok(); });
  sqlite3_finalize(select);
  sqlite3_close(reader);
  EXPECT_EQ(testing::errorText(status), "database is locked");
  EXPECT_TRUE(heard.changes().empty());
  EXPECT_FALSE((*opened)->GetSQLiteQueries()->GetContent({"a", "s"}).ok());
}

// The server's connections run no triggers: its update sets updated_at itself and answers the
// row as stored. The schema's trigger stays in the file, and sets the time of an update made by
// any other program.
TEST(SQLiteStoreTest, AnUpdateSetsItsOwnTimeAndTheTriggerStaysForOtherPrograms) {
  testing::TempDir dir;
  const std::string path = dir.file("store.db");
  auto opened = NewDatabase(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  sqlite::Store& store = *(*opened)->sqlite();
  ASSERT_TRUE(store
                  .write({ChangeKind::kCreated, {.SiteID = "s", .ID = "a"}, "w"},
                         [](auto& q) { return q.CreateContent({"a", "s", "old", "text", "w"}).ok(); })
                  .ok());
  sqlite3* other = nullptr;  // another program's connection, with the engine's defaults
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  const auto updatedAtOfA = [&] {
    sqlite3_stmt* select = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(other, "SELECT updated_at FROM content WHERE id = 'a'", -1, &select,
                                 nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(select), SQLITE_ROW);
    const std::int64_t at = sqlite3_column_int64(select, 0);
    sqlite3_finalize(select);
    return at;
  };
  // Without triggers for a moment, so that the old time stays.
  ASSERT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE content SET updated_at = 1 WHERE id = 'a'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(updatedAtOfA(), 1);
  ASSERT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr), SQLITE_OK);

  const std::int64_t before = std::time(nullptr);
  std::optional<Content> answered;
  ASSERT_TRUE(store
                  .write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "a"}, "editor"},
                         [&](auto& q) {
                           auto row = q.UpdateContent({"new", "markdown", "editor", "a", "s"});
                           if (row) answered = *row;
                           return row.ok();
                         })
                  .ok());
  auto stored = (*opened)->GetSQLiteQueries()->GetContent({"a", "s"});
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, *stored);
  EXPECT_EQ(stored->Value, "new");
  EXPECT_EQ(stored->Type, "markdown");
  EXPECT_EQ(stored->LastEditedBy, "editor");
  EXPECT_GE(stored->UpdatedAt, before);
  // time() reads the kernel's coarse clock, which may still show the last second for a few
  // milliseconds after the engine's precise one has passed into the next.
  EXPECT_LE(stored->UpdatedAt, std::time(nullptr) + 1);

  // Any other update is still given its time by the trigger, whatever it set: another program's,
  // and one on the connections the writer lent back to the pool.
  ASSERT_EQ(sqlite3_exec(other, "UPDATE content SET updated_at = 1, value = 'x' WHERE id = 'a'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_GE(updatedAtOfA(), before);
  ASSERT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE content SET updated_at = 1 WHERE id = 'a'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The pool lends the connection given back last first: the writer's.
  ASSERT_TRUE(store.pool().ExecContext("UPDATE content SET updated_at = 1 WHERE id = 'a'", {}).ok());
  EXPECT_GE(updatedAtOfA(), before);
  sqlite3_close(other);
}

// Writes that share a commit without savepoints run again when one of them is refused after it
// wrote. The hook hears what each write's last run changed: here the first run of "a" updated
// it and the second changed nothing, so nothing is heard of it, and its row is as it was.
TEST(SQLiteStoreTest, AWriteThatRunsAgainIsHeardOfOnlyForItsLastRun) {
  testing::TempDir dir;
  auto opened = NewDatabase(dir.file("store.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  sqlite::Store& store = *(*opened)->sqlite();
  for (std::string_view id : {"a", "b"}) {
    ASSERT_TRUE(store
                    .write({ChangeKind::kCreated, {.SiteID = "s", .ID = id}, "w"},
                           [&](auto& q) { return q.CreateContent({id, "s", "old", "text", "w"}).ok(); })
                    .ok());
  }
  Heard heard;
  store.setCommitHook(heard.hook());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    EXPECT_TRUE(store
                    .write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "held"}, "w"},
                           [&](auto&) {
                             holding = true;
                             released.wait();
                             return true;
                           })
                    .ok());
  });
  while (!holding) std::this_thread::yield();
  int runsOfA = 0;
  std::thread updatesOnce([&] {
    EXPECT_TRUE(store
                    .write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "a"}, "w"},
                           [&](auto& q) {
                             if (++runsOfA > 1) return true;
                             return q.UpdateContent({"new", "text", "w", "a", "s"}).ok();
                           })
                    .ok());
  });
  while (store.writeStats().depth < 2) std::this_thread::yield();
  std::thread refusesAfterWriting([&] {
    EXPECT_TRUE(store
                    .write({ChangeKind::kUpdated, {.SiteID = "s", .ID = "b"}, "w"},
                           [](auto& q) {
                             EXPECT_TRUE(q.UpdateContent({"new", "text", "w", "b", "s"}).ok());
                             return false;
                           })
                    .ok());
  });
  while (store.writeStats().depth < 3) std::this_thread::yield();
  release.set_value();
  for (std::thread* thread : {&holder, &updatesOnce, &refusesAfterWriting}) thread->join();

  EXPECT_EQ(runsOfA, 2);
  EXPECT_TRUE(heard.changes().empty());
  for (std::string_view id : {"a", "b"}) {
    auto row = (*opened)->GetSQLiteQueries()->GetContent({id, "s"});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Value, "old") << id;
  }
}

}  // namespace
}  // namespace corvane::db
