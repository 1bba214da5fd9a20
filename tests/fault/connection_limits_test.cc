// What bounds a client: the time limits of a connection (a request that does not arrive, a
// connection on which none begins, an answer not read), the settings that set them, the bound
// on open connections under the descriptor limit, and the bounds of a chunked body's size lines
// and trailers, whose fields never stand for headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "fault/process_status.h"
#include "fault/raw_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{500};
// A connection ends at its limit plus one sweep of the server; this leaves room for a slow host.
constexpr milliseconds kEndWithin{2500};

long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

std::string chunkedHead(std::string_view target, std::string_view extra = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

const std::string kItem = R"({"id":"item","value":"v","type":"text"})";

// --- Time limits

TEST(TimeLimits, EachEndsItsConnectionAfterItsTime) {
  TempDir dir;
  const std::string seconds = "0.5";
  auto server =
      ServerProcess::startServing(dir.file("times.db"), {{"CORVANE_HEADER_TIMEOUT", seconds},
                                                         {"CORVANE_BODY_TIMEOUT", seconds},
                                                         {"CORVANE_IDLE_TIMEOUT", seconds},
                                                         {"CORVANE_SEND_TIMEOUT", seconds}});
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  // An answer of 12 MiB, more than loopback's socket buffers hold together.
  const std::string big(1024 * 1024, 'b');
  for (int i = 0; i < 12; ++i) {
    const std::string body =
        R"({"id":"big)" + std::to_string(i) + R"(","value":")" + big + R"(","type":"text"})";
    ASSERT_EQ(exchangeOnce(port, "POST", "/api/content?site_id=big", body)->status, 201);
  }

  enum class End { kClosedUnanswered, k408, kReset, kServed };
  struct Case {
    std::string name;
    std::function<void(RawConnection&)> act;  // what the client does before it waits
    End end;
  };
  const std::string half = "GET /health HTTP/1.1\r\nHost: x\r\nX-Hal";
  const std::vector<Case> cases = {
      {"a new connection without a request", [](RawConnection&) {}, End::kClosedUnanswered},
      {"a kept-alive connection after its answer",
       [](RawConnection& c) {
         c.send(requestText("GET", "/health"));
         c.readResponse();
       },
       End::kClosedUnanswered},
      {"half a header", [&](RawConnection& c) { c.send(half); }, End::k408},
      // Progress does not help the header: its limit counts from its first byte.
      {"a header a byte every 100 ms",
       [&](RawConnection& c) {
         for (const char byte : half) {
           if (!c.send(std::string(1, byte))) return;
           std::this_thread::sleep_for(milliseconds(100));
         }
       },
       End::k408},
      {"a body that stops",
       [](RawConnection& c) {
         c.send("POST /api/content?site_id=t HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
       },
       End::k408},
      {"a chunked body that stops",
       [](RawConnection& c) { c.send(chunkedHead("/api/content?site_id=t") + "5\r\n{\"id\""); },
       End::k408},
      // A body that keeps coming is not cut, however long it takes in all.
      {"a body a byte every 200 ms",
       [](RawConnection& c) {
         const std::string body = R"({"id":"slow","value":"v","type":"text"})";
         c.send("POST /api/content?site_id=t HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
         for (std::size_t at = 0; at < body.size(); at += 4) {
           std::this_thread::sleep_for(milliseconds(200));
           if (!c.send(body.substr(at, 4))) return;
         }
       },
       End::kServed},
      {"an answer not read",
       [](RawConnection& c) { c.send(requestText("GET", "/api/content?site_id=big")); },
       End::kReset},
  };

  struct Outcome {
    long ms = -1;  // from the start of the wait to the end
    std::optional<HttpResponse> answer;
    std::optional<std::string> rest;
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      RawConnection client(port);
      cases[i].act(client);
      const auto start = Clock::now();
      Outcome& outcome = outcomes[i];
      if (cases[i].end == End::k408 || cases[i].end == End::kServed) {
        outcome.answer = client.readResponse(false, kEndWithin);
      } else if (cases[i].end == End::kReset) {
        // The client reads nothing until the server must have given up on it.
        std::this_thread::sleep_for(kEndWithin);
      }
      outcome.rest = client.readUntilClosed(kEndWithin);
      outcome.ms = msSince(start);
    });
  }
  for (auto& client : clients) client.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& outcome = outcomes[i];
    SCOPED_TRACE(c.name);
    switch (c.end) {
      case End::kClosedUnanswered:
        ASSERT_TRUE(outcome.rest) << "still open after " << outcome.ms << " ms";
        EXPECT_EQ(*outcome.rest, "");
        break;
      case End::k408:
        ASSERT_TRUE(outcome.answer) << "no answer";
        EXPECT_EQ(outcome.answer->status, 408);
        EXPECT_EQ(outcome.answer->body, "Request timeout\n");
        EXPECT_EQ(outcome.answer->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(outcome.answer->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(outcome.answer->header("Connection"), "close");
        ASSERT_TRUE(outcome.rest) << "still open after the 408";
        EXPECT_EQ(*outcome.rest, "");
        break;
      case End::kServed:
        ASSERT_TRUE(outcome.answer) << "no answer";
        EXPECT_EQ(outcome.answer->status, 201) << outcome.answer->body;
        break;
      case End::kReset:
        // Ended by the server: what had reached the client's buffers, short of the answer.
        ASSERT_TRUE(outcome.rest) << "still open after " << outcome.ms << " ms";
        EXPECT_LT(outcome.rest->size(), 12u * 1024 * 1024);
        break;
    }
  }
  // No limit comes early: an idle connection is open for at least its time.
  RawConnection idle(port);
  const auto start = Clock::now();
  ASSERT_TRUE(idle.readUntilClosed(kEndWithin));
  const long idleMs = msSince(start);
  EXPECT_GE(idleMs, kLimit.count() - 20);  // the client's clock starts after the server's
  EXPECT_LE(idleMs, kEndWithin.count());
  EXPECT_TRUE(server->running());
  RecordProperty("idle_closed_after_ms", static_cast<int>(idleMs));
  std::printf(
      "[ figures  ] %zu ways of holding a connection ended; an idle one after %ld ms of a "
      "%lld ms limit\n",
      cases.size(), idleMs, static_cast<long long>(kLimit.count()));
}

// A time limit's setting is a number of seconds above 0; anything else stops the start.
TEST(TimeLimitSettings, AMalformedValueStopsTheStart) {
  const struct {
    std::string name, value;
  } cases[] = {
      {"CORVANE_HEADER_TIMEOUT", "abc"},   {"CORVANE_BODY_TIMEOUT", "-1"},
      {"CORVANE_IDLE_TIMEOUT", "0"},       {"CORVANE_SEND_TIMEOUT", "0.0"},
      {"CORVANE_HEADER_TIMEOUT", ""},      {"CORVANE_BODY_TIMEOUT", "1e3"},
      {"CORVANE_IDLE_TIMEOUT", "1."},      {"CORVANE_SEND_TIMEOUT", " 5"},
      {"CORVANE_HEADER_TIMEOUT", "86401"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess server({.args = {"-port", std::to_string(freePort()), "-db", dir.file("s.db")},
                          .env = {{c.name, c.value}},
                          .workingDir = {}});
    EXPECT_EQ(server.wait(), 1) << c.name << "=" << c.value;
    EXPECT_NE(server.stderrText().find("Failed to read settings: " + c.name + ": \"" + c.value +
                                       "\" is not a number of seconds above 0 and up to 86400"),
              std::string::npos)
        << server.stderrText();
  }
}

// --- Open connections under the descriptor limit

constexpr rlim_t kServerDescriptors = 1024;

// A server started with its descriptor limit lowered to kServerDescriptors, this process's own
// raised so that it can hold more connections than the server may.
std::unique_ptr<ServerProcess> startUnderDescriptorLimit(const TempDir& dir, rlim_t ours) {
  if (raiseDescriptorLimit(ours) < ours) return nullptr;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = kServerDescriptors;
  setrlimit(RLIMIT_NOFILE, &limit);
  auto server = ServerProcess::startServing(dir.file("bound.db"));
  limit.rlim_cur = saved;
  setrlimit(RLIMIT_NOFILE, &limit);
  return server;
}

bool isBusyAnswer(const std::optional<HttpResponse>& answer) {
  return answer && answer->status == 503 && answer->body == "Server busy\n" &&
         answer->header("Retry-After") == "1" && answer->header("Connection") == "close";
}

TEST(DescriptorBound, ConnectionsPastTheBoundAreAnsweredBusyAndTheServerStaysReachable) {
  constexpr int kHalfHeaders = 1100;
  TempDir dir;
  auto server = startUnderDescriptorLimit(dir, 4096);
  if (!server) GTEST_SKIP() << "this process cannot hold enough descriptors";
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();

  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kHalfHeaders; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
    clients.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ");
  }
  // Each is either held, waiting for the rest of its header, or answered busy at once.
  std::this_thread::sleep_for(milliseconds(1000));
  int refused = 0, held = 0;
  for (auto& client : clients) {
    if (client->quiet()) {
      ++held;
      continue;
    }
    auto answer = client->readResponse(false, milliseconds(2000));
    EXPECT_TRUE(isBusyAnswer(answer))
        << "an answer that is not the 503: " << (answer ? answer->status : -1);
    EXPECT_TRUE(client->readUntilClosed(milliseconds(2000))) << "left open after the 503";
    ++refused;
  }
  EXPECT_GT(refused, kHalfHeaders - static_cast<int>(kServerDescriptors));
  EXPECT_LT(held, static_cast<int>(kServerDescriptors));
  EXPECT_EQ(refused + held, kHalfHeaders);

  // A new client is answered at once: busy while the bound is full, served once there is room.
  auto start = Clock::now();
  EXPECT_TRUE(isBusyAnswer(exchangeOnce(port, "GET", "/health")));
  const long busyMs = msSince(start);
  EXPECT_LT(busyMs, 2000);
  clients.clear();
  start = Clock::now();
  std::optional<HttpResponse> health;
  while (msSince(start) < 2000 && !(health && health->status == 200)) {
    health = exchangeOnce(port, "GET", "/health");
  }
  ASSERT_TRUE(health && health->status == 200) << "not served once the half headers went away";
  const long servedMs = msSince(start);
  EXPECT_TRUE(server->running());
  RecordProperty("held", held);
  RecordProperty("refused", refused);
  std::printf(
      "[ figures  ] %d half headers under a limit of %d descriptors: %d held, %d answered "
      "503; a new client answered 503 in %ld ms, served %ld ms after the others left\n",
      kHalfHeaders, static_cast<int>(kServerDescriptors), held, refused, busyMs, servedMs);
}

TEST(DescriptorBound, IdleConnectionsMakeRoomBeforeAnyNewOneIsRefused) {
  // Together past the bound (the limit less the server's own descriptors, some 300 of the 1024
  // with SQLite's pool), but within it without most of the idle ones.
  constexpr int kIdle = 600;
  constexpr int kRequests = 400;
  TempDir dir;
  auto server = startUnderDescriptorLimit(dir, 4096);
  if (!server) GTEST_SKIP() << "this process cannot hold enough descriptors";
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();

  std::vector<std::unique_ptr<RawConnection>> idle, requests;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(milliseconds(1000));  // idle for some sweeps of the server
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(requests.back()->connected());
    requests.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ");
  }
  std::this_thread::sleep_for(milliseconds(500));  // the evictions reach their loops
  int refused = 0;
  for (auto& request : requests) refused += request->quiet() ? 0 : 1;
  int closed = 0;
  for (auto& connection : idle) {
    if (connection->quiet()) continue;
    auto rest = connection->readUntilClosed(milliseconds(2000));
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "") << "an idle connection closed with an answer";
    ++closed;
  }
  EXPECT_EQ(refused, 0) << "requests refused while idle connections were open";
  EXPECT_GE(closed, kIdle + kRequests - static_cast<int>(kServerDescriptors));
  EXPECT_LT(closed, kIdle);
  RecordProperty("idle_closed", closed);
  std::printf(
      "[ figures  ] %d idle then %d half-header connections under %d descriptors: %d idle "
      "ones closed, %d refused\n",
      kIdle, kRequests, static_cast<int>(kServerDescriptors), closed, refused);
}

