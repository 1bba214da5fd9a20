// The writes that the event loops run on PostgreSQL connections of their own
// (db/postgresql/loop_writes.h), end to end: a write that waits for a row lock holds no loop, and
// the writes queued behind it go in turn, each saving the value it replaces; more writers than
// the loops have connections all commit over a bounded number of connections, none through the
// blocking pool; and connections that the database cuts fail only the writes in flight on them,
// never answer a write twice, and are replaced for the next ones. A version is timed when it is
// saved, under the row lock, so that the history's order is that of the writes.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/thread_plan.h"
#include "support/api_client.h"
#include "support/backends.h"
#include "support/exposition_reader.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A session of the test's own on the store's database, as another client of it.
class SqlSession {
 public:
  explicit SqlSession(const std::string& location)
      : conn_(PQconnectdb(location.c_str()), &PQfinish) {}

  // The first value of the first row sql gives, "" when it gives none, or "error: " and why.
  std::string run(const std::string& sql) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      return std::string("error: ") + PQerrorMessage(conn_.get());
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()),
                                                         &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK) return "";
    if (status != PGRES_TUPLES_OK) {
      return std::string("error: ") + PQresultErrorMessage(result.get());
    }
    return PQntuples(result.get()) == 0 ? "" : PQgetvalue(result.get(), 0, 0);
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// The server's connections to its database, and those of them waiting for a lock.
constexpr const char* kServerSessions =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
constexpr const char* kSessionsWaitingForALock =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND wait_event_type = 'Lock'";

class PostgresLoopWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgresTestURL().empty())
      GTEST_SKIP() << "no PostgreSQL test server (scripts/services/postgres.sh)";
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
    server_ = ServerProcess::startServing(store_->location(), {{"CORVANE_METRICS", "on"}});
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
  }

  // The number of versions the item has saved.
  std::size_t versionsOf(const std::string& id) {
    ApiAnswer versions = ApiClient(server_->port()).versions("s", id, "1000000");
    EXPECT_EQ(versions.status, 200) << versions.body;
    return versions.status == 200 ? versions.list("versions").size() : 0;
  }

  // Waits until sql gives `wanted` on the store's database, for up to ten seconds.
  bool becomes(const std::string& sql, const std::string& wanted) {
    SqlSession session(store_->location());
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (session.run(sql) != wanted) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<ServerProcess> server_;
};

// Writes of an item whose row another session has locked wait for the lock, each on its loop's
// connection; meanwhile every loop goes on answering, reads and writes of other items alike, from
// more connections than there are loops. Once the lock goes the waiting writes commit in turn,
// and each saved the value it replaced.
TEST_F(PostgresLoopWrites, AWriteWaitingForARowLockHoldsNoLoop) {
  const int port = server_->port();
  ApiClient seeding(port);
  ASSERT_EQ(seeding.create("s", "held", "first").status, 201);
  ASSERT_EQ(seeding.create("s", "free", "first").status, 201);

  // The clients' futures wait for them as they go, so the lock, which they may wait for, goes
  // first on every path.
  std::vector<std::future<int>> waiting;
  std::vector<std::future<std::string>> others;
  SqlSession holder(store_->location());
  ASSERT_EQ(holder.run("BEGIN"), "");
  ASSERT_EQ(holder.run("SELECT id FROM content WHERE id = 'held' FOR UPDATE"), "held");

  constexpr int kWaiting = 6;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [port, i] {
      return ApiClient(port).update("s", "held", "value " + std::to_string(i)).status;
    }));
  }
  ASSERT_TRUE(becomes(kSessionsWaitingForALock, std::to_string(kWaiting)));

  // Two clients for every loop of this machine and more, each with reads and writes; a loop held
  // by a waiting write would leave its clients hanging until the lock goes.
  const unsigned loops =
      server::planThreads("postgresql", std::thread::hardware_concurrency()).eventLoops;
  for (unsigned c = 0; c < 2 * loops + 2; ++c) {
    others.push_back(std::async(std::launch::async, [port, c] {
      ApiClient client(port);
      for (int n = 0; n < 5; ++n) {
        if (client.call("GET", "/health").status != 200) return std::string("/health");
        if (client.call("GET", "/api/content/free?site_id=s").status != 200) {
          return std::string("GET");
        }
        ApiAnswer put = client.update("s", "free", "from " + std::to_string(c));
        if (put.status != 200) return "PUT " + std::to_string(put.status) + " " + put.body;
      }
      return std::string();
    }));
  }
  for (auto& other : others) {
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a client was left waiting while a write waited for its lock";
    EXPECT_EQ(other.get(), "");
  }
  for (auto& write : waiting) {
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "a write of the locked item ended before its lock went";
  }

  ASSERT_EQ(holder.run("COMMIT"), "");
  for (auto& write : waiting) EXPECT_EQ(write.get(), 200);
  EXPECT_EQ(versionsOf("held"), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(versionsOf("free"), static_cast<std::size_t>(5 * (2 * loops + 2)));
}

