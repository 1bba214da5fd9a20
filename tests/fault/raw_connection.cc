/*
 * Speaks HTTP/1.1 over a plain loopback socket, so that tests control the exact bytes sent and see
 * how a connection ends. The socket is non-blocking: each operation tries first and polls only
 * when it would block, against one deadline for the whole call. Received bytes collect in
 * pending_, from which readResponse() takes one answer and leaves the rest for the next call.
 */
#include "fault/raw_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>

namespace corvane::testing {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Never negative, since poll() would take a negative timeout as waiting without end.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// On failure fd_ is left unset, and the other methods treat a negative fd_ as not connected.
RawConnection::RawConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Small writes go out at once instead of being held back to be merged. Non-blocking mode is set
  // only now, so that connect() above could simply wait.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL: a server that went away must fail the write, not end the test with SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A full send buffer or an interrupting signal is no failure; anything else ends the write.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd entry{fd_, POLLOUT, 0};
    if (::poll(&entry, 1, millisecondsLeft(deadline)) <= 0) return false;
  }
  return fd_ >= 0;
}

// Returns after the first bytes that arrive, however few. False means a close, an error or the
// deadline, which callers cannot tell apart.
bool RawConnection::readMore(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, millisecondsLeft(deadline)) <= 0) return false;
  }
}

std::optional<HttpResponse> RawConnection::readResponse(bool head,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // a Location may be long
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // An answer to HEAD may announce a length without sending a body, and the parser would otherwise
  // wait for it.
  parser.skip(head);
  // Without this, put() would stop after the header and the loop would wait for more bytes while
  // the body already lay in pending_.
  parser.eager(true);
  while (!parser.is_done()) {
    beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
    // If 120 of 150 bytes were used, the other 30 stay as the start of the next answer.
    pending_.erase(0, used);
    if (parser.is_done()) break;
    if (ec && ec != beast::http::error::need_more) return std::nullopt;
    if (!readMore(deadline)) return std::nullopt;
  }
  const auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  response.keepAlive = message.keep_alive();
  return response;
}

// Includes bytes left over from earlier reads. On a timeout the result is nullopt, but what
// arrived stays in pending_.
std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return std::nullopt;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got > 0) {
      pending_.append(chunk.data(), static_cast<std::size_t>(got));
      continue;
    }
    // An orderly close or a reset: either way the server is done with the connection.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return std::exchange(pending_, {});
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, millisecondsLeft(deadline)) <= 0) return std::nullopt;
  }
}

bool RawConnection::quiet() {
  if (fd_ < 0 || !pending_.empty()) return false;
  char byte;
  // Peeking leaves a waiting byte for the next read. An orderly close gives 0 and so does not
  // count as quiet.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno == EAGAIN;
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  linger abort{1, 0};  // close() now sends RST and drops unsent data
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

// May be called repeatedly: reset() closes, and the destructor then finds nothing left to do.
void RawConnection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// Headers and target are copied unchecked and unescaped, which lets a test send a NUL or invalid
// bytes.
std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [key, value] : headers)
    text.append(key).append(": ").append(value).append("\r\n");
  // A POST or PUT without a body still states a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

std::optional<HttpResponse> exchangeOnce(
    int port, std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  // The timeout applies to sending and to reading separately, so a call may take up to twice as
  // long.
  if (!connection.send(requestText(method, target, body, headers), timeout)) return std::nullopt;
  return connection.readResponse(method == "HEAD", timeout);
}

}  // namespace corvane::testing
