// One client connection on an event loop: it reads its requests in turn, serves each through the
// router, writes the answer, and closes as HTTP/1.1 and the error answers require.
//
// A request is served on the event loop's own thread unless its route may block (router.h): such
// a handler waits for a durable commit and would hold up every other connection of the loop
// meanwhile, so it runs on the blocking pool. On a loop with fibers (LoopConnections::fibers) the
// request is served in a fiber of its own, which a statement may park until its result comes.
//
// What it holds of a large body or answer is counted against the server's memory budget
// (http/memory_budget.h): a request past it is answered 503.
//
// Each connection is a member of its loop's LoopConnections, which ends it at its deadline: the
// time limits of http/limits.h, for a request that does not arrive (408), a connection on which
// none begins, and an answer the client does not read.
//
// Thread safety: a connection's steps all run on its socket's event loop, one at a time; only
// the handler of a route that may block runs elsewhere, while no step of the connection is
// pending.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "http/exchange.h"
#include "http/limits.h"
#include "http/loop_connections.h"
#include "http/memory_budget.h"
#include "http/router.h"
#include "http/stream.h"

namespace corvane::http {

class Connection : public std::enable_shared_from_this<Connection>,
                   public LoopHook,
                   private StreamOutlet {
 public:
  // `onEnd` runs when the connection is done, before its socket is closed. The router, the pool,
  // the loop's set (that of the socket's loop) and the memory budget must outlive the
  // connection.
  Connection(boost::asio::ip::tcp::socket socket, const Router& router,
             boost::asio::thread_pool& blocking, LoopConnections& loop, MemoryBudget& memory,
             std::function<void()> onEnd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Starts serving; the connection keeps itself alive until it is done.
  void start();
  // Instead of serving, answers 503 "Server busy" and closes as after any error answer.
  void startBusy();

  // For the loop's sweep: what the connection waits for, until when, and its end at that time
  // (408 for a request, a close without an answer for an idle connection, a reset for an answer
  // not read). A connection that expired is untimed.
  Phase phase() const { return phase_; }
  LoopConnections::Clock::time_point deadline() const { return deadline_; }
  void expire();
  // For the sweep, on a streaming connection: sends a comment when the stream has been quiet for
  // tuning::kStreamKeepAlive.
  void keepStreamAlive();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // Beast calls it for every chunk-size line; the last one comes before the trailer fields.
  struct ChunkHeaderSeen {
    Connection* connection;
    void operator()(std::uint64_t size, boost::beast::string_view extensions,
                    boost::system::error_code& ec) const;
  };

  void enter(Phase phase, std::chrono::nanoseconds limit);
  void readRequest();
  void parse();
  void readMore();
  void received(std::size_t bytes);
  boost::system::error_code chunkedTailFault() const;
  boost::system::error_code dropTrailers();
  // Whether the body being received fits the memory budget, counted as it grows.
  bool bodyFits();
  void serve();
  // Answers on the loop, or sends the request on to the blocking pool when it would wait there.
  void serveOnLoop(Exchange& exchange);
  void serveBlocking(Exchange& exchange);
  // Sends `answer` once the budget has room for it (a 503 when it has none).
  void answerWith(Answer answer);
  void send();
  void writeRest();
  void sent();
  void timedOut();
  void refuse(const boost::system::error_code& ec);
  void lingeringClose();
  void drain();

  // A streaming answer, once its head is sent: the source's bytes go out as the client reads
  // them, at most tuning::kMaxStreamBacklogBytes waiting, while a read watches for the client's
  // end.
  void startStream();
  void send(SharedBytes bytes) override;
  void writeStream();
  void streamed(std::size_t bytes);
  void watchStreamClient();
  // Detaches the source and ends the connection; safe to repeat.
  void endStream();

  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  boost::asio::thread_pool& blocking_;
  LoopConnections& loop_;
  std::function<void()> onEnd_;

  boost::beast::flat_buffer buffer_{kMaxReadBufferBytes};
  std::optional<Parser> parser_;  // a new one for every request, as Beast's parser requires
  BudgetShare held_;  // of the body being received, then of the answer being sent
  ChunkHeaderSeen chunkHeaderSeen_{this};
  bool headerDone_ = false;
  std::optional<std::size_t> headerFields_;  // of a chunked request, once its last chunk is seen
  Answer answer_;
  std::size_t written_ = 0;

  Phase phase_ = Phase::kUntimed;
  LoopConnections::Clock::time_point deadline_ = LoopConnections::Clock::time_point::max();
  std::optional<Phase> expiredIn_;

  std::optional<boost::asio::steady_timer> lingerTimer_;
  std::size_t drained_ = 0;

  std::shared_ptr<StreamSource> stream_;  // of a streaming answer, until the connection goes
  bool streaming_ = false;                // attached to stream_
  std::deque<SharedBytes> streamQueue_;   // to send; the front's first streamOffset_ bytes are sent
  std::size_t streamOffset_ = 0;
  std::size_t streamWaiting_ = 0;  // bytes queued and not yet sent
  bool streamWriting_ = false;
  LoopConnections::Clock::time_point streamedAt_;  // when bytes were last queued
};

}  // namespace corvane::http
