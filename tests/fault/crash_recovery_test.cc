// kill -9 of the server in the middle of a write load, then a restart on the same file: the file
// must pass SQLite's integrity check, and every write that was answered 2xx before the kill must
// be there. An update's version snapshot and the update itself commit together, so each counter
// item must also have exactly as many versions as updates that reached the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "fault/raw_connection.h"
#include "fault/store_file.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

constexpr int kRounds = 3;
constexpr int kWriters = 4;
constexpr int kWritesBeforeKill = 300;  // acknowledged writes of a round, all writers together

// What one writer sent and what the server acknowledged, until its connection died.
struct WriterLog {
  std::vector<std::string> createdIds;  // answered 201
  int ackedCounter = 0;                 // the last counter value answered 200
  int sentCounter = 0;                  // the last counter value sent
};

std::string counterId(int round, int writer) {
  return "counter-" + std::to_string(round) + "-" + std::to_string(writer);
}

// Creates items and updates the writer's counter item, alternately, until a write fails.
void writeUntilKilled(int port, int round, int writer, WriterLog& log, std::atomic<int>& acked) {
  RawConnection connection(port);
  const std::string counter = "/api/content/" + counterId(round, writer) + "?site_id=crash";
  for (int i = 1; i <= 100000; ++i) {
    const std::string id =
        "item-" + std::to_string(round) + "-" + std::to_string(writer) + "-" + std::to_string(i);
    const std::string body =
        R"({"id":")" + id + R"(","value":"value of )" + id + R"(","type":"text"})";
    if (!connection.send(requestText("POST", "/api/content?site_id=crash", body))) return;
    auto created = connection.readResponse();
    if (!created || created->status != 201) return;
    log.createdIds.push_back(id);
    ++acked;

    log.sentCounter = i;
    if (!connection.send(
            requestText("PUT", counter, R"({"value":")" + std::to_string(i) + R"("})")))
      return;
    auto updated = connection.readResponse();
    if (!updated || updated->status != 200) return;
    log.ackedCounter = i;
    ++acked;
  }
}

std::set<std::string> storedIds(int port, const std::vector<std::string>& ids) {
  std::set<std::string> found;
  constexpr std::size_t kBatch = 200;
  for (std::size_t start = 0; start < ids.size(); start += kBatch) {
    std::string target = "/api/content/bulk?site_id=crash";
    for (std::size_t i = start; i < std::min(ids.size(), start + kBatch); ++i)
      target += "&ids[]=" + ids[i];
    auto answer = exchangeOnce(port, "GET", target);
    if (!answer || answer->status != 200) continue;
    for (const std::string& id : ids) {
      if (answer->body.find("\"id\":\"" + id + "\"") != std::string::npos) found.insert(id);
    }
  }
  return found;
}

TEST(KillDuringWrites, EveryAcknowledgedWriteSurvivesAndTheFileIsIntact) {
  TempDir dir;
  const std::string path = dir.file("crash.db");
  int totalAcked = 0, totalLost = 0, totalUnacknowledgedButStored = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto server = ServerProcess::startServing(path);
    ASSERT_TRUE(server->ready()) << server->stderrText();
    for (int w = 0; w < kWriters; ++w) {
      const std::string body =
          R"({"id":")" + counterId(round, w) + R"(","value":"0","type":"text"})";
      auto created = exchangeOnce(server->port(), "POST", "/api/content?site_id=crash", body);
      ASSERT_TRUE(created && created->status == 201);
    }

    std::vector<WriterLog> logs(kWriters);
    std::atomic<int> acked{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back(writeUntilKilled, server->port(), round, w, std::ref(logs[w]),
                           std::ref(acked));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acked < kWritesBeforeKill && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server->stop(SIGKILL), -SIGKILL);
    for (auto& writer : writers) writer.join();
    ASSERT_GE(acked.load(), kWritesBeforeKill) << "the load did not get going";

    auto restarted = ServerProcess::startServing(path);
    ASSERT_TRUE(restarted->ready()) << restarted->stderrText();
    StoreFile store(path);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"})
        << "round " << round;

    std::vector<std::string> ids;
    for (const WriterLog& log : logs)
      ids.insert(ids.end(), log.createdIds.begin(), log.createdIds.end());
    const std::set<std::string> found = storedIds(restarted->port(), ids);
    for (const std::string& id : ids) {
      EXPECT_TRUE(found.contains(id)) << "acknowledged create lost: " << id;
      totalLost += found.contains(id) ? 0 : 1;
    }

    for (int w = 0; w < kWriters; ++w) {
      const std::string id = counterId(round, w);
      const auto values =
          store.rows("SELECT value FROM content WHERE site_id = 'crash' AND id = '" + id + "'");
      ASSERT_EQ(values.size(), 1u) << id;
      const int stored = std::stoi(values.front());
      EXPECT_GE(stored, logs[w].ackedCounter) << id << ": an acknowledged update was lost";
      totalLost += stored < logs[w].ackedCounter ? 1 : 0;
      EXPECT_LE(stored, logs[w].sentCounter) << id;
      const auto versions =
          store.rows("SELECT count(*) FROM content_versions WHERE content_id = '" + id + "'");
      EXPECT_EQ(versions, std::vector<std::string>{std::to_string(stored)}) << id;
      totalUnacknowledgedButStored += stored - logs[w].ackedCounter;
    }
    totalAcked += acked.load();
    restarted->stop(SIGTERM);
  }
  RecordProperty("rounds", kRounds);
  RecordProperty("acknowledged_writes", totalAcked);
  RecordProperty("lost_writes", totalLost);
  std::printf(
      "[ figures  ] %d kill -9 rounds under %d writers: %d acknowledged writes, %d lost; "
      "%d in-flight updates committed unanswered\n",
      kRounds, kWriters, totalAcked, totalLost, totalUnacknowledgedButStored);
}

}  // namespace
}  // namespace corvane::testing
