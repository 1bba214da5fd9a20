#include "http/connection.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>

#include "base/fiber.h"
#include "base/tuning.h"
#include "http/limits.h"
#include "http/request_metrics.h"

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

// The bytes a field takes in a request, as "Name: value" and its CRLF.
std::size_t fieldBytes(const beast::http::fields::value_type& field) {
  return field.name_string().size() + field.value().size() + 4;
}

std::size_t headerBytes(const beast::http::fields& fields, std::size_t count) {
  std::size_t bytes = 0;
  for (auto it = fields.begin(); count > 0 && it != fields.end(); ++it, --count) {
    bytes += fieldBytes(*it);
  }
  return bytes;
}

}  // namespace

Connection::Connection(tcp::socket socket, const Router& router, asio::thread_pool& blocking,
                       LoopConnections& loop, MemoryBudget& memory, std::function<void()> onEnd)
    : socket_(std::move(socket)),
      router_(router),
      blocking_(blocking),
      loop_(loop),
      onEnd_(std::move(onEnd)),
      held_(memory) {}

Connection::~Connection() {
  if (streaming_) stream_->detach();
  if (phase_ == Phase::kIdle) loop_.idleEnds();
  if (onEnd_) onEnd_();
}

void Connection::start() {
  // For the direct write of an answer, which must never wait; the async steps mind the mode.
  error_code ec;
  if (socket_.non_blocking(true, ec); ec) return;
  loop_.add(*this);
  readRequest();
}

void Connection::startBusy() {
  error_code ec;
  if (socket_.non_blocking(true, ec); ec) return;
  loop_.add(*this);
  answer_ = busyAnswer();
  send();
}

void Connection::enter(Phase phase, std::chrono::nanoseconds limit) {
  if (phase_ == Phase::kIdle) loop_.idleEnds();
  if (phase == Phase::kIdle) loop_.idleBegins();
  phase_ = phase;
  deadline_ = phase == Phase::kUntimed || phase == Phase::kStreaming
                  ? LoopConnections::Clock::time_point::max()
                  : loop_.now() + limit;
}

void Connection::expire() {
  expiredIn_ = phase_;
  enter(Phase::kUntimed, {});
  error_code ignored;
  // An answer the client does not read is dropped with a reset rather than left to the kernel.
  if (*expiredIn_ == Phase::kSending)
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.cancel(ignored);
}

// The step that a deadline cancelled ends here: a request that did not arrive in time is
// answered 408; an idle connection, or one whose client does not read, just ends.
void Connection::timedOut() {
  if (*expiredIn_ != Phase::kRequest) return;
  expiredIn_.reset();
  refuse(beast::error::timeout);
}

void Connection::readRequest() {
  if (buffer_.capacity() > tuning::kKeptBufferBytes && buffer_.size() <= tuning::kKeptBufferBytes) {
    buffer_.shrink_to_fit();
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(kMaxBodyBytes);
  parser_->eager(true);
  parser_->on_chunk_header(chunkHeaderSeen_);
  headerDone_ = false;
  headerFields_.reset();
  // The buffer may already hold the next request, which has then begun.
  if (buffer_.size() == 0) {
    enter(Phase::kIdle, loop_.limits().idle);
  } else {
    enter(Phase::kRequest, loop_.limits().header);
  }
  parse();
}

void Connection::ChunkHeaderSeen::operator()(std::uint64_t size, beast::string_view extensions,
                                             error_code& ec) const {
  // A line that came whole within one read; one still waiting is chunkedTailFault()'s.
  if (extensions.size() > kMaxChunkLineBytes) {
    ec = beast::http::error::bad_chunk_extension;
    return;
  }
  if (size != 0) return;
  const auto& fields = connection->parser_->get().base();
  connection->headerFields_ = static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

void Connection::parse() {
  if (buffer_.size() > 0) {
    error_code ec;
    buffer_.consume(putGuarded(*parser_, buffer_, ec));
    if (ec && ec != beast::http::error::need_more) return refuse(ec);
    if (parser_->is_header_done() && !bodyFits()) {
      countUnrouted(parser_->get().method_string(), 503);
      answer_ = busyAnswer();
      return send();
    }
    if (parser_->is_done()) {
      if (error_code fault = dropTrailers(); fault) return refuse(fault);
      return serve();
    }
    if (ec && parser_->is_header_done() && parser_->chunked()) {
      if (error_code fault = chunkedTailFault(); fault) return refuse(fault);
    }
  }
  if (!headerDone_ && parser_->is_header_done()) {
    headerDone_ = true;
    deadline_ = loop_.now() + loop_.limits().body;
    const auto& head = parser_->get();
    if (head.version() >= 11 && beast::iequals(head[beast::http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinueHead.data(), kContinueHead.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->expiredIn_) return self->timedOut();
                          if (!ec) self->readMore();
                        });
      return;
    }
  }
  readMore();
}

// What the buffer holds of a chunked body that the parser could not take yet begins with a
// chunk-size line (after the CRLF that ends the chunk before it). A line longer than
// kMaxChunkLineBytes is refused; a whole line left over is the last chunk's, whose trailer
// section has not ended yet: it counts against the header limit together with the headers.
error_code Connection::chunkedTailFault() const {
  std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const std::size_t end = pending.find("\r\n");
  if ((end == std::string_view::npos ? pending.size() : end) > kMaxChunkLineBytes) {
    return beast::http::error::bad_chunk;
  }
  if (end == std::string_view::npos) return {};
  const auto& fields = parser_->get().base();
  const std::size_t trailer = pending.size() - end - 2;
  if (headerBytes(fields, SIZE_MAX) + trailer > kMaxHeaderBytes) {
    return beast::http::error::header_limit;
  }
  return {};
}

// Beast adds a chunked request's trailer fields to its header fields; a trailer may not stand for
// a header (a X-User-ID sent there is not the editor), so they are dropped, once counted against
// the header limit.
error_code Connection::dropTrailers() {
  if (!headerFields_) return {};
  auto& fields = parser_->get().base();
  std::size_t bytes = headerBytes(fields, *headerFields_);
  auto it = fields.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(*headerFields_));
  while (it != fields.end()) {
    bytes += fieldBytes(*it);
    it = fields.erase(it);
  }
  if (bytes > kMaxHeaderBytes) return beast::http::error::header_limit;
  return {};
}

