/*
 * Writes requests as plain text to one blocking loopback socket and has Beast parse the answers.
 * request() is sendRaw() followed by readResponse(), which can also be called on their own.
 * buffer_ carries bytes received beyond one answer over to the next read, so it lasts as long as
 * the connection.
 */
#include "support/http_client.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace corvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpResponse::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += boost::beast::iequals(entry.first, name) ? 1 : 0;
  return count;
}

HttpClient::HttpClient(int port) : socket_(io_) {
  boost::system::error_code ec;
  // The error is not reported here; a failed connect shows at the first write, which makes
  // request() return nullopt.
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(port)), ec);
}

std::optional<HttpResponse> HttpClient::request(
    std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [key, value] : headers) text.append(key).append(": ").append(value).append("\r\n");
  // POST and PUT state a length of 0 even without a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  if (!sendRaw(text)) return std::nullopt;
  return readResponse(method == "HEAD");
}

bool HttpClient::sendRaw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<HttpResponse> HttpClient::readResponse(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a length though no body follows; without this the parser would
  // wait for those bytes.
  parser.skip(head);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  if (ec) return std::nullopt;
  auto message = parser.release();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  response.keepAlive = message.keep_alive();
  return response;
}

bool HttpClient::closedByPeer(int timeoutMs) {
  // Bytes already buffered are an answer not yet read, so the connection does not count as closed.
  if (buffer_.size() > 0) return false;
  pollfd entry{socket_.native_handle(), POLLIN, 0};
  // poll() reports both data and end of stream as readable; reading one byte tells them apart, and
  // consumes that byte if it was data.
  if (::poll(&entry, 1, timeoutMs) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

}  // namespace corvane::testing