// --- Chunked bodies

TEST(ChunkedBodies, EndlessSizeLinesAndTrailersAreRefused) {
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("chunks.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const int port = server->port();
  const long rssBefore = processStatus(server->pid(), "VmHWM").value_or(-1);

  const std::string head = chunkedHead("/api/content?site_id=c");
  std::string fields;
  while (fields.size() < 2400 * 1000) fields += "X-Trailer: " + std::string(100, 't') + "\r\n";
  const std::string endless(8 * 1024 * 1024, '0');
  const struct {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"a chunk extension that never ends", head + "1;ext=" + std::string(8 << 20, 'e'), 400},
      {"leading zeros that never end", head + endless, 400},
      {"a size line over the bound", head + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       400},
      {"a trailer section that never ends", head + chunk(kItem) + "0\r\n" + fields, 431},
      {"a whole trailer section over the header limit",
       head + chunk(kItem) + "0\r\n" + fields + "\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConnection client(port);
    client.send(c.bytes, milliseconds(5000));  // the server may stop reading early
    auto answer = client.readResponse(false, milliseconds(5000));
    ASSERT_TRUE(answer) << c.name << ": no answer";
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.readUntilClosed(milliseconds(5000))) << c.name << ": left open";
  }
  // Extensions and trailers within the bounds are still taken.
  RawConnection client(port);
  ASSERT_TRUE(client.send(head + "3;" + std::string(2000, 'e') + "\r\n" + kItem.substr(0, 3) +
                          "\r\n" + chunk(kItem.substr(3)) + "0\r\nX-Trailer: t\r\n\r\n"));
  auto created = client.readResponse();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  const long rssAfter = processStatus(server->pid(), "VmHWM").value_or(-1);
  EXPECT_LT(rssAfter, rssBefore + 64 * 1024) << "KiB at the peak";
  RecordProperty("peak_rss_kib", static_cast<int>(rssAfter));
  std::printf(
      "[ figures  ] 8 MiB size lines and 2.4 MB trailers refused; peak RSS %ld KiB "
      "(%ld before)\n",
      rssAfter, rssBefore);
}

TEST(ChunkedBodies, TrailerFieldsNeverStandForHeaders) {
  TempDir dir;
  auto server = ServerProcess::startServing(dir.file("trailers.db"));
  ASSERT_TRUE(server->ready()) << server->stderrText();
  const struct {
    std::string name, header, editor;
  } cases[] = {
      {"an editor only in the trailer", "", "anonymous"},
      {"an editor in the header and another in the trailer", "X-User-ID: alice\r\n", "alice"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string body =
        R"({"id":"t)" + std::to_string(n++) + R"(","value":"v","type":"text"})";
    RawConnection client(server->port());
    ASSERT_TRUE(client.send(chunkedHead("/api/content?site_id=t", c.header) + chunk(body) +
                            "0\r\nX-User-ID: mallory\r\n\r\n"));
    auto created = client.readResponse();
    ASSERT_TRUE(created) << c.name;
    ASSERT_EQ(created->status, 201) << c.name << ": " << created->body;
    EXPECT_NE(created->body.find(R"("last_edited_by":")" + c.editor + "\""), std::string::npos)
        << c.name << ": " << created->body;
  }
}

}  // namespace
}  // namespace corvane::testing
