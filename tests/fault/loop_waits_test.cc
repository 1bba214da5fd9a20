// The event loops never wait: a request that would wait for a lock or a commit, or take long, is
// answered on the blocking pool, so that every other connection of its loop, /health among them,
// is served meanwhile. Each test drives the server into what used to hold its loops and measures
// /health on a connection of its own throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault/raw_connection.h"
#include "fault/store_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// More connections than the server has loops, so that each loop holds some of them.
constexpr int kBusyConnections = 24;

// The time that `parts` of `of` of the times stayed within.
std::chrono::milliseconds percentile(std::vector<std::chrono::milliseconds> times, std::size_t parts,
                                     std::size_t of) {
  if (times.empty()) return std::chrono::milliseconds(0);
  std::sort(times.begin(), times.end());
  return times[times.size() * parts / of];
}

// The /health answers while `busy` runs: the slowest, their times, and how many failed.
struct HealthDuring {
  std::chrono::milliseconds slowest{0};
  std::vector<std::chrono::milliseconds> times;
  int failed = 0;
  int asked = 0;

  // The time that nine answers in ten stayed within: a loop that waits holds most of its
  // answers, while a machine short of CPU for a moment delays a few.
  std::chrono::milliseconds p90() const { return percentile(times, 9, 10); }
};

