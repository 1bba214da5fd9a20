// A loopback TCP connection for fault tests: raw bytes in and out, every wait bounded by a
// deadline, and the ways in which real clients go away (an orderly close, a reset).
//
// Thread safety: a RawConnection is used by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace corvane::testing {

// How long any single wait of a fault test may take before it counts as a failure.
inline constexpr std::chrono::milliseconds kFaultWait{10000};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Writes all of `bytes`; false when the peer is gone or the deadline passes first.
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = kFaultWait);

  // Reads one whole answer (only its head for `head`); nullopt on a malformed answer, a close or
  // the deadline. Bytes after the answer are kept for the next call.
  std::optional<HttpResponse> readResponse(bool head = false,
                                           std::chrono::milliseconds timeout = kFaultWait);

  // Reads until the peer closes and returns everything read (kept bytes included); nullopt when
  // the connection is still open at the deadline.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = kFaultWait);

  // True when nothing has arrived and the peer has not closed: a non-blocking look.
  bool quiet();

  // Goes away at once with a reset (RST) instead of an orderly close.
  void reset();
  // Goes away with an orderly close.
  void close();

 private:
  // Reads what arrives before the deadline into pending_; false on close, error or deadline.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;  // received, not yet consumed
};

// The text of one HTTP/1.1 request with a Host header and, where there is a body or the method
// is POST or PUT, a Content-Length.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// One request on a connection of its own, every wait bounded by `timeout`.
std::optional<HttpResponse> exchangeOnce(
    int port, std::string_view method, std::string_view target, std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::chrono::milliseconds timeout = kFaultWait);

}  // namespace corvane::testing
