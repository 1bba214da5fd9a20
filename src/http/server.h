// The HTTP/1.1 server: a TCP listener on all interfaces, event loops serving the connections
// spread over them through one Router (most requests served on the loop itself), a pool of
// threads for the handlers of routes that may block (writes waiting for their commit), and an
// explicit shutdown that closes the listener and every live connection at once.
//
// Thread safety: listenAndServe() runs on one thread; shutdown() may be called from any other
// thread and returns after the accept loop, the event loops and the pool have ended; a later call,
// or the destructor's, finds nothing left to stop.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "http/limits.h"
#include "http/loop_connections.h"
#include "http/memory_budget.h"
#include "http/router.h"

namespace corvane::http {

// How many threads serve: as many reads, and as many waiting writes, can be in progress at once.
struct ServerThreads {
  unsigned eventLoops;
  unsigned blocking;  // for the handlers of routes that may block (Runs::kMayBlock)
};

// What each event loop's thread holds while it serves: made there before the loop serves and
// dropped there after its last connection has ended (a PostgreSQL store's pipelined reads).
using LoopSetup = std::function<std::shared_ptr<void>(boost::asio::io_context& loop)>;

class Server {
 public:
  // `router` must outlive the server. With a perLoop setup, each request that a loop answers runs
  // in a fiber of its own (base/fiber.h), which what it waits for may park, so that the loop
  // serves its other connections meanwhile.
  Server(const Router& router, ServerThreads threads, ConnectionLimits limits = {},
         LoopSetup perLoop = {})
      : router_(router),
        threads_(threads),
        limits_(limits),
        perLoop_(std::move(perLoop)),
        memory_(limits.requestMemory) {}
  ~Server() { (void)shutdown(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on TCP port `port` of every interface and accepts connections until shutdown().
  // Returns success after shutdown(), else the error of the listen step or the accept loop,
  // e.g. "listen tcp :8080: bind: Address already in use".
  Status listenAndServe(std::int64_t port) CORVANE_EXCLUDES(mutex_);

  // The connections open now (those being refused 503 apart), and of them those idle between
  // requests; both 0 before listening and after shutdown().
  struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t idle = 0;
  };
  ConnectionCounts connectionCounts() const CORVANE_EXCLUDES(mutex_);

  // Closes the listener, waits for the accept loop to stop, then shuts down every open
  // connection without waiting for requests in progress. Returns the error of closing the
  // listener, if any.
  Status shutdown() CORVANE_EXCLUDES(mutex_);

 private:
  struct EventLoop {
    EventLoop(const TimeLimits& limits, bool fibers) : connections(context, limits, fibers) {}
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep =
        boost::asio::make_work_guard(context);
    LoopConnections connections;
    std::thread thread;
  };

  Status listen(std::int64_t port) CORVANE_EXCLUDES(mutex_);
  void startConnection(boost::asio::ip::tcp::socket socket, EventLoop& loop)
      CORVANE_EXCLUDES(mutex_);
  bool makeRoom() CORVANE_REQUIRES(mutex_);
  std::size_t openConnections() const CORVANE_REQUIRES(mutex_) {
    return connections_.size() - refusing_;
  }

  const Router& router_;
  const ServerThreads threads_;
  const ConnectionLimits limits_;
  const LoopSetup perLoop_;
  MemoryBudget memory_;  // of every connection's bodies and answers in flight
  boost::asio::io_context io_;  // the acceptor's; never run, the accept loop blocks
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // set while listening

  mutable Mutex mutex_;
  CondVar changed_;
  bool closing_ CORVANE_GUARDED_BY(mutex_) = false;
  bool accepting_ CORVANE_GUARDED_BY(mutex_) = false;
  // Made when listening begins; they live until shutdown() has joined them.
  std::vector<std::unique_ptr<EventLoop>> loops_ CORVANE_GUARDED_BY(mutex_);
  std::unique_ptr<boost::asio::thread_pool> blocking_ CORVANE_GUARDED_BY(mutex_);
  std::uint64_t nextConnectionId_ CORVANE_GUARDED_BY(mutex_) = 0;
  // Live connections' descriptors, removed before the socket is closed so that shutdown()
  // never touches a descriptor that has been reused.
  std::unordered_map<std::uint64_t, int> connections_ CORVANE_GUARDED_BY(mutex_);
  // Set while the accept loop waits for an idle connection to close at the bound; a loop that
  // was asked to close one and had none counts in noRoom_.
  bool waitingForRoom_ CORVANE_GUARDED_BY(mutex_) = false;
  std::uint64_t noRoom_ CORVANE_GUARDED_BY(mutex_) = 0;
  // Of connections_, those answered 503 that are being closed: they do not count as open.
  std::size_t refusing_ CORVANE_GUARDED_BY(mutex_) = 0;
  std::size_t nextToMakeRoom_ CORVANE_GUARDED_BY(mutex_) = 0;
  CondVar roomMade_;
};

}  // namespace corvane::http