template <class Busy>
HealthDuring measureHealth(int port, std::chrono::milliseconds span, Busy&& busy) {
  std::atomic<bool> measuring{true};
  HealthDuring health;
  std::thread prober([&] {
    HttpClient client(port);
    while (measuring) {
      const auto start = Clock::now();
      auto answer = client.request("GET", "/health");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      health.slowest = std::max(health.slowest, took);
      health.times.push_back(took);
      ++health.asked;
      if (!answer || answer->status != 200) ++health.failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  busy();
  std::this_thread::sleep_for(span);
  measuring = false;
  prober.join();
  return health;
}

// Bulk reads (which nothing keeps) on many connections, for as long as `reading` is set.
class Readers {
 public:
  Readers(int port, std::string target, int connections) {
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this, port, target] {
        HttpClient client(port);
        for (int n = 0; reading_ && n < 100000; ++n) {
          const auto start = Clock::now();
          auto answer = client.request("GET", target);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          ++reads_;
          if (!answer || answer->status != 200) ++failed_;
          std::lock_guard<std::mutex> lock(mu_);
          times_.push_back(took);
        }
      });
    }
  }
  ~Readers() { stop(); }
  void stop() {
    reading_ = false;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int reads() const { return reads_; }
  int failed() const { return failed_; }
  // The median time of one read; after stop().
  std::chrono::milliseconds medianRead() const { return percentile(times_, 1, 2); }

 private:
  std::atomic<bool> reading_{true};
  std::atomic<int> reads_{0}, failed_{0};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> times_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Another process (a backup, the sqlite3 shell) holds a read transaction in the default journal
// mode, so a commit of this server waits for it, and with it the readers of this process. Before,
// /health then waited 4.4 s for a loop busy with such a reader.
TEST(LoopsNeverWait, ForACommitThatWaitsForAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("held.db");
  auto server = ServerProcess::startServing(path);
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  ASSERT_EQ(exchangeOnce(port, "POST", "/api/content?site_id=s",
                         R"({"id":"a","value":"v","type":"text"})")
                ->status,
            201);

  StoreFile outsider(path);
  ASSERT_TRUE(outsider.ok());
  ASSERT_EQ(outsider.exec("BEGIN"), "");
  ASSERT_EQ(outsider.rows("SELECT count(*) FROM content").size(), 1u);  // its read lock, kept
  Readers readers(port, "/api/content/bulk?site_id=s&ids=a", kBusyConnections);
  std::thread writer;
  const HealthDuring health = measureHealth(port, std::chrono::milliseconds(1500), [&] {
    writer = std::thread([port] {
      auto answer = exchangeOnce(port, "PUT", "/api/content/a?site_id=s", R"({"value":"w"})");
      EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    });
  });
  ASSERT_EQ(outsider.exec("COMMIT"), "");
  writer.join();
  readers.stop();
  std::printf("[ figures  ] /health slowest %lld ms of %d, %d failed; %d reads, %d failed\n",
              static_cast<long long>(health.slowest.count()), health.asked, health.failed,
              readers.reads(), readers.failed());
  EXPECT_EQ(health.failed, 0);
  EXPECT_LT(health.slowest, std::chrono::milliseconds(500));
  EXPECT_EQ(readers.failed(), 0);
}

// A bulk read of many ids is long work: 240,000 ids took 0.67 s of a loop, and eight connections
// repeating it raised /health from 1 ms to a p50 of 258 ms.
TEST(LoopsNeverWait, ForALongBulkRead) {
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("bulk.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  std::string ids = "i0";
  for (int i = 1; i < 100000; ++i) ids += ",i" + std::to_string(i);
  // Two for each of the server's loops, one per two cores, so that the loop of /health's
  // connection holds some of them too.
  Readers readers(port, "/api/content/bulk?site_id=s&ids=" + ids,
                  2 * static_cast<int>((std::thread::hardware_concurrency() + 1) / 2));
  const HealthDuring health = measureHealth(port, std::chrono::milliseconds(1500), [] {});
  readers.stop();
  std::printf(
      "[ figures  ] /health slowest %lld ms, p90 %lld ms of %d; %d bulk reads of 100,000 ids, "
      "median %lld ms\n",
      static_cast<long long>(health.slowest.count()), static_cast<long long>(health.p90().count()),
      health.asked, readers.reads(), static_cast<long long>(readers.medianRead().count()));
  EXPECT_EQ(health.failed, 0);
  EXPECT_GT(readers.reads(), 0);
  EXPECT_EQ(readers.failed(), 0);
  // Against a read's own time, which grows with it when the machine is short of CPU: a loop that
  // served the reads itself kept /health's p90 near one read (122-143 ms against reads of about
  // 110 ms); off the loops it stays at a few ms. A single slowest answer is no measure: on a CI
  // machine whose host took half its CPU one waited 453 ms.
  EXPECT_LT(health.p90() * 4, readers.medianRead());
}

// Large writes in the default journal mode: their changes outgrow the page cache many times over,
// yet they must not take the lock that shuts readers out before their COMMIT (which the readers
// of this process wait for on the blocking pool instead of failing). Reads that the kept answers
// cannot serve (bulk reads) go on throughout and all succeed. Before, 24 PUTs of 15 MiB made 52 of
// some 1,700 concurrent reads fail with "database is locked" and stalled /health for 5 s; these 8
// of 6 MiB made 6-8 fail.
TEST(LoopsNeverWait, DuringLargeWrites) {
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("large.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  constexpr int kWrites = 8;
  for (int i = 0; i < kWrites + 4; ++i) {
    ASSERT_EQ(exchangeOnce(port, "POST", "/api/content?site_id=large",
                           R"({"id":"i)" + std::to_string(i) + R"(","value":"v","type":"text"})")
                  ->status,
              201);
  }
  const std::string value = R"({"value":")" + std::string(6 << 20, 'x') + R"("})";
  Readers readers(port, "/api/content/bulk?site_id=large&ids=i" + std::to_string(kWrites), 4);
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  const HealthDuring health = measureHealth(port, std::chrono::milliseconds(0), [&] {
    for (int i = 0; i < kWrites; ++i) {
      writers.emplace_back([&, i] {
        const std::string target = "/api/content/i" + std::to_string(i) + "?site_id=large";
        // Eight such writes take some 9 s together in a ThreadSanitizer build alone, more beside
        // other tests: each is given a minute, the bound of a hang rather than of a slow build.
        auto answer = exchangeOnce(port, "PUT", target, value, {}, std::chrono::minutes(1));
        if (answer && answer->status == 200) ++written;
      });
    }
    for (std::thread& writer : writers) writer.join();
  });
  readers.stop();
  std::printf("[ figures  ] /health slowest %lld ms of %d; %d reads during %d PUTs of 6 MiB, %d "
              "failed\n",
              static_cast<long long>(health.slowest.count()), health.asked, readers.reads(),
              kWrites, readers.failed());
  EXPECT_EQ(written, kWrites);
  EXPECT_GT(readers.reads(), 0);
  EXPECT_EQ(readers.failed(), 0);
  EXPECT_EQ(health.failed, 0);
  EXPECT_LT(health.slowest, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace corvane::testing
