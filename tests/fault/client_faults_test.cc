// Clients that misbehave, against the built server: clients that go away at any point of an
// exchange, and requests that are not valid HTTP. Neither may end the process, and neither may
// keep the server from serving every other connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "fault/process_status.h"
#include "fault/raw_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

constexpr int kBigItems = 5;
constexpr std::size_t kBigValueBytes = 1024 * 1024;
const std::string kBigList = "/api/content?site_id=big";  // an answer of over 5 MB

class ClientFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = ServerProcess::startServing(dir_->file("faults.db")).release();
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    const std::string value(kBigValueBytes, 'v');
    for (int i = 0; i < kBigItems; ++i) {
      const std::string body =
          R"({"id":"item)" + std::to_string(i) + R"(","value":")" + value + R"(","type":"text"})";
      auto created = exchangeOnce(port(), "POST", "/api/content?site_id=big", body);
      ASSERT_TRUE(created && created->status == 201);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }

  // The server is alive and answers on a new connection and on `kept`.
  static void expectServing(RawConnection& kept, const std::string& after) {
    ASSERT_TRUE(server_->running()) << "after " << after << "\n" << server_->stderrText();
    auto fresh = exchangeOnce(port(), "GET", "/health");
    ASSERT_TRUE(fresh && fresh->status == 200) << "new connection after " << after;
    ASSERT_TRUE(kept.send(requestText("GET", "/health"))) << after;
    auto answer = kept.readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << "kept connection after " << after;
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* ClientFaults::dir_ = nullptr;
ServerProcess* ClientFaults::server_ = nullptr;

std::string pipelinedBurst(std::string_view target, int count) {
  const std::string one = requestText("GET", target);
  std::string burst;
  burst.reserve(one.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) burst += one;
  return burst;
}

TEST_F(ClientFaults, AClientThatGoesAwayAtAnyPointNeverEndsTheProcess) {
  struct Departure {
    std::string name;
    std::function<void(RawConnection&)> act;  // ends with the client gone
  };
  const std::string partialBody =
      "POST /api/content HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"id\":";
  const std::vector<Departure> departures = {
      {"before sending anything", [](RawConnection& c) { c.close(); }},
      {"inside the request line",
       [](RawConnection& c) {
         c.send("GET /hea");
         c.close();
       }},
      {"inside the headers",
       [](RawConnection& c) {
         c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Partial: ab");
         c.reset();
       }},
      {"inside a body",
       [&](RawConnection& c) {
         c.send(partialBody);
         c.close();
       }},
      {"inside a chunked body",
       [](RawConnection& c) {
         c.send(
             "POST /api/content HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
             "chunked\r\n\r\n100\r\n{\"id");
         c.reset();
       }},
      {"after 100 Continue, before the body",
       [](RawConnection& c) {
         c.send(
             "PUT /api/content/x?site_id=s HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\nExpect: "
             "100-continue\r\n\r\n");
         c.readResponse();
         c.close();
       }},
      {"before reading a large answer (close)",
       [](RawConnection& c) {
         c.send(requestText("GET", kBigList));
         c.close();
       }},
      {"before reading a large answer (reset)",
       [](RawConnection& c) {
         c.send(requestText("GET", kBigList));
         c.reset();
       }},
      {"while a large answer is being written",
       [](RawConnection& c) {
         c.send(requestText("GET", kBigList));
         for (int i = 0; i < 500 && c.quiet(); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         c.reset();
       }},
      {"after a pipelined burst, without reading (close)",
       [](RawConnection& c) {
         c.send(pipelinedBurst("/health", 20000), std::chrono::seconds(2));  // as much as fits
         c.close();
       }},
      {"after a pipelined burst, without reading (reset)",
       [](RawConnection& c) {
         c.send(pipelinedBurst(kBigList, 40), std::chrono::seconds(2));
         c.reset();
       }},
  };

  RawConnection kept(port());
  ASSERT_TRUE(kept.connected());
  expectServing(kept, "start");
  const long baselineThreads = settledCount(server_->pid(), threadCount).value_or(-1);
  const long baselineSockets = settledCount(server_->pid(), openSocketCount).value_or(-1);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const Departure& departure : departures) {
      RawConnection client(port());
      ASSERT_TRUE(client.connected()) << departure.name;
      departure.act(client);
      expectServing(kept, departure.name);
    }
  }
  // Every connection of a departed client ends: none is left waiting on a dead peer.
  const auto sockets =
      waitForCountAtMost(server_->pid(), openSocketCount, baselineSockets, 10000);
  EXPECT_EQ(sockets, baselineSockets);
  const auto threads = waitForCountAtMost(server_->pid(), threadCount, baselineThreads, 10000);
  EXPECT_EQ(threads, baselineThreads);
  RecordProperty("departures", static_cast<int>(departures.size()) * kRounds);
  std::printf(
      "[ figures  ] %zu kinds of departure x %d rounds, server alive, sockets back to %ld, "
      "threads to %ld\n",
      departures.size(), kRounds, sockets.value_or(-1), threads.value_or(-1));
}

