// Load of connections rather than of requests: a thousand idle keep-alive connections held open,
// and clients that send their requests a byte at a time or never read their answers. None of them
// may hold up the other clients, and an open connection costs no thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "fault/process_status.h"
#include "fault/raw_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Both strings go into the JSON unescaped, so callers must pass text without quotes, backslashes
// or control characters, as "other-7", "v" and a run of the letter b are.
std::string createBody(std::string_view id, std::string_view value) {
  return R"({"id":")" + std::string(id) + R"(","value":")" + std::string(value) +
         R"(","type":"text"})";
}

TEST(ManyConnections, AThousandKeptAliveWhileOthersAreServed) {
  constexpr int kHeld = 1000;
  constexpr int kOthers = 50;
  // Each held connection takes one descriptor in this process too, so 1000 of them need a limit
  // above the usual soft one; the other 256 leave room for the short-lived clients and whatever
  // else the test has open. A host that cannot grant 1256 skips the test.
  const rlim_t limit = raiseDescriptorLimit(kHeld + 256);
  if (limit < static_cast<rlim_t>(kHeld + 256))
    GTEST_SKIP() << "descriptor limit " << limit << " is too low";
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("many.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  // Taken before the first client connects, since the later thread and socket checks compare
  // against these figures.
  const long baselineThreads = settledCount(server->pid(), threadCount).value_or(-1);
  const long baselineSockets = settledCount(server->pid(), openSocketCount).value_or(-1);
  const long baselineRss = processStatus(server->pid(), "VmRSS").value_or(-1);

  // All requests go out before any answer is read. The answers matter for the counts below: a
  // connect can succeed while the connection still waits in the kernel's listen queue, but a 200
  // shows that the server has accepted it.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    ASSERT_TRUE(held.back()->send(requestText("GET", "/health"))) << "connection " << i;
  }
  for (int i = 0; i < kHeld; ++i) {
    auto answer = held[i]->readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << "connection " << i;
  }
  // Equality is meant: a thread for each connection would add 1000 here. The socket count beside
  // it shows that the connections are open on the server's side at this point.
  const long threadsHeld = threadCount(server->pid()).value_or(-1);
  EXPECT_EQ(threadsHeld, baselineThreads) << "open connections added threads";
  EXPECT_GE(openSocketCount(server->pid()).value_or(-1), baselineSockets + kHeld);

  // Other clients, each on a connection of its own, are served while the thousand stay open.
  for (int i = 0; i < kOthers; ++i) {
    const std::string id = "other-" + std::to_string(i);
    auto created = exchangeOnce(port, "POST", "/api/content?site_id=many", createBody(id, "v"));
    ASSERT_TRUE(created && created->status == 201) << id;
    auto read = exchangeOnce(port, "GET", "/api/content/" + id + "?site_id=many");
    ASSERT_TRUE(read && read->status == 200) << id;
  }
  // Read while the thousand are still open. VmHWM is the highest resident size since the process
  // began, VmRSS the present one; both are only reported, with no bound asserted.
  const long peakKiB = processStatus(server->pid(), "VmHWM").value_or(-1);
  const long rssKiB = processStatus(server->pid(), "VmRSS").value_or(-1);

  // Every held connection is still alive and served.
  for (int i = 0; i < kHeld; ++i) {
    // A second answer on the same socket shows that the connection was really kept alive. The
    // steps in between must therefore stay shorter than the server's idle limit, which this test
    // leaves at its default.
    ASSERT_TRUE(held[i]->send(requestText("GET", "/health"))) << "connection " << i;
    auto answer = held[i]->readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << "connection " << i;
  }
  // Destroying the clients closes their ends, but the server notices each close in its own time,
  // so the socket count is waited for rather than read once.
  held.clear();
  const auto socketsAfter =
      waitForCountAtMost(server->pid(), openSocketCount, baselineSockets, 10000);
  EXPECT_EQ(socketsAfter, baselineSockets) << "sockets outlived their connections";
  EXPECT_EQ(threadCount(server->pid()), baselineThreads) << "threads outlived the connections";

  RecordProperty("held_connections", kHeld);
  RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
  RecordProperty("rss_kib_held", static_cast<int>(rssKiB));
  RecordProperty("rss_kib_idle", static_cast<int>(baselineRss));
  RecordProperty("threads_held", static_cast<int>(threadsHeld));
  std::printf(
      "[ figures  ] %d keep-alive connections held, %d other clients served: peak RSS (VmHWM) "
      "%ld KiB, RSS %ld KiB (idle %ld KiB), %ld threads\n",
      kHeld, kOthers, peakKiB, rssKiB, baselineRss, threadsHeld);
}

