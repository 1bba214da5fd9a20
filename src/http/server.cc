#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "http/connection.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EPROTO: case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string listenError(std::int64_t port, std::string_view step, const error_code& ec) {
  return "listen tcp :" + std::to_string(port) + ": " + std::string(step) + ": " + ec.message();
}

}  // namespace

Status Server::listen(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return Error("listen tcp :" + std::to_string(port) + ": invalid port");
  }
  tcp::acceptor acceptor(io_);
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {  // no IPv6 on this host: all IPv4 interfaces
    acceptor.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error(listenError(port, "socket", ec));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return Error(listenError(port, "setsockopt", ec));
  acceptor.bind(endpoint, ec);
  if (ec) return Error(listenError(port, "bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(listenError(port, "listen", ec));

  MutexLock lock(mutex_);
  if (closing_) return Status::success();
  acceptor_.emplace(std::move(acceptor));
  accepting_ = true;
  // One of each at least: without a loop nothing is served, without a thread no unsafe request.
  blocking_ = std::make_unique<asio::thread_pool>(std::max(1u, threads_.blocking));
  for (unsigned i = 0, loops = std::max(1u, threads_.eventLoops); i < loops; ++i) {
    auto loop = std::make_unique<EventLoop>();
    loop->thread = std::thread([context = &loop->context] { context->run(); });
    loops_.push_back(std::move(loop));
  }
  return Status::success();
}

Status Server::listenAndServe(std::int64_t port) {
  if (Status listened = listen(port); !listened) return listened;
  std::vector<asio::io_context*> contexts;
  {
    MutexLock lock(mutex_);
    if (!accepting_) return Status::success();  // shut down before listening began
    // The loops live at least as long as this accept loop: shutdown() waits for it to end.
    for (const auto& loop : loops_) contexts.push_back(&loop->context);
  }
  auto finish = [this](Status status) CORVANE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    accepting_ = false;
    changed_.notifyAll();
    return status;
  };
  auto backoff = std::chrono::milliseconds(5);
  for (std::size_t next = 0;; next = (next + 1) % contexts.size()) {
    tcp::socket socket(*contexts[next]);
    error_code ec;
    acceptor_->accept(socket, ec);
    if (ec) {
      {
        MutexLock lock(mutex_);
        if (closing_) break;
      }
      if (!isTemporaryAcceptError(ec)) {
        return finish(Error("accept tcp :" + std::to_string(port) + ": " + ec.message()));
      }
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    startConnection(std::move(socket));
  }
  return finish(Status::success());
}

void Server::startConnection(tcp::socket socket) {
  auto executor = socket.get_executor();
  MutexLock lock(mutex_);
  if (closing_) return;
  const std::uint64_t id = nextConnectionId_++;
  connections_.emplace(id, socket.native_handle());
  auto connection = std::make_shared<Connection>(
      std::move(socket), router_, *blocking_, [this, id]() CORVANE_EXCLUDES(mutex_) {
        MutexLock ending(mutex_);
        connections_.erase(id);
      });
  asio::post(executor, [connection = std::move(connection)] { connection->start(); });
}

Status Server::shutdown() {
  Status closed = Status::success();
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::unique_ptr<asio::thread_pool> blocking;
  {
    MutexLock lock(mutex_);
    closing_ = true;
    if (acceptor_) {
      // Wakes the accept loop: closing a descriptor does not interrupt a blocked accept().
      ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
      while (accepting_) changed_.wait(mutex_);
      error_code ec;
      acceptor_->close(ec);
      if (ec) closed = Error(ec.message());
    }
    // Every pending read and write of a connection ends with this, and the connection with it.
    for (const auto& [id, fd] : connections_) ::shutdown(fd, SHUT_RDWR);
    loops = std::move(loops_);
    blocking = std::move(blocking_);
  }
  // A loop runs until its last connection has ended, including those whose handler is still on
  // the pool, so that nothing is still serving when the caller goes on to close the store.
  for (auto& loop : loops) loop->keep.reset();
  for (auto& loop : loops) loop->thread.join();
  if (blocking) blocking->join();
  return closed;
}

}  // namespace corvane::http