// An answer larger than the socket's buffer goes out in parts as the client reads; a client that
// asks for several at once and reads late must still get each one whole and in order.
TEST_F(ClientFaults, ALateReaderGetsLargePipelinedAnswersWhole) {
  auto reference = exchangeOnce(port(), "GET", kBigList);
  ASSERT_TRUE(reference && reference->status == 200);
  ASSERT_GT(reference->body.size(), kBigItems * kBigValueBytes);

  RawConnection c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(pipelinedBurst(kBigList, 2) + requestText("GET", "/health")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's writes fill up
  for (int i = 0; i < 2; ++i) {
    auto answer = c.readResponse();
    ASSERT_TRUE(answer && answer->status == 200) << "answer " << i;
    EXPECT_TRUE(answer->body == reference->body) << "answer " << i << " differs, "
                                                 << answer->body.size() << " bytes";
  }
  auto health = c.readResponse();
  ASSERT_TRUE(health && health->status == 200);
  EXPECT_EQ(health->body, exchangeOnce(port(), "GET", "/health")->body);
}

TEST_F(ClientFaults, MalformedRequestsGetAnErrorAnswerWhileOthersAreServed) {
  struct Malformed {
    std::string name;
    std::string bytes;
    int status;         // the error answer expected before the server closes
    bool head = false;  // a HEAD request: its answer has no body
  };
  std::mt19937 random(20240601);
  std::string garbage(8192, '\0');
  for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
  garbage[0] = '\x01';  // not a method character, so the very first byte is refused
  const std::string host = "Host: x\r\n";
  std::string manyHeaders = "GET /health HTTP/1.1\r\n" + host;
  // Beast measures the limit over the header fields, after the request line: a clear margin.
  while (manyHeaders.size() < 1024 * 1024 + 64 * 1024)
    manyHeaders += "X-Filler: " + std::string(100, 'f') + "\r\n";
  manyHeaders += "\r\n";
  const std::string chunked =
      "POST /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";

  const std::vector<Malformed> cases = {
      {"binary garbage", garbage, 400},
      {"a line that is no request", "GARBAGE\r\n\r\n", 400},
      {"a request line with bare LF", "GET /health HTTP/1.1\nHost: x\n\n", 400},
      {"a header line with bare LF", "GET /health HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", 400},
      {"a NUL in a header value",
       std::string("GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 42), 400},
      {"a header name with a blank", "GET /health HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
      {"one header over 1 MiB",
       "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string(1024 * 1024 + 16, 'b') +
           "\r\n\r\n",
       431},
      {"many headers over 1 MiB together", manyHeaders, 431},
      // Beast's header container cannot hold a field of 64 KiB; such a field once ended the
      // process.
      {"a header value over 64 KiB",
       "GET /health HTTP/1.1\r\n" + host + "X-User-ID: " + std::string(70000, 'u') + "\r\n\r\n",
       431},
      {"a header name over 64 KiB",
       "GET /health HTTP/1.1\r\n" + host + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      {"a trailer over 64 KiB", chunked + "0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n",
       431},
      {"a request target over 1 MiB",
       "GET /health?" + std::string(1024 * 1024 + 16, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      {"a chunk size that is not hex", chunked + "zz\r\nab\r\n0\r\n\r\n", 400},
      {"a chunk without its CRLF", chunked + "2\r\nabXX\r\n0\r\n\r\n", 400},
      {"a chunk over the body cap", chunked + "1000001\r\n", 413},
      {"a Content-Length that is no number",
       "POST /health HTTP/1.1\r\n" + host + "Content-Length: 12a\r\n\r\n", 400},
      {"two different Content-Lengths",
       "POST /health HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"Content-Length beside chunked",
       "POST /health HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      // Without chunked as the final coding a body's end is unknown: its bytes must not be read as
      // the next request.
      {"a Transfer-Encoding not ending in chunked",
       "POST /health HTTP/1.1\r\n" + host +
           "Transfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       400},
      // HTTP/1.1 has a server refuse a request with several Host fields.
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Content-Length over the body cap",
       "POST /health HTTP/1.1\r\n" + host + "Content-Length: 16777217\r\n\r\n", 413},
      // An error answer to HEAD once carried its body, which a client reads as the next answer.
      {"HEAD without Host", "HEAD /health HTTP/1.1\r\n\r\n", 400, true},
      {"HEAD with a bad chunk",
       "HEAD /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"HEAD with a header value over 64 KiB",
       "HEAD /health HTTP/1.1\r\n" + host + "X-User-ID: " + std::string(70000, 'u') + "\r\n\r\n",
       431, true},
      {"HEAD with headers over 1 MiB", "HEAD" + manyHeaders.substr(3), 431, true},
  };

  // A keep-alive client that keeps asking while the malformed requests arrive.
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::thread other([&] {
    RawConnection kept(port());
    for (int i = 0; i < 100000 && !done; ++i) {
      auto answer = kept.send(requestText("GET", "/health")) ? kept.readResponse() : std::nullopt;
      ++(answer && answer->status == 200 ? served : failed);
    }
  });

  struct Outcome {
    std::optional<HttpResponse> answer;
    std::optional<std::string> rest;  // what came after the answer until the close
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      RawConnection client(port());
      client.send(cases[i].bytes);  // the server may stop reading early: the answer counts
      outcomes[i].answer = client.readResponse(cases[i].head);
      outcomes[i].rest = client.readUntilClosed();
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(exchangeOnce(port(), "GET", "/health"));
  done = true;
  other.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Malformed& c = cases[i];
    ASSERT_TRUE(outcomes[i].answer) << c.name << ": no answer";
    EXPECT_EQ(outcomes[i].answer->status, c.status) << c.name;
    EXPECT_EQ(outcomes[i].answer->header("Connection"), "close") << c.name;
    ASSERT_TRUE(outcomes[i].rest) << c.name << ": the connection stayed open";
    // Nothing follows the error answer: no body after a HEAD answer, no answer to smuggled bytes.
    EXPECT_EQ(*outcomes[i].rest, "") << c.name;
  }
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 0);
  RecordProperty("malformed_cases", static_cast<int>(cases.size()));
  RecordProperty("served_meanwhile", served.load());
  std::printf(
      "[ figures  ] %zu malformed requests answered with errors; %d requests served meanwhile\n",
      cases.size(), served.load());
}

}  // namespace
}  // namespace corvane::testing