// Many more writers than the loops have connections, eight of them on each item: every write
// commits and saves the value it replaced, the server's connections stay within the loops' (and
// the registry's), and the blocking pool opens none for the writes.
TEST_F(PostgresLoopWrites, ManyWritersAtOnceAllCommitOverTheLoopsConnections) {
  const int port = server_->port();
  constexpr int kItems = 8;
  constexpr int kWriters = 64;
  constexpr int kWritesEach = 10;
  ApiClient seeding(port);
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(seeding.create("s", "item-" + std::to_string(i), "first").status, 201);
  }
  std::atomic<int> failed{0};
  std::atomic<int> mostSessions{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ApiClient client(port);
        for (int n = 0; n < kWritesEach; ++n) {
          ApiAnswer put = client.update("s", "item-" + std::to_string(w % kItems),
                                        std::to_string(w) + "/" + std::to_string(n));
          if (put.status != 200) ++failed;
        }
      });
    }
    SqlSession watcher(store_->location());
    for (int look = 0; look < 200 && failed == 0; ++look) {
      const std::string sessions = watcher.run(kServerSessions);
      ASSERT_EQ(sessions.find("error"), std::string::npos) << sessions;
      mostSessions = std::max(mostSessions.load(), std::stoi(sessions));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(versionsOf("item-" + std::to_string(i)),
              static_cast<std::size_t>(kWriters / kItems * kWritesEach));
  }
  const http::ServerThreads threads =
      server::planThreads("postgresql", std::thread::hardware_concurrency());
  const int loopConnections =
      static_cast<int>(threads.eventLoops * (1 + server::planLoopWriteConnections(threads)));
  // The loops' own, the registry's and the webhook deliveries'.
  EXPECT_LE(mostSessions, loopConnections + 2);
  EXPECT_GT(mostSessions, 1);

  ApiAnswer metrics = ApiClient(port).call("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  auto read = readExposition(metrics.body);
  ASSERT_TRUE(std::holds_alternative<ReadExposition>(read)) << std::get<std::string>(read);
  EXPECT_LE(std::get<ReadExposition>(read).count("corvane_postgresql_pool_open_connections"), 2);
}

// The database cuts every connection of the server five times while writers write: a write in
// flight on a cut connection fails with its error (never a hang, never another answer), a write
// whose answer was a failure was not made twice, and once the cuts end every write succeeds on
// new connections.
TEST_F(PostgresLoopWrites, CutConnectionsFailOnlyTheWritesInFlightAndAreReplaced) {
  const int port = server_->port();
  constexpr int kWriters = 16;
  ApiClient seeding(port);
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(seeding.create("s", "item-" + std::to_string(w), "first").status, 201);
  }
  std::atomic<bool> cutting{true};
  std::vector<int> succeeded(kWriters, 0);
  std::vector<int> failed(kWriters, 0);
  std::vector<std::string> wrong(kWriters);
  {
    std::vector<std::jthread> writers;
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ApiClient client(port);
        for (int n = 0; n < 2000 && cutting && Clock::now() < until; ++n) {
          ApiAnswer put = client.update("s", "item-" + std::to_string(w), std::to_string(n));
          if (put.status == 200) {
            ++succeeded[w];
          } else if (put.status == 500) {
            ++failed[w];
          } else if (wrong[w].empty()) {
            wrong[w] = std::to_string(put.status) + " " + put.body;
          }
        }
      });
    }
    SqlSession cutter(store_->location());
    const std::string cutAll =
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()";
    for (int cut = 0; cut < 5; ++cut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string answer = cutter.run(cutAll);
      EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cutting = false;
  }
  int failures = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("item-" + std::to_string(w));
    EXPECT_EQ(wrong[w], "");
    failures += failed[w];
    // A failed write may still have committed (a cut between its COMMIT and the answer), but
    // none was made twice: an item has no more versions than writes were sent.
    const std::size_t versions = versionsOf("item-" + std::to_string(w));
    EXPECT_GE(versions, static_cast<std::size_t>(succeeded[w]));
    EXPECT_LE(versions, static_cast<std::size_t>(succeeded[w] + failed[w]));
  }
  EXPECT_GT(failures, 0) << "no cut met a write in flight";
  ApiClient after(port);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(after.update("s", "item-" + std::to_string(w), "after").status, 200);
  }
  EXPECT_TRUE(server_->running());
}

// A write that waited for the row lock saves its version with the time it got the lock, not that
// of its transaction's start: a writer that took the lock first may have begun a second later,
// and the history, newest first by that time, listed the two the wrong way round (seen under
// load with four writers of one item). The item's own time stays its transaction's.
TEST_F(PostgresLoopWrites, AVersionIsTimedWhenItIsSavedNotWhenItsTransactionBegan) {
  const int port = server_->port();
  ASSERT_EQ(ApiClient(port).create("s", "held", "first").status, 201);
  std::future<ApiAnswer> write;
  SqlSession holder(store_->location());
  ASSERT_EQ(holder.run("BEGIN"), "");
  ASSERT_EQ(holder.run("SELECT id FROM content WHERE id = 'held' FOR UPDATE"), "held");
  write = std::async(std::launch::async,
                     [port] { return ApiClient(port).update("s", "held", "second"); });
  ASSERT_TRUE(becomes(kSessionsWaitingForALock, "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(holder.run("COMMIT"), "");
  const ApiAnswer updated = write.get();
  ASSERT_EQ(updated.status, 200) << updated.body;

  const ApiAnswer versions = ApiClient(port).versions("s", "held");
  ASSERT_EQ(versions.status, 200);
  ASSERT_EQ(versions.list("versions").size(), 1u);
  const std::string saved(versions.list("versions")[0].at("created_at").as_string());
  EXPECT_GT(saved, updated.text("updated_at")) << "the version has its transaction's time";
}

}  // namespace
}  // namespace corvane::testing
