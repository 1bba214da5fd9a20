// A PostgreSQL connection's socket as an event loop's reactor watches it: through a duplicate of
// libpq's descriptor, the watch's own to close (libpq closes its descriptor itself when the
// connection breaks, and the number, free again, may be the next connection's before the reactor
// had let go of it). As a SocketWait it parks the calling fiber until the socket is ready, so a
// connection of the loop connects and runs its statements without blocking the loop's thread.
//
// Thread safety: everything on the loop's thread; wait() only inside a fiber.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

#include "base/result.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/location.h"

namespace corvane::db::postgresql {

class LoopSocket final : public SocketWait {
 public:
  explicit LoopSocket(boost::asio::io_context& loop) : descriptor_(loop) {}

  // Opens a connection with settings that waits in this socket (Connection::open), parking the
  // calling fiber while it connects, and watches its socket from then on; the open's error, or
  // one when the socket cannot be watched. The socket must outlive the connection.
  Result<std::unique_ptr<Connection>> connect(const ConnectSettings& settings);
  // Stops watching, its waits ended with an error.
  void close();

  bool wait(int socket, For what, Deadline until) override;

  // The watched descriptor, for waits of the loop's own handlers.
  boost::asio::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  // Watches libpq's descriptor `socket` from now on; false when it cannot be watched.
  bool watch(int socket);

  boost::asio::posix::stream_descriptor descriptor_;
  // While a connection opens, libpq may replace its socket (for another address, or a retry
  // without TLS), even under the same number, so each wait watches the one it is given afresh.
  bool connecting_ = false;
};

}  // namespace corvane::db::postgresql
