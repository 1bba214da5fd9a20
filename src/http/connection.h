// One client connection on an event loop: it reads its requests in turn, serves each through the
// router, writes the answer, and closes as HTTP/1.1 and the error answers require.
//
// A request is served on the event loop's own thread unless its route may block (router.h): such
// a handler waits for a durable commit and would hold up every other connection of the loop
// meanwhile, so it runs on the blocking pool.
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

#include <functional>
#include <memory>
#include <optional>

#include "http/exchange.h"
#include "http/router.h"

namespace corvane::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `onEnd` runs when the connection is done, before its socket is closed. The router and the
  // pool must outlive the connection.
  Connection(boost::asio::ip::tcp::socket socket, const Router& router,
             boost::asio::thread_pool& blocking, std::function<void()> onEnd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Starts serving; the connection keeps itself alive until it is done.
  void start();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void readRequest();
  void parse();
  void readMore();
  void serve();
  void send();
  void sent();
  void refuse(const boost::system::error_code& ec);
  void lingeringClose();
  void drain();

  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  boost::asio::thread_pool& blocking_;
  std::function<void()> onEnd_;

  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;  // a new one for every request, as Beast's parser requires
  bool continueSent_ = false;
  Answer answer_;

  std::optional<boost::asio::steady_timer> lingerTimer_;
  std::size_t drained_ = 0;
};

}  // namespace corvane::http
