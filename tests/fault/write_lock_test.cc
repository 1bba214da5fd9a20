// Another process holds the SQLite write lock (here: a test-side connection inside BEGIN
// IMMEDIATE). A write waits for it up to the busy timeout of the location: it succeeds when the
// lock goes within that time, and past it gets its 500 answer with the engine's "database is
// locked". Reads are not held up by the lock, and once it is gone the server serves as before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fault/raw_connection.h"
#include "fault/store_file.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

constexpr int kBusyTimeoutMs = 1000;
// Well inside the timeout, so that a busy machine does not turn a wait into a failure.
constexpr auto kReleaseAfter = std::chrono::milliseconds(100);

struct Case {
  std::string name;
  std::string key;  // of the figure that records the wait
  std::string method, target, body;
  bool releasedInTime;  // the lock goes after kReleaseAfter; else only once the answer is in
  int status;
  std::string answerEnd;  // what the answer's body ends with
};

TEST(HeldWriteLock, WritesWaitUpToTheBusyTimeoutThenFailWithTheEnginesMessage) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  auto server =
      ServerProcess::startServing(path + "?_busy_timeout=" + std::to_string(kBusyTimeoutMs));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  const std::string item = "/api/content/held?site_id=lock";
  ASSERT_EQ(exchangeOnce(port, "POST", "/api/content?site_id=lock",
                         R"({"id":"held","value":"v0","type":"text"})")
                ->status,
            201);
  ASSERT_EQ(exchangeOnce(port, "PUT", item, R"({"value":"v1"})")->status, 200);  // version 1

  const std::string locked = "database is locked\n";
  const std::vector<Case> cases = {
      {"a create, lock released in time", "create_in_time_ms", "POST", "/api/content?site_id=lock",
       R"({"id":"in-time","value":"v","type":"text"})", true, 201,
       "\"last_edited_by\":\"anonymous\"}\n"},
      {"an update, lock released in time", "update_in_time_ms", "PUT", item, R"({"value":"v2"})",
       true, 200, "}\n"},
      {"a create, lock held past the timeout", "create_too_late_ms", "POST",
       "/api/content?site_id=lock", R"({"id":"too-late","value":"v","type":"text"})", false, 500,
       "Failed to create content: " + locked},
      {"an update, lock held past the timeout", "update_too_late_ms", "PUT", item,
       R"({"value":"v3"})", false, 500, locked},
      {"a rollback, lock held past the timeout", "rollback_too_late_ms", "POST",
       "/api/content/held/rollback?site_id=lock", R"({"version_id":1})", false, 500, locked},
      {"a delete, lock held past the timeout", "delete_too_late_ms", "DELETE", item, "", false, 500,
       "Failed to delete content: " + locked},
      {"a read, lock held throughout", "read_held_ms", "GET", item, "", false, 200, "}\n"},
  };

  StoreFile holder(path);
  ASSERT_TRUE(holder.ok());
  for (const Case& c : cases) {
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "") << c.name;
    const auto start = std::chrono::steady_clock::now();
    RawConnection client(port);
    ASSERT_TRUE(client.send(requestText(c.method, c.target, c.body))) << c.name;
    if (c.releasedInTime) {
      std::this_thread::sleep_for(kReleaseAfter);
      ASSERT_EQ(holder.exec("ROLLBACK"), "") << c.name;
    }
    auto answer = client.readResponse();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!c.releasedInTime) {
      ASSERT_EQ(holder.exec("ROLLBACK"), "") << c.name;
    }
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    EXPECT_TRUE(answer->body.ends_with(c.answerEnd)) << c.name << ": " << answer->body;
    RecordProperty(c.key, static_cast<int>(waited.count()));
    std::printf("[ figures  ] %s: %d after %lld ms (busy timeout %d ms)\n", c.name.c_str(),
                answer->status, static_cast<long long>(waited.count()), kBusyTimeoutMs);

    // With the lock gone, writes and reads are served at once.
    auto health = exchangeOnce(port, "GET", "/health");
    EXPECT_TRUE(health && health->status == 200) << "after " << c.name;
    auto write = exchangeOnce(port, "PUT", item, R"({"value":"after"})");
    EXPECT_TRUE(write && write->status == 200) << "after " << c.name;
  }
  auto refused = exchangeOnce(port, "GET", "/api/content/too-late?site_id=lock");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404) << "a create that failed on the lock left an item behind";
}

}  // namespace
}  // namespace corvane::testing
