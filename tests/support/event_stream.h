// A client of GET /api/events over a real loopback socket: it sends the request, reads the
// answer's head, then the text/event-stream events one by one, every wait bounded.
//
// Thread safety: an EventStream is used by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace corvane::testing {

struct StreamEvent {
  std::string name;  // "message" when the event names none
  std::string id;
  std::string data;
};

class EventStream {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects, sends GET `target` with `headers` and reads the head of the answer (head() has a
  // status of 0 when none came within 10 s). A `receiveBuffer` above 0 sets the socket's
  // receive buffer before it connects, for a client that reads nothing.
  EventStream(int port, std::string_view target, const Headers& headers = {},
              int receiveBuffer = 0, bool readHead = true);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const HttpResponse& head() const { return head_; }

  // The next event (comments are skipped), or nullopt when the stream ends or `timeout` passes.
  std::optional<StreamEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Events until `count` have come, the stream ends or `timeout` passes in all.
  std::vector<StreamEvent> take(std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server ends the stream (a close or a reset) within `timeout`, reading and
  // dropping what comes before; the bytes read meanwhile go to `read` when given.
  bool endsWithin(std::chrono::milliseconds timeout, std::size_t* read = nullptr);
  // The stream's bytes received so far and not yet taken as events.
  const std::string& pending() const { return pending_; }
  // The comment lines (": text") that next() has passed over, as they came.
  const std::vector<std::string>& comments() const { return comments_; }

 private:
  // Reads what arrives before the deadline into pending_; false on close, error or deadline.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  HttpResponse head_;
  std::string pending_;
  std::vector<std::string> comments_;
  bool ended_ = false;
};

}  // namespace corvane::testing
