// One request/answer exchange without the socket: a parsed HTTP request goes through the router
// and comes back as the bytes to send. Kept apart from the connection loop so that the whole
// path from parsed bytes to answer bytes can be exercised without a network.
//
// Thread safety: an Exchange is used by one thread at a time (it may move from the event loop to
// the blocking pool between its two steps); the router is only read.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace corvane::http {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

struct Answer {
  std::string head;  // status line and headers, ending with the blank line
  std::string body;  // what follows the head: empty for HEAD and for bodiless statuses
  bool keepAlive = true;
  bool closeAfter = false;  // an error answer: close the connection after sending
  // What follows the head in place of a body, until the connection ends (http/stream.h).
  std::shared_ptr<StreamSource> stream;
};

// One request, in two steps: made from the parsed message, where its target is read and its route
// found; then answered, by the route's handler or the router, with Date, Content-Length and, where
// needed, Connection headers. A request the router cannot take (a malformed target, no Host in
// HTTP/1.1, several Hosts, or a Transfer-Encoding that does not end in chunked) gets a 400 answer
// that closes the connection. `router` must outlive the exchange.
class Exchange {
 public:
  Exchange(const Router& router, RequestMessage&& message);

  // Whether answering may wait (the route says so), and so belongs on the blocking pool.
  bool mayBlock() const { return !refused_ && match_.mayBlock(); }

  // Serves the request and renders its answer; once, or once more after answerWithoutWaiting()
  // gave up.
  Answer answer();

  // The same on a thread that must not wait (an event loop, base/waiting.h): nullopt when
  // something would have waited, and then answer() belongs on the blocking pool.
  std::optional<Answer> answerWithoutWaiting();

 private:
  const Router& router_;
  Request request_;
  Router::Match match_;
  bool keepAlive_;
  unsigned version_;
  bool refused_ = false;  // the 400 answer of a request the router cannot take
};

// Both steps at once.
Answer serveRequest(const Router& router, RequestMessage&& message);

// A plain-text error answer for a request that never reached the router; it closes. For a HEAD
// request (`forHead`) the body is announced but not sent, as for every answer to HEAD.
Answer protocolErrorAnswer(int status, std::string_view body, bool forHead);

// The 503 answer of a connection past the server's bound, sent before any request is read:
// "Server busy", to be tried again in a second.
Answer busyAnswer();

}  // namespace corvane::http
