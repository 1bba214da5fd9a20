/*
 * Sends one GET over a loopback socket and cuts the bytes that come back into a head and events.
 * pending_ is the shared buffer: readMore() appends what the socket delivers, the constructor
 * takes the head off its front and next() takes one block at a time. Once a receive reports a
 * close or an error, ended_ stays set and nothing more is read. Timeouts become one absolute
 * deadline at the start of a call, so its repeated reads share a single allowance.
 */
#include "support/event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The head's status and fields; status 0 when it is not an HTTP answer's head.
HttpResponse parseHead(std::string_view head) {
  HttpResponse response;
  // "HTTP/1.1 " takes 9 characters and the status code 3, so 12 is the least that substr(9, 3)
  // needs.
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return response;
  response.status = std::stoi(std::string(head.substr(9, 3)));
  std::size_t at = head.find("\r\n");
  // `at` stands on the CRLF before the next field. In "HTTP/1.1 200 OK\r\nA: b\r\n" it starts at
  // 15, the field runs from 17 to 21, and then 21 + 2 equals the size of 23 and ends the loop.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    at = end;
  }
  return response;
}

}  // namespace

EventStream::EventStream(int port, std::string_view target, const Headers& headers,
                         int receiveBuffer, bool readHead) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
  // test process.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return;
  if (!readHead) return;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(deadline)) return;
  }
  // end + 2 keeps the CRLF of the last field, which parseHead() needs to find its end. What
  // follows the blank line already belongs to the stream and stays for next().
  head_ = parseHead(std::string_view(pending_).substr(0, end + 2));
  pending_.erase(0, end + 4);
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventStream::readMore(Clock::time_point deadline) {
  if (ended_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast drops fractions, so under a millisecond counts as expired; poll() also never gets a
  // negative timeout, which would wait forever.
  if (left.count() <= 0) return false;
  pollfd polled{fd_, POLLIN, 0};
  if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) return false;
  std::array<char, 65536> buffer;
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  pending_.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

std::optional<StreamEvent> EventStream::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // One event: its lines up to a blank line; a block of comments alone is no event.
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
      // The block keeps the first of the two line feeds, so every line in it has an end to find:
      // "id: 7\ndata: x\n\n" gives "id: 7\ndata: x\n".
      const std::string block = pending_.substr(0, end + 1);
      pending_.erase(0, end + 2);
      StreamEvent event{.name = "message", .id = {}, .data = {}};
      bool any = false;
      for (std::size_t at = 0; at < block.size();) {
        const std::size_t stop = block.find('\n', at);
        const std::string line = block.substr(at, stop - at);
        at = stop + 1;
        if (!line.empty() && line.front() == ':') comments_.push_back(line);
        if (line.empty() || line.front() == ':') continue;
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        any = true;
        if (field == "event") event.name = value;
        if (field == "id") event.id = value;
        if (field == "data") event.data += value;
      }
      if (any) return event;
    }
    // Reached only when no whole block is buffered, so events that arrived together are handed out
    // without touching the socket.
    if (!readMore(deadline)) return std::nullopt;
  }
}

std::vector<StreamEvent> EventStream::take(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<StreamEvent> events;
  while (events.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::optional<StreamEvent> event = next(left);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

bool EventStream::endsWithin(std::chrono::milliseconds timeout, std::size_t* read) {
  const auto deadline = Clock::now() + timeout;
  std::size_t total = 0;
  while (!ended_) {
    // Bytes buffered before the call are dropped with the rest but left out of the total.
    const std::size_t before = pending_.size();
    if (!readMore(deadline)) break;
    total += pending_.size() - before;
    pending_.clear();
  }
  if (read != nullptr) *read = total;
  return ended_;
}

}  // namespace corvane::testing
