#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "base/tuning.h"
#include "http/connection.h"
#include "http/exchange.h"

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

// Answers a connection past the bound and closes it at once, from the accept loop, when too many
// refusals are closing already: what the client has sent is read first, so that the close is
// less likely to reset the connection before the answer is read; the answer fits in any
// socket's buffer.
void refuseBusy(tcp::socket& socket) {
  const int fd = socket.native_handle();
  std::array<char, 4096> discard;
  int reads = 0;
  while (reads++ < 16 && ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0) continue;
  const Answer answer = busyAnswer();
  const std::string bytes = answer.head + answer.body;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
    auto loop = std::make_unique<EventLoop>(limits_.time, perLoop_ != nullptr);
    loop->connections.start();  // before the loop's thread runs: from then on only there
    loop->thread = std::thread([context = &loop->context, &setup = perLoop_] {
      std::shared_ptr<void> held = setup ? setup(*context) : nullptr;
      context->run();
    });
    loops_.push_back(std::move(loop));
  }
  return Status::success();
}

Status Server::listenAndServe(std::int64_t port) {
  if (Status listened = listen(port); !listened) return listened;
  std::vector<EventLoop*> loops;
  {
    MutexLock lock(mutex_);
    if (!accepting_) return Status::success();  // shut down before listening began
    // The loops live at least as long as this accept loop: shutdown() waits for it to end.
    for (const auto& loop : loops_) loops.push_back(loop.get());
  }
  auto finish = [this](Status status) CORVANE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    accepting_ = false;
    changed_.notifyAll();
    return status;
  };
  auto backoff = std::chrono::milliseconds(5);
  for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
    tcp::socket socket(loops[next]->context);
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
    startConnection(std::move(socket), *loops[next]);
  }
  return finish(Status::success());
}

void Server::startConnection(tcp::socket socket, EventLoop& loop) {
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    const std::size_t maxOpen = limits_.maxOpen;
    if (openConnections() >= maxOpen - maxOpen / kIdleEvictionShare && makeRoom() &&
        openConnections() >= maxOpen) {
      // At the bound with an idle connection closing: the new one waits for it rather than
      // being refused.
      const auto until = std::chrono::steady_clock::now() + tuning::kWaitForRoom;
      const std::uint64_t noRoom = noRoom_;
      waitingForRoom_ = true;
      while (!closing_ && openConnections() >= maxOpen && noRoom_ == noRoom &&
             std::chrono::steady_clock::now() < until) {
        roomMade_.waitFor(mutex_, until - std::chrono::steady_clock::now());
      }
      waitingForRoom_ = false;
    }
    if (closing_) return;
    const bool busy = openConnections() >= maxOpen;
    // Past kMaxClosingRefusals, a refusal is answered here and closed at once.
    if (!busy || refusing_ < kMaxClosingRefusals) {
      const std::uint64_t id = nextConnectionId_++;
      connections_.emplace(id, socket.native_handle());
      if (busy) ++refusing_;
      auto connection =
          std::make_shared<Connection>(std::move(socket), router_, *blocking_, loop.connections,
                                       memory_,
                                       [this, id, busy]() CORVANE_EXCLUDES(mutex_) {
                                         MutexLock ending(mutex_);
                                         connections_.erase(id);
                                         if (busy) --refusing_;
                                         if (waitingForRoom_) roomMade_.notifyOne();
                                       });
      asio::post(loop.context, [connection = std::move(connection), busy] {
        busy ? connection->startBusy() : connection->start();
      });
      return;
    }
  }
  refuseBusy(socket);
}

// Asks the next loop that holds an idle connection to close its oldest; false when none holds
// one. Connections go to the loops in turn, so the loops' oldest are about as old, and taking the
// loops in turn closes the oldest of the server first.
bool Server::makeRoom() {
  for (std::size_t tried = 0; tried < loops_.size(); ++tried) {
    nextToMakeRoom_ = (nextToMakeRoom_ + 1) % loops_.size();
    LoopConnections& connections = loops_[nextToMakeRoom_]->connections;
    if (connections.idleCount() == 0) continue;
    asio::post(loops_[nextToMakeRoom_]->context, [this, &connections]() CORVANE_EXCLUDES(mutex_) {
      if (connections.closeOldestIdle()) return;
      MutexLock lock(mutex_);
      ++noRoom_;
      if (waitingForRoom_) roomMade_.notifyOne();
    });
    return true;
  }
  return false;
}

Server::ConnectionCounts Server::connectionCounts() const {
  MutexLock lock(mutex_);
  ConnectionCounts counts{.open = openConnections(), .idle = 0};
  for (const auto& loop : loops_) counts.idle += loop->connections.idleCount();
  // The loops change their counts as they are read, so the two may disagree for a moment.
  counts.idle = std::min(counts.idle, counts.open);
  return counts;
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
  for (auto& loop : loops) {
    asio::post(loop->context, [connections = &loop->connections] { connections->stop(); });
    loop->keep.reset();
  }
  for (auto& loop : loops) loop->thread.join();
  if (blocking) blocking->join();
  return closed;
}

}  // namespace corvane::http