void Connection::readMore() {
  const std::size_t size = beast::read_size(buffer_, tuning::kReadBytes);
  if (size == 0) return refuse(beast::http::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(size),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (self->expiredIn_) return self->timedOut();
                            // End of input or a failed socket, also within a request: the
                            // connection ends without an answer.
                            if (ec) return;
                            self->received(n);
                            self->parse();
                          });
}

// Bytes that arrive begin a request on an idle connection, and are progress within a body.
void Connection::received(std::size_t bytes) {
  if (bytes == 0) return;
  if (phase_ == Phase::kIdle) {
    enter(Phase::kRequest, loop_.limits().header);
  } else if (headerDone_) {
    deadline_ = loop_.now() + loop_.limits().body;
  }
}

// A body of known length is counted whole as its head arrives (the parser makes room for all of
// it at once); a chunked one in steps as it grows.
bool Connection::bodyFits() {
  const auto length = parser_->content_length();
  const std::size_t body =
      length ? static_cast<std::size_t>(*length) : parser_->get().body().size();
  if (body <= kUncountedBytes || body <= held_.bytes()) return true;
  return held_.hold(length ? body : (body / kChunkedBodyStep + 1) * kChunkedBodyStep);
}

void Connection::serve() {
  enter(Phase::kUntimed, {});
  Exchange exchange(router_, parser_->release());
  parser_.reset();
  if (exchange.mayBlock()) return serveBlocking(exchange);
  if (loop_.fibers() && !fiber::inFiber()) {
    // The fiber holds the connection until it ends, answered or sent to the pool.
    return fiber::start([self = shared_from_this(), exchange = std::move(exchange)]() mutable {
      self->serveOnLoop(exchange);
    });
  }
  serveOnLoop(exchange);
}

void Connection::serveOnLoop(Exchange& exchange) {
  if (std::optional<Answer> answer = exchange.answerWithoutWaiting()) {
    return answerWith(std::move(*answer));
  }
  serveBlocking(exchange);
}

// The exchange moves on to the pool.
void Connection::serveBlocking(Exchange& exchange) {
  asio::post(blocking_, [self = shared_from_this(), exchange = std::move(exchange),
                         loop = asio::make_work_guard(socket_.get_executor())]() mutable {
    Answer answer = exchange.answer();
    // The connection's last owner must be on its loop: it leaves the loop's set as it goes, which
    // only the loop's own thread may change.
    asio::post(loop.get_executor(), [self = std::move(self), answer = std::move(answer)]() mutable {
      self->answerWith(std::move(answer));
    });
  });
}

// The request's body is gone with its exchange: the share now stands for the answer, which a
// client that reads slowly may keep for as long as the send limit allows.
void Connection::answerWith(Answer answer) {
  held_.hold(0);
  const std::size_t bytes = answer.head.size() + answer.body.size();
  answer_ = bytes <= kUncountedBytes || held_.hold(bytes) ? std::move(answer) : busyAnswer();
  send();
}

