// A webhook receiver for the tests: a real HTTP/1.1 server on loopback, on a thread of its own,
// that keeps every POST it is sent and answers each with the status it is told to, or holds it
// unanswered (a receiver that hangs). It is started and stopped by the test, also on a port that
// a server already posts to (a receiver that was down and comes up).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class WebhookReceiver {
 public:
  struct Received {
    std::string target;
    std::string signature;  // the Corvane-Signature header's value
    std::string body;
  };

  // Listens on loopback at `port` (SO_REUSEADDR); throws when it cannot.
  explicit WebhookReceiver(int port);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  std::string url(const std::string& path = "/hook") const;

  // The statuses of the next answers, in order; afterwards every POST is answered `then`.
  void answer(std::vector<int> first, int then = 200);
  // While on, POSTs are kept but held unanswered until it is turned off or the receiver stops.
  void hang(bool on);

  std::vector<Received> received() const;
  // Waits, at most `limit`, until at least `count` POSTs arrived; whether they did.
  bool awaitCount(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void acceptLoop();
  void serve(int fd);
  int statusOfNext();

  const int port_;
  int listener_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  std::deque<int> first_;
  int then_ = 200;
  bool hanging_ = false;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvane::testing
