// An answer that goes on after its head: a route hands the connection a StreamSource instead of
// a body, and once the head is sent the connection becomes that source's outlet, sending what the
// source gives it until the client goes away, the source closes it, or the server shuts down.
//
// The stream is close-delimited: its head has no Content-Length and says "Connection: close", so
// it ends where the connection does.
//
// Thread safety: attach(), detach() and every call of the outlet run on the connection's event
// loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

namespace corvane::http {

// Bytes built once and shared by every stream that sends them.
using SharedBytes = std::shared_ptr<const std::string>;

// The connection's side of a stream.
class StreamOutlet {
 public:
  virtual ~StreamOutlet() = default;
  // Queues bytes to send. Past the outlet's bound on bytes waiting for a client that does not
  // read, the connection is dropped instead (and the source detached).
  virtual void send(SharedBytes bytes) = 0;
};

// What a streaming answer sends.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Once the head is sent: from now until detach() the source may call outlet.send(), on `loop`,
  // the connection's loop; the outlet lives until then.
  virtual void attach(StreamOutlet& outlet, boost::asio::any_io_executor loop) = 0;
  // The stream has ended; the source must not use the outlet again.
  virtual void detach() = 0;
};

}  // namespace corvane::http
