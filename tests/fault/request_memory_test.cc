// The memory that the request bodies being received and the answers not yet sent may hold in all
// (CORVANE_REQUEST_MEMORY, in MiB): past it, a request that needs more is answered 503 "Server
// busy" with Retry-After, while what is in flight goes on; small requests are served throughout.
// Before, 100 connections each holding an unfinished 15 MB body took 1.48 GB, and 40 that asked
// for a 64 MiB site list and never read 2.65 GB.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault/raw_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

bool isBusyAnswer(const std::optional<HttpResponse>& answer) {
  return answer && answer->status == 503 && answer->body == "Server busy\n" &&
         answer->header("Retry-After") == "1";
}

TEST(RequestMemory, BodiesPastTheBoundAreAnsweredBusyAtTheirHead) {
  TempDir dir;
  auto server =
      ServerProcess::startServing(dir.file("bodies.db"), {{"CORVANE_REQUEST_MEMORY", "64"}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  // Four bodies of 15 MB fit into 64 MiB, the fifth does not; each sends its head and a start.
  const std::string head =
      "PUT /api/content/x?site_id=s HTTP/1.1\r\nHost: x\r\nContent-Length: 15000000\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> bodies;
  for (int i = 0; i < 6; ++i) {
    bodies.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(bodies.back()->send(head + std::string(64 * 1024, 'x')));
    std::this_thread::sleep_for(milliseconds(100));  // taken in the order sent
  }
  for (int i = 0; i < 6; ++i) {
    if (i < 4) {
      EXPECT_TRUE(bodies[i]->quiet()) << "body " << i << " fits, and is still being received";
    } else {
      EXPECT_TRUE(isBusyAnswer(bodies[i]->readResponse())) << "body " << i;
      EXPECT_TRUE(bodies[i]->readUntilClosed(milliseconds(3000))) << "left open after the 503";
    }
  }
  // What needs no memory is served meanwhile; once a body is gone, its room is there again.
  auto health = exchangeOnce(port, "GET", "/health");
  EXPECT_TRUE(health && health->status == 200);
  bodies[0]->close();
  std::this_thread::sleep_for(milliseconds(100));
  RawConnection again(port);
  ASSERT_TRUE(again.send(head + std::string(64 * 1024, 'x')));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(again.quiet());
}

TEST(RequestMemory, AnAnswerWaitingForItsReaderKeepsOthersOutUntilItIsRead) {
  TempDir dir;
  auto server =
      ServerProcess::startServing(dir.file("answers.db"), {{"CORVANE_REQUEST_MEMORY", "16"}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  // A site list of some 20 MiB: larger than the bound, so it goes out only when nothing else is
  // held.
  const std::string value(5 << 20, 'v');
  for (int i = 0; i < 4; ++i) {
    auto created = exchangeOnce(port, "POST", "/api/content?site_id=big",
                                R"({"id":"i)" + std::to_string(i) + R"(","value":")" + value +
                                    R"(","type":"text"})");
    ASSERT_TRUE(created && created->status == 201);
  }
  const std::string list = requestText("GET", "/api/content?site_id=big");
  RawConnection slow(port);
  ASSERT_TRUE(slow.send(list));
  // Answered, and held for a reader that waits, once its first bytes have come (a fixed 300 ms
  // was too short once on a loaded machine: the list was still being made).
  const auto deadline = std::chrono::steady_clock::now() + kFaultWait;
  while (slow.quiet() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(slow.quiet()) << "the list was not answered";

  auto refused = exchangeOnce(port, "GET", "/api/content?site_id=big");
  EXPECT_TRUE(isBusyAnswer(refused)) << (refused ? refused->status : -1);
  auto small = exchangeOnce(port, "GET", "/api/content/i0/versions?site_id=big");
  EXPECT_TRUE(small && small->status == 200) << "a small answer is served meanwhile";

  auto read = slow.readResponse();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_GT(read->body.size(), std::size_t{20} << 20);
  auto after = exchangeOnce(port, "GET", "/api/content?site_id=big");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, read->body);
}

TEST(RequestMemory, AMalformedBoundStopsTheStart) {
  for (const std::string value : {"0", "-1", "1.5", "abc", "", "1048577"}) {
    TempDir dir;
    ServerProcess server({.args = {"-port", std::to_string(freePort()), "-db", dir.file("s.db")},
                          .env = {{"CORVANE_REQUEST_MEMORY", value}},
                          .workingDir = {}});
    EXPECT_EQ(server.wait(), 1) << value;
    EXPECT_NE(server.stderrText().find("Failed to read settings: CORVANE_REQUEST_MEMORY: \"" +
                                       value + "\" is not a whole number of MiB from 1 to 1048576"),
              std::string::npos)
        << server.stderrText();
  }
}

}  // namespace
}  // namespace corvane::testing
