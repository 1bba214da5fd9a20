// The HTTP/1.1 server: a TCP listener on all interfaces, one thread per connection serving that
// connection's requests in turn through one Router, and an explicit shutdown that closes the
// listener and every live connection at once.
//
// Thread safety: listenAndServe() runs on one thread; shutdown() may be called from any other
// thread, once, and returns after the accept loop and every connection thread have ended.
#pragma once

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/mutex.h"
#include "http/router.h"

namespace corvane::http {

class Server {
 public:
  // `router` must outlive the server.
  explicit Server(const Router& router) : router_(router) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on TCP port `port` of every interface and accepts connections until shutdown().
  // Returns success after shutdown(), else the error of the listen step or the accept loop,
  // e.g. "listen tcp :8080: bind: Address already in use".
  Status listenAndServe(std::int64_t port) CORVANE_EXCLUDES(mutex_);

  // Closes the listener, waits for the accept loop to stop, then shuts down every open
  // connection without waiting for requests in progress. Returns the error of closing the
  // listener, if any.
  Status shutdown() CORVANE_EXCLUDES(mutex_);

 private:
  Status listen(std::int64_t port) CORVANE_EXCLUDES(mutex_);
  void startConnection(boost::asio::ip::tcp::socket socket) CORVANE_EXCLUDES(mutex_);
  void serveConnection(boost::asio::ip::tcp::socket& socket);
  std::vector<pthread_t> takeEndedThreads() CORVANE_REQUIRES(mutex_);

  const Router& router_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // set while listening

  Mutex mutex_;
  CondVar changed_;
  bool closing_ CORVANE_GUARDED_BY(mutex_) = false;
  bool accepting_ CORVANE_GUARDED_BY(mutex_) = false;
  std::uint64_t nextConnectionId_ CORVANE_GUARDED_BY(mutex_) = 0;
  // Live connections' descriptors, removed before the socket is closed so that shutdown()
  // never touches a descriptor that has been reused.
  std::unordered_map<std::uint64_t, int> connections_ CORVANE_GUARDED_BY(mutex_);
  // Every connection thread not yet joined, and those of them that have ended; ended ones are
  // joined when the next connection starts, the rest at shutdown.
  std::unordered_map<std::uint64_t, pthread_t> threads_ CORVANE_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> ended_ CORVANE_GUARDED_BY(mutex_);
};

}  // namespace corvane::http