TEST(SlowClients, ARequestSentAByteAtATimeDelaysNoOtherClient) {
  constexpr int kSlow = 8;
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("slow.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();

  // A client that asks for a large answer and never reads it: the server's write to it blocks.
  const std::string big(4 * 1024 * 1024, 'b');
  ASSERT_EQ(exchangeOnce(port, "POST", "/api/content?site_id=slow", createBody("big", big))->status,
            201);
  RawConnection stalled(port);
  ASSERT_TRUE(stalled.send(requestText("GET", "/api/content?site_id=slow")));

  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::string> texts;
  // Bounds the lockstep loop. The ids slow-0 to slow-7 give bodies of equal length; the length
  // check in the loop matters once they differ, as slow-10 would.
  std::size_t longest = 0;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    texts.push_back(requestText("POST", "/api/content?site_id=slow",
                                createBody("slow-" + std::to_string(i), "v")));
    longest = std::max(longest, texts.back().size());
  }

  // In lockstep: each slow client sends one more byte, then the fast client must get an answer.
  RawConnection fast(port);
  std::vector<long> latenciesUs;
  // The stalled answer and the unfinished requests stay pending for the whole loop, so a pause
  // added here could run into the server's send, header or body time limits.
  for (std::size_t at = 0; at < longest; ++at) {
    for (int i = 0; i < kSlow; ++i) {
      if (at >= texts[i].size()) continue;
      ASSERT_TRUE(slow[i]->send(texts[i].substr(at, 1))) << "slow client " << i;
      // Checked only while a byte is still missing: for a text of 200 bytes, up to at = 198. After
      // the last byte an answer may rightly arrive at any moment.
      if (at + 1 < texts[i].size()) {
        ASSERT_TRUE(slow[i]->quiet())
            << "slow client " << i << " got an answer before its request ended";
      }
    }
    const auto start = Clock::now();
    ASSERT_TRUE(fast.send(requestText("GET", "/health")));
    auto answer = fast.readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << "fast request after byte " << at;
    latenciesUs.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  }
  for (int i = 0; i < kSlow; ++i) {
    auto answer = slow[i]->readResponse();
    ASSERT_TRUE(answer) << "slow client " << i;
    EXPECT_EQ(answer->status, 201) << "slow client " << i << ": " << answer->body;
  }
  // Only now is the large answer read. Finding the whole 4 MiB value in it shows that the stall
  // did not cut it short.
  auto list = stalled.readResponse();
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_NE(list->body.find(big), std::string::npos);

  // The median and the maximum are taken by position, so the samples must be sorted first. With an
  // even count, such as 200, index 100 is the upper of the two middle samples.
  std::sort(latenciesUs.begin(), latenciesUs.end());
  const long median = latenciesUs[latenciesUs.size() / 2];
  const long worst = latenciesUs.back();
  RecordProperty("fast_requests", static_cast<int>(latenciesUs.size()));
  RecordProperty("fast_median_us", static_cast<int>(median));
  RecordProperty("fast_max_us", static_cast<int>(worst));
  std::printf(
      "[ figures  ] %d clients sending a byte at a time (%zu bytes each at most) and one not "
      "reading: %zu fast requests answered meanwhile, median %ld us, max %ld us\n",
      kSlow, longest, latenciesUs.size(), median, worst);
}

}  // namespace
}  // namespace corvane::testing