void Connection::send() {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_.head),
                                                  asio::buffer(answer_.body)};
  // Most answers fit into the socket's buffer at once: written here, they spare a trip through the
  // loop's queue, and with it a poll of the loop's other sockets, for every request.
  error_code ec;
  written_ = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) return;  // the client is gone: the connection ends
  if (written_ == asio::buffer_size(buffers)) return sent();
  enter(Phase::kSending, loop_.limits().send);
  writeRest();
}

// Writes the rest of the answer as the client reads it; each part written moves the deadline.
void Connection::writeRest() {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_.head),
                                                  asio::buffer(answer_.body)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(written_);
  socket_.async_write_some(rest, [self = shared_from_this()](error_code failed, std::size_t n) {
    if (failed || self->expiredIn_) return;
    self->written_ += n;
    if (self->written_ == self->answer_.head.size() + self->answer_.body.size()) {
      return self->sent();
    }
    self->deadline_ = self->loop_.now() + self->loop_.limits().send;
    self->writeRest();
  });
}

void Connection::sent() {
  held_.hold(0);
  if (answer_.stream) return startStream();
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

// Answers a request that failed to parse, or did not arrive in time, when the failure is the
// client's request.
void Connection::refuse(const error_code& ec) {
  using beast::http::error;
  const bool forHead = parser_->get().method() == beast::http::verb::head;
  int status = 400;
  std::string_view body = "400 Bad Request";
  if (ec == error::header_limit || ec == error::buffer_overflow) {
    status = 431;
    body = "431 Request Header Fields Too Large";
  } else if (ec == beast::error::timeout) {
    status = 408;
    body = "Request timeout\n";
  } else if (ec == error::body_limit) {
    status = 413;
    body = "Request body too large\n";
  }
  countUnrouted(parser_->get().method_string(), status);
  answer_ = protocolErrorAnswer(status, body, forHead);
  send();
}

// Half-closes, then reads what the client still sends for a bounded time and amount, so that
// closing with unread input does not reset the connection before the client has read the answer.
void Connection::lingeringClose() {
  enter(Phase::kUntimed, {});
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

void Connection::startStream() {
  stream_ = std::move(answer_.stream);
  streaming_ = true;
  answer_ = Answer();
  enter(Phase::kStreaming, {});
  streamedAt_ = loop_.now();
  watchStreamClient();
  stream_->attach(*this, socket_.get_executor());
}

// What the client sends on a stream is read and dropped; its end, or the server's shutdown of
// the socket, ends the stream.
void Connection::watchStreamClient() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(tuning::kReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec || !self->streaming_) return self->endStream();
                            self->watchStreamClient();
                          });
}

void Connection::send(SharedBytes bytes) {
  if (!streaming_) return;
  streamWaiting_ += bytes->size();
  streamQueue_.push_back(std::move(bytes));
  streamedAt_ = loop_.now();
  if (streamWaiting_ > tuning::kMaxStreamBacklogBytes) {
    // A client that does not read is reset.
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    return endStream();
  }
  if (!streamWriting_) writeStream();
}

void Connection::writeStream() {
  // Written directly while the socket's buffer has room, as answers are (see send()).
  std::array<asio::const_buffer, tuning::kStreamWriteBuffers> buffers;
  std::size_t count = 0;
  for (auto it = streamQueue_.begin(); it != streamQueue_.end() && count < buffers.size(); ++it) {
    buffers[count] = asio::buffer(**it) + (count == 0 ? streamOffset_ : 0);
    ++count;
  }
  const auto pending = std::span(buffers.data(), count);
  error_code ec;
  const std::size_t written = socket_.write_some(pending, ec);
  if (ec && ec != asio::error::would_block) return endStream();
  streamed(written);
  if (streamQueue_.empty()) return;
  streamWriting_ = true;
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code failed) {
    self->streamWriting_ = false;
    if (failed || !self->streaming_) return self->endStream();
    self->writeStream();
  });
}

void Connection::streamed(std::size_t bytes) {
  streamWaiting_ -= bytes;
  while (bytes > 0) {
    const std::size_t rest = streamQueue_.front()->size() - streamOffset_;
    if (bytes < rest) {
      streamOffset_ += bytes;
      return;
    }
    bytes -= rest;
    streamOffset_ = 0;
    streamQueue_.pop_front();
  }
}

void Connection::keepStreamAlive() {
  static const SharedBytes comment = std::make_shared<const std::string>(": keep-alive\n\n");
  if (streaming_ && streamQueue_.empty() && loop_.now() - streamedAt_ >= tuning::kStreamKeepAlive)
    send(comment);
}

// The source is detached at once but kept until the connection goes: endStream() may run inside
// one of its calls to send().
void Connection::endStream() {
  if (streaming_) {
    streaming_ = false;
    stream_->detach();
  }
  streamQueue_.clear();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

}  // namespace corvane::http
