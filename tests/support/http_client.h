// A small HTTP/1.1 client over a real loopback socket for end-to-end tests: one connection,
// kept alive across requests, plus raw byte access for malformed input.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool keepAlive = true;

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port);

  // Sends one request; "Host" and, with a body, "Content-Length" are added. Returns nullopt
  // when the connection fails or is closed before a whole answer arrives.
  std::optional<HttpResponse> request(
      std::string_view method, std::string_view target, std::string_view body = {},
      const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Writes raw bytes; false when the write fails.
  bool sendRaw(std::string_view bytes);
  // Reads one answer; `head` when it answers a HEAD request (no body follows).
  std::optional<HttpResponse> readResponse(bool head = false);
  // True when the server has closed the connection (reads end of stream within the timeout).
  bool closedByPeer(int timeoutMs = 2000);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace corvane::testing
