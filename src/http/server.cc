#include "http/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/limits.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connection threads need little stack; a small one keeps thousands of idle connections cheap.
constexpr std::size_t kConnectionStackBytes = 1024 * 1024;

// Runs `task` on a new joinable thread with a small stack; nullopt when no thread can be made.
std::optional<pthread_t> spawnThread(std::function<void()> task) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  owned.release();
  return thread;
}

void joinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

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

bool send(tcp::socket& socket, std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  error_code ec;
  asio::write(socket, buffers, ec);
  return !ec;
}

bool send(tcp::socket& socket, const Answer& answer) {
  return send(socket, answer.head, answer.body);
}

// Half-closes, then reads what the client still sends for a bounded time, so that closing with
// unread input does not reset the connection before the client has read the answer.
void lingeringClose(tcp::socket& socket) {
  int fd = socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  std::array<char, 64 * 1024> scratch;
  while (drained < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Runs one of Beast's reads. Its parser stores each field in a container that throws
// std::length_error for a field over kMaxFieldBytes, even through the overloads that report errors
// by code; such a field is a request over the header limits, not a failure of the server.
template <class Read>
error_code readGuarded(Read&& read) {
  error_code ec;
  try {
    read(ec);
  } catch (const std::length_error&) {
    ec = beast::http::error::header_limit;
  }
  return ec;
}

// Answers a failed read when the failure is the client's request and not the connection.
void answerReadError(tcp::socket& socket, const error_code& ec, bool forHead) {
  using beast::http::error;
  if (ec == error::end_of_stream || ec == error::partial_message) return;
  if (ec == error::header_limit || ec == error::buffer_overflow) {
    send(socket, protocolErrorAnswer(431, "431 Request Header Fields Too Large", forHead));
  } else if (ec == error::body_limit) {
    send(socket, protocolErrorAnswer(413, "Request body too large\n", forHead));
  } else if (ec.category() == beast::http::make_error_code(error::bad_target).category()) {
    send(socket, protocolErrorAnswer(400, "400 Bad Request", forHead));
  } else {
    return;  // the connection itself failed or was shut down
  }
  lingeringClose(socket);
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
  return Status::success();
}

Status Server::listenAndServe(std::int64_t port) {
  if (Status listened = listen(port); !listened) return listened;
  {
    MutexLock lock(mutex_);
    if (!accepting_) return Status::success();  // shut down before listening began
  }
  auto finish = [this](Status status) CORVANE_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    accepting_ = false;
    changed_.notifyAll();
    return status;
  };
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    tcp::socket socket(io_);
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
  std::vector<pthread_t> ended;
  {
    MutexLock lock(mutex_);
    ended = takeEndedThreads();
  }
  joinAll(ended);  // they have left serving; joining only waits for their exit

  auto owned = std::make_shared<tcp::socket>(std::move(socket));
  MutexLock guard(mutex_);
  if (closing_) return;
  const std::uint64_t id = nextConnectionId_++;
  connections_.emplace(id, owned->native_handle());
  // Made under the lock, so the thread's last step (which takes it) finds itself registered.
  std::optional<pthread_t> thread = spawnThread([this, id, owned]() CORVANE_EXCLUDES(mutex_) {
    serveConnection(*owned);
    {
      MutexLock lock(mutex_);
      connections_.erase(id);
    }
    error_code ignored;
    owned->close(ignored);
    MutexLock lock(mutex_);
    ended_.push_back(id);
  });
  if (!thread) {
    connections_.erase(id);
    return;
  }
  threads_.emplace(id, *thread);
}

std::vector<pthread_t> Server::takeEndedThreads() {
  std::vector<pthread_t> ended;
  ended.reserve(ended_.size());
  for (std::uint64_t id : ended_) {
    auto it = threads_.find(id);
    ended.push_back(it->second);
    threads_.erase(it);
  }
  ended_.clear();
  return ended;
}

void Server::serveConnection(tcp::socket& socket) {
  beast::flat_buffer buffer;
  while (true) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    error_code ec =
        readGuarded([&](error_code& e) { beast::http::read_header(socket, buffer, parser, e); });
    if (ec) return answerReadError(socket, ec, false);
    auto& head = parser.get();
    if (!parser.is_done() && head.version() >= 11 &&
        beast::iequals(head[beast::http::field::expect], "100-continue")) {
      if (!send(socket, kContinueHead, {})) return;
    }
    if (!parser.is_done()) {
      ec = readGuarded([&](error_code& e) { beast::http::read(socket, buffer, parser, e); });
      if (ec) return answerReadError(socket, ec, head.method() == beast::http::verb::head);
    }
    Answer answer = serveRequest(router_, parser.release());
    if (!send(socket, answer)) return;
    if (answer.closeAfter) return lingeringClose(socket);
    if (!answer.keepAlive) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
  }
}

Status Server::shutdown() {
  Status closed = Status::success();
  std::vector<pthread_t> threads;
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
    for (const auto& [id, fd] : connections_) ::shutdown(fd, SHUT_RDWR);
    threads.reserve(threads_.size());
    for (const auto& [id, thread] : threads_) threads.push_back(thread);
    threads_.clear();
    ended_.clear();
  }
  // Every connection thread is joined, so none is still ending (its thread-local state, the
  // store's connections) when the caller goes on to close the store and exit.
  joinAll(threads);
  return closed;
}

}  // namespace corvane::http
