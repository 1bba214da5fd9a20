/*
 * Accepts loopback connections on one thread and reads the requests of each connection on a thread
 * of its own. A request is recorded first, then held while hanging is on, and only then given its
 * status, so a test can count POSTs that have no answer yet. The mutex guards the records, the
 * statuses and the flags, and one condition variable wakes both the held connections and a waiting
 * test. The destructor unblocks and joins the threads before it closes their descriptors.
 */
#include "e2e/webhook_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in `head`, or "".
std::string headerOf(const std::string& head, const std::string& name) {
  // The search starts at the first line break, which skips the request line. The head comes
  // without its closing blank line, so its last header ends at npos.
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return {};
}

}  // namespace

WebhookReceiver::WebhookReceiver(int port) : port_(port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    // The error text is taken before close, which may change errno. A constructor that throws gets
    // no destructor call, so the socket is closed here.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("receiver cannot listen: " + why);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WebhookReceiver::~WebhookReceiver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown makes a blocked read return while the descriptor stays reserved until its thread
    // has been joined.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
  // The acceptor appends to threads_ and connections_, so it must end before they are walked
  // without the lock.
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

std::string WebhookReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WebhookReceiver::answer(std::vector<int> first, int then) {
  std::lock_guard lock(mu_);
  first_.assign(first.begin(), first.end());
  then_ = then;
}

void WebhookReceiver::hang(bool on) {
  {
    std::lock_guard lock(mu_);
    hanging_ = on;
  }
  changed_.notify_all();
}

std::vector<WebhookReceiver::Received> WebhookReceiver::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool WebhookReceiver::awaitCount(std::size_t count, std::chrono::milliseconds limit) const {
  // Records are never removed, so the count covers the receiver's whole life, not just this wait.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

// The caller holds mu_. After answer({500, 503}) the calls return 500, 503, then 200 each time.
int WebhookReceiver::statusOfNext() {
  if (first_.empty()) return then_;
  const int status = first_.front();
  first_.pop_front();
  return status;
}

void WebhookReceiver::acceptLoop() {
  while (true) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::lock_guard lock(mu_);
    // Checked under the lock that sets it: a connection is either registered in time for the
    // destructor's shutdown or closed here.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void WebhookReceiver::serve(int fd) {
  std::string buffer;
  char chunk[16384];
  while (true) {
    // One request: its head, then Content-Length bytes of body.
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return;  // the fd is closed by the destructor
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = buffer.substr(0, headEnd);
    // The leading "0" turns a missing header into length 0 and leaves "12" as decimal 12.
    const std::size_t length = std::stoul("0" + headerOf(head, "content-length"));
    while (buffer.size() < headEnd + 4 + length) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    // In "POST /hook HTTP/1.1" the spaces are at 4 and 10, so 5 characters from index 5 give
    // "/hook".
    Received request{head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1),
                     headerOf(head, "corvane-signature"), buffer.substr(headEnd + 4, length)};
    // Bytes past this body belong to the connection's next request and stay buffered.
    buffer.erase(0, headEnd + 4 + length);
    int status = 200;
    {
      std::unique_lock lock(mu_);
      received_.push_back(std::move(request));
      changed_.notify_all();
      // The wait releases mu_, so other connections go on meanwhile.
      changed_.wait(lock, [&] { return !hanging_ || stopping_; });
      if (stopping_) return;
      status = statusOfNext();
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 2\r\n\r\nok";
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
  }
}

}  // namespace corvane::testing
