#include "http/connection.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

#include "base/tuning.h"
#include "http/limits.h"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Beast's parser stores each field in a container that throws std::length_error for a field over
// kMaxFieldBytes, even through the overloads that report errors by code; such a field is a
// request over the header limits, not a failure of the server.
template <class Parser>
std::size_t putGuarded(Parser& parser, const beast::flat_buffer& buffer, error_code& ec) {
  try {
    return parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = beast::http::error::header_limit;
    return 0;
  }
}

}  // namespace

Connection::Connection(tcp::socket socket, const Router& router, asio::thread_pool& blocking,
                       std::function<void()> onEnd)
    : socket_(std::move(socket)), router_(router), blocking_(blocking), onEnd_(std::move(onEnd)) {}

Connection::~Connection() {
  if (onEnd_) onEnd_();
}

void Connection::start() {
  // For the direct write of an answer, which must never wait; the async steps mind the mode.
  error_code ec;
  if (socket_.non_blocking(true, ec); ec) return;
  readRequest();
}

void Connection::readRequest() {
  if (buffer_.capacity() > tuning::kKeptBufferBytes && buffer_.size() <= tuning::kKeptBufferBytes) {
    buffer_.shrink_to_fit();
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(kMaxBodyBytes);
  parser_->eager(true);
  continueSent_ = false;
  parse();  // the buffer may already hold the next request
}

void Connection::parse() {
  if (buffer_.size() > 0) {
    error_code ec;
    buffer_.consume(putGuarded(*parser_, buffer_, ec));
    if (ec && ec != beast::http::error::need_more) return refuse(ec);
    if (parser_->is_done()) return serve();
  }
  if (!continueSent_ && parser_->is_header_done()) {
    continueSent_ = true;
    const auto& head = parser_->get();
    if (head.version() >= 11 && beast::iequals(head[beast::http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinueHead.data(), kContinueHead.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (!ec) self->readMore();
                        });
      return;
    }
  }
  readMore();
}

void Connection::readMore() {
  const std::size_t size = beast::read_size(buffer_, tuning::kReadBytes);
  if (size == 0) return refuse(beast::http::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(size),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            // End of input or a failed socket, also within a request: the
                            // connection ends without an answer.
                            if (ec) return;
                            self->parse();
                          });
}

void Connection::serve() {
  Exchange exchange(router_, parser_->release());
  parser_.reset();
  if (!exchange.mayBlock()) {
    if (std::optional<Answer> answer = exchange.answerWithoutWaiting()) {
      answer_ = std::move(*answer);
      return send();
    }
  }
  asio::post(blocking_, [self = shared_from_this(), exchange = std::move(exchange),
                         loop = asio::make_work_guard(socket_.get_executor())]() mutable {
    self->answer_ = exchange.answer();
    asio::post(loop.get_executor(), [self] { self->send(); });
  });
}

void Connection::send() {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_.head),
                                                  asio::buffer(answer_.body)};
  // Most answers fit into the socket's buffer at once: written here, they spare a trip through the
  // loop's queue, and with it a poll of the loop's other sockets, for every request.
  error_code ec;
  const std::size_t written = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return;  // the client is gone: the connection ends
  if (written == asio::buffer_size(buffers)) return sent();
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(written);
  asio::async_write(socket_, rest, [self = shared_from_this()](error_code failed, std::size_t) {
    if (!failed) self->sent();
  });
}

void Connection::sent() {
  if (answer_.closeAfter) return lingeringClose();
  if (!answer_.keepAlive) {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  answer_ = Answer();
  if (buffer_.size() > 0) {
    // A pipelined request is already here: it is served from the loop, so that a long pipeline
    // does not nest one call per request.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    return;
  }
  readRequest();
}

// Answers a request that failed to parse when the failure is the client's request.
void Connection::refuse(const error_code& ec) {
  using beast::http::error;
  const bool forHead = parser_->get().method() == beast::http::verb::head;
  if (ec == error::header_limit || ec == error::buffer_overflow) {
    answer_ = protocolErrorAnswer(431, "431 Request Header Fields Too Large", forHead);
  } else if (ec == error::body_limit) {
    answer_ = protocolErrorAnswer(413, "Request body too large\n", forHead);
  } else {
    answer_ = protocolErrorAnswer(400, "400 Bad Request", forHead);
  }
  send();
}

// Half-closes, then reads what the client still sends for a bounded time and amount, so that
// closing with unread input does not reset the connection before the client has read the answer.
void Connection::lingeringClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingerTimer_.emplace(socket_.get_executor());
  lingerTimer_->expires_after(kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](error_code ec) {
    error_code cancelFailed;
    if (!ec) self->socket_.cancel(cancelFailed);
  });
  drain();
}

void Connection::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(tuning::kReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= kLingerBytes) {
                              self->lingerTimer_->cancel();
                              return;
                            }
                            self->drain();
                          });
}

}  // namespace corvane::http
