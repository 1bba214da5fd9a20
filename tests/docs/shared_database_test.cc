// Several corvane-server processes over one PostgreSQL database, the deployment that
// docs/deploy.md describes: a change made through one process is read through another, and
// concurrent updates through both keep every value they replace in the history exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/backends.h"
#include "support/server_process.h"

namespace corvane::testing {
namespace {

class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Backend> backends = availableBackends();
    if (std::find(backends.begin(), backends.end(), Backend::kPostgreSQL) == backends.end()) {
      GTEST_SKIP() << "no PostgreSQL server for the tests (the test command starts one)";
    }
    store_ = std::make_unique<TestStore>(Backend::kPostgreSQL);
    for (auto* server : {&first_, &second_}) {
      *server = ServerProcess::startServing(store_->location());
      ASSERT_TRUE((*server)->ready()) << (*server)->stderrText();
    }
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<ServerProcess> first_;
  std::unique_ptr<ServerProcess> second_;
};

TEST_F(SharedDatabaseTest, AChangeThroughOneProcessIsReadThroughTheOther) {
  ApiClient one(first_->port());
  ApiClient two(second_->port());

  ASSERT_EQ(one.create("site", "hero", "first", "text", "alice").status, 201);
  ApiAnswer read = two.call("GET", "/api/content/hero?site_id=site");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.text("value"), "first");
  EXPECT_EQ(read.text("last_edited_by"), "alice");

  ASSERT_EQ(two.update("site", "hero", "second", "bob").status, 200);
  read = one.call("GET", "/api/content/hero?site_id=site");
  EXPECT_EQ(read.text("value"), "second");
  ApiAnswer history = one.versions("site", "hero");
  ASSERT_EQ(history.status, 200) << history.body;
  ASSERT_EQ(history.list("versions").size(), 1u);
  EXPECT_EQ(history.list("versions")[0].at("value").as_string(), "first");

  ASSERT_EQ(one.call("DELETE", "/api/content/hero?site_id=site").status, 204);
  EXPECT_EQ(two.call("GET", "/api/content/hero?site_id=site").status, 404);
  EXPECT_EQ(two.versions("site", "hero").list("versions").size(), 1u);
}

TEST_F(SharedDatabaseTest, ConcurrentUpdatesThroughBothKeepEveryReplacedValueOnce) {
  constexpr int kThreadsPerServer = 4;
  constexpr int kUpdatesPerThread = 25;
  ASSERT_EQ(ApiClient(first_->port()).create("site", "shared", "initial").status, 201);

  std::vector<std::string> written;
  std::vector<std::vector<int>> statuses(2 * kThreadsPerServer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerServer; ++t) {
    for (int i = 0; i < kUpdatesPerThread; ++i) {
      written.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    }
    int port = (t % 2 == 0 ? first_ : second_)->port();
    threads.emplace_back([port, t, &statuses] {
      ApiClient client(port);
      for (int i = 0; i < kUpdatesPerThread; ++i) {
        std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
        statuses[t].push_back(client.update("site", "shared", value, "writer" + std::to_string(t)).status);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<int>& answered : statuses) {
    EXPECT_EQ(answered, std::vector<int>(kUpdatesPerThread, 200));
  }

  ApiAnswer current = ApiClient(second_->port()).call("GET", "/api/content/shared?site_id=site");
  ASSERT_EQ(current.status, 200) << current.body;
  ApiAnswer history = ApiClient(first_->port()).versions("site", "shared", "100000");
  ASSERT_EQ(history.status, 200) << history.body;

  // Every value that was ever current, except the one that still is, was replaced exactly once.
  std::vector<std::string> replaced{"initial"};
  replaced.insert(replaced.end(), written.begin(), written.end());
  replaced.erase(std::find(replaced.begin(), replaced.end(), current.text("value")));
  std::vector<std::string> saved;
  for (const auto& version : history.list("versions")) {
    saved.emplace_back(version.at("value").as_string());
  }
  std::sort(replaced.begin(), replaced.end());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, replaced);
}

}  // namespace
}  // namespace corvane::testing
