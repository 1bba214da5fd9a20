// The reads that the event loops pipeline over their own PostgreSQL connections
// (db/postgresql/pipeline.h), end to end: many reads at once each get their own answer, the same
// bytes as the blocking pool's writes answered, with statements prepared or not; a statement
// that fails gives every reader the answer it gave before; the loops' connections cut under them
// are replaced with no request hanging or answered with another's data; and a shutdown with reads
// in flight ends cleanly.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/exposition_reader.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 32;
constexpr int kClients = 48;  // several on every event loop of a machine of 15 cores or fewer

std::string idOf(int item) { return "item-" + std::to_string(item); }

// Runs sql on the store's database, as another client of the server does; the error, or "".
std::string runSql(const std::string& location, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(location.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  return PQresultErrorMessage(result.get());
}

// What an answer shows of itself: its status, entity tag and body.
std::string shown(const ApiAnswer& answer) {
  return std::to_string(answer.status) + " " + answer.raw.header("ETag").value_or("-") + " " +
         answer.body;
}

class PostgresLoopReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgresTestURL().empty())
      GTEST_SKIP() << "no PostgreSQL test server (scripts/services/postgres.sh)";
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto server = ServerProcess::startServing(store_->location(), std::move(env));
    EXPECT_TRUE(server->ready()) << server->stderrText();
    return server;
  }

  // Creates the items and gives each one's answer to its last write, made on the blocking pool:
  // the bytes every read of it must give.
  std::map<std::string, std::string> seed(int port) {
    ApiClient api(port);
    std::map<std::string, std::string> written;
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(api.create("s", idOf(i), "first " + std::to_string(i)).status, 201);
      ApiAnswer updated = api.update("s", idOf(i), "value of " + idOf(i));
      EXPECT_EQ(updated.status, 200);
      written[idOf(i)] = shown(updated);
    }
    return written;
  }

  // kClients clients read the items in turn, `rounds` times each, all at once; every answer
  // that differs from `expected` (by id) is returned, as "id: answer".
  static std::vector<std::string> readAll(int port, int rounds,
                                          const std::map<std::string, std::string>& expected) {
    std::mutex mu;
    std::vector<std::string> wrong;
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        ApiClient client(port);
        for (int n = 0; n < rounds; ++n) {
          const std::string id = idOf((c + n) % kItems);
          ApiAnswer answer = client.call("GET", "/api/content/" + id + "?site_id=s");
          if (shown(answer) == expected.at(id)) continue;
          std::lock_guard<std::mutex> lock(mu);
          wrong.push_back(id + ": " + shown(answer));
        }
      });
    }
    clients.clear();
    return wrong;
  }

  std::unique_ptr<TestStore> store_;
};

// Reads from many connections at once share each loop's pipelined connection: every one is
// answered with its own item, byte for byte as the write answered it, prepared or not, and the
// pool, which now serves only the writes and the token registry, opens no connection for them.
TEST_F(PostgresLoopReads, ManyReadsAtOnceGetEachItsOwnAnswer) {
  for (const char* prepared : {"on", "off"}) {
    SCOPED_TRACE(std::string("CORVANE_PG_PREPARED=") + prepared);
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
    auto server = start({{"CORVANE_PG_PREPARED", prepared}, {"CORVANE_METRICS", "on"}});
    ASSERT_TRUE(server->ready());
    const std::map<std::string, std::string> written = seed(server->port());
    const std::vector<std::string> wrong = readAll(server->port(), 40, written);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();

    ApiAnswer metrics = ApiClient(server->port()).call("GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    auto read = readExposition(metrics.body);
    ASSERT_TRUE(std::holds_alternative<ReadExposition>(read)) << std::get<std::string>(read);
    // The writes ran one at a time, and the registry reads alone: two pooled connections at most,
    // where reads on the loops would each have held one.
    EXPECT_LE(std::get<ReadExposition>(read).count("corvane_postgresql_pool_open_connections"), 2);
  }
}

// A read whose statement the server refuses answers as it did on the blocking path: here its
// prepare fails, on every loop at once, and each reader gets that error, also those whose
// statement followed the refused prepare in the pipeline; once the table is back every read
// succeeds, prepared anew.
TEST_F(PostgresLoopReads, AStatementThatFailsGivesEveryReaderItsError) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  const std::map<std::string, std::string> written = seed(server->port());
  // The server's connections have read no item yet: each prepares the read now.
  ASSERT_EQ(runSql(store_->location(), "ALTER TABLE content RENAME TO content_away"), "");
  std::map<std::string, std::string> refused;
  for (const auto& [id, answer] : written) {
    refused[id] = "500 - Database error: pq: relation \"content\" does not exist\n";
  }
  const std::vector<std::string> wrong = readAll(server->port(), 4, refused);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " other answers, the first: " << wrong.front();

  ASSERT_EQ(runSql(store_->location(), "ALTER TABLE content_away RENAME TO content"), "");
  const std::vector<std::string> after = readAll(server->port(), 4, written);
  EXPECT_TRUE(after.empty()) << after.size() << " wrong answers, the first: " << after.front();
}

