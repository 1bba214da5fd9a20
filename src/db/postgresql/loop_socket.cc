#include "db/postgresql/loop_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "base/fiber.h"

namespace corvane::db::postgresql {

namespace asio = boost::asio;
using boost::system::error_code;

bool LoopSocket::watch(int socket) {
  error_code failed;
  descriptor_.close(failed);
  const int watched = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) return false;
  descriptor_.assign(watched, failed);
  if (failed) ::close(watched);
  return !failed;
}

Result<std::unique_ptr<Connection>> LoopSocket::connect(const ConnectSettings& settings) {
  connecting_ = true;
  Result<std::unique_ptr<Connection>> opened = Connection::open(settings, *this);
  connecting_ = false;
  if (opened && !watch(PQsocket((*opened)->handle()))) {
    return Error("the store's socket cannot be watched");
  }
  return opened;
}

void LoopSocket::close() {
  error_code ignored;
  descriptor_.close(ignored);
}

bool LoopSocket::wait(int socket, For what, Deadline until) {
  if ((connecting_ || !descriptor_.is_open()) && !watch(socket)) return false;
  // The reactor reports only what arrives after it began to wait, so what is there already is
  // looked for first.
  pollfd ready{descriptor_.native_handle(),
               static_cast<short>(what == For::kReading ? POLLIN : POLLOUT), 0};
  if (::poll(&ready, 1, 0) > 0) return true;
  fiber::Parked parked;
  error_code failed;
  descriptor_.async_wait(what == For::kReading ? asio::posix::descriptor_base::wait_read
                                               : asio::posix::descriptor_base::wait_write,
                         [&](error_code ec) {
                           failed = ec;
                           parked.resume();
                         });
  if (until == kNoDeadline) {
    fiber::park(parked);
    return !failed;
  }
  // The deadline ends the wait; once the wait has ended, a deadline that came meanwhile (its
  // handler already queued) must not end the next one.
  asio::steady_timer deadline(descriptor_.get_executor(), until);
  auto waiting = std::make_shared<bool>(true);
  deadline.async_wait([this, waiting](error_code ec) {
    if (!ec && *waiting) descriptor_.cancel(ec);
  });
  fiber::park(parked);
  *waiting = false;
  deadline.cancel();
  return !failed;
}

}  // namespace corvane::db::postgresql