// The loops' connections are cut by the database (as an administrator's pg_terminate_backend
// does) while reads are in flight on them, five times over: no read hangs, none is answered
// with another's data (a read whose connection broke is served again on the blocking pool, where
// only a cut that meets it there too makes it a 500), and once the cuts end every read succeeds
// on new connections.
TEST_F(PostgresLoopReads, CutConnectionsAreReplacedAndNoReadHangsOrGetsAnothers) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  const std::map<std::string, std::string> written = seed(server->port());

  std::atomic<bool> cutting{true};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> clients;
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c, port = server->port()] {
        ApiClient client(port);
        for (int n = 0; n < 2000 && cutting && Clock::now() < until; ++n) {
          const std::string id = idOf((c + n) % kItems);
          ApiAnswer answer = client.call("GET", "/api/content/" + id + "?site_id=s");
          ++answered;
          if (shown(answer) == written.at(id)) continue;
          if (answer.status == 500 && answer.body.starts_with("Database error: ")) {
            ++failed;
            continue;
          }
          std::lock_guard<std::mutex> lock(mu);
          wrong.push_back(id + ": " + shown(answer));
        }
      });
    }
    for (int cut = 0; cut < 5; ++cut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(runSql(store_->location(),
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
                "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cutting = false;
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  // Each cut finds most clients' reads in flight on the loops; served again, they fail only where
  // a cut meets them on the pool too, which is far fewer: the pool's idle connections, which the
  // same cut ended before their goodbye could show, are dropped at the loops' break (30 to 47 of
  // these reads failed on two cores while they were lent again).
  EXPECT_LT(failed, kClients) << "of " << answered << " answers";
  const std::vector<std::string> after = readAll(server->port(), 4, written);
  EXPECT_TRUE(after.empty()) << after.size() << " wrong answers, the first: " << after.front();
  EXPECT_TRUE(server->running());
}

// SIGTERM while reads are in flight on every loop: the server ends at once and cleanly.
TEST_F(PostgresLoopReads, AShutdownWithReadsInFlightEndsCleanly) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  const std::map<std::string, std::string> written = seed(server->port());
  std::atomic<bool> reading{true};
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c, port = server->port()] {
        ApiClient client(port);
        for (int n = 0; n < 5000 && reading; ++n) {
          if (client.call("GET", "/api/content/" + idOf((c + n) % kItems) + "?site_id=s").status ==
              0) {
            return;  // the server has gone
          }
          ++answered;
        }
      });
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (answered < 2000 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->stderrText();
    reading = false;
  }
  EXPECT_NE(server->stdoutText().find("Server shutdown complete"), std::string::npos) << server->stdoutText();
}

}  // namespace
}  // namespace corvane::testing
