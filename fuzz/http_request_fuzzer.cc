// Whole HTTP requests through the server's own path: the bytes are parsed with Beast's request
// parser under the server's limits, then each request goes through serveRequest with the real
// route table, middleware and content handlers over a real in-memory SQLite store. An input may
// hold several pipelined requests, so that a create, an update and a rollback can meet in one run;
// the store is emptied after every input so that each input behaves the same whenever it runs.
// Properties: nothing crashes or leaks; every answer is a well-formed HTTP/1.1 response whose
// Content-Length matches its body; every JSON answer is valid JSON in strict UTF-8; a 405 names
// the allowed methods in one Allow header; the answer to HEAD is that to the same request as GET
// (its Date aside) without the body.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // header-only use of the JSON library, compiled once here
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/content_handler.h"
#include "db/database.h"
#include "fuzz_check.h"
#include "http/exchange.h"
#include "http/limits.h"
#include "server/routes.h"

namespace {

using namespace corvane;
namespace beast = boost::beast;

struct Harness {
  std::unique_ptr<db::Database> database;
  std::unique_ptr<api::ContentHandler> content;
  std::unique_ptr<http::Router> router;
};

Harness& harness() {
  static Harness* const instance = [] {
    auto opened = db::NewDatabase(":memory:");
    FUZZ_CHECK(opened.ok());
    auto* made = new Harness{std::move(*opened), nullptr, nullptr};
    made->content = std::make_unique<api::ContentHandler>(*made->database);
    made->router = server::buildRouter(*made->content);
    return made;
  }();
  return *instance;
}

void emptyStore() {
  for (std::string_view statement :
       {"DELETE FROM content", "DELETE FROM content_versions", "DELETE FROM sqlite_sequence"}) {
    FUZZ_CHECK(harness().database->sqlite()->pool().ExecContext(statement, {}).ok());
  }
}

// Parses one request from the front of `input` as the connection loop does; the bytes it took,
// or 0 when the input holds no complete, valid request.
std::size_t parseRequest(std::string_view input, http::RequestMessage& out) {
  beast::http::request_parser<beast::http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(http::kMaxHeaderBytes));
  parser.body_limit(http::kMaxBodyBytes);
  parser.eager(true);
  std::size_t used = 0;
  try {
    while (!parser.is_done()) {
      beast::error_code ec;
      const std::size_t n =
          parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
      used += n;
      if (ec || n == 0) return 0;
    }
  } catch (const std::length_error&) {  // a field over kMaxFieldBytes, refused as the server does
    return 0;
  }
  out = parser.release();
  return used;
}

// The answer must read as one complete response, its end known from its own headers.
void checkAnswer(const http::Answer& answer, bool head) {
  const std::string bytes = answer.head + answer.body;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // a Location may be long
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.skip(head);
  parser.eager(true);
  std::size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    FUZZ_CHECK(!ec && n > 0);
    used += n;
  }
  FUZZ_CHECK(used == bytes.size());
  const auto& message = parser.get();
  FUZZ_CHECK(message.count(beast::http::field::date) == 1);
  if (message.result_int() == 405) {
    FUZZ_CHECK(message.count(beast::http::field::allow) == 1 &&
               !message[beast::http::field::allow].empty());
  }
  if (message[beast::http::field::content_type] == "application/json" && !message.body().empty()) {
    boost::json::error_code invalid;
    (void)boost::json::parse(message.body(), invalid);  // strict: invalid UTF-8 is an error
    FUZZ_CHECK(!invalid);
  }
}

// The head of an answer without its Date line, which may differ from one answer to the next.
std::string withoutDate(std::string head) {
  const std::size_t date = head.find("\r\nDate: ");
  FUZZ_CHECK(date != std::string::npos);
  head.erase(date, head.find("\r\n", date + 2) - date);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    http::RequestMessage request;
    const std::size_t used = parseRequest(input, request);
    if (used == 0) break;
    input.remove_prefix(used);
    const bool head = request.method() == beast::http::verb::head;
    std::optional<http::RequestMessage> asGet;
    if (head) {
      asGet.emplace(request);
      asGet->method(beast::http::verb::get);
    }
    const http::Answer answer = http::serveRequest(*harness().router, std::move(request));
    checkAnswer(answer, head);
    if (asGet) {  // a GET changes nothing, so it may follow
      const http::Answer got = http::serveRequest(*harness().router, std::move(*asGet));
      FUZZ_CHECK(answer.body.empty() && withoutDate(answer.head) == withoutDate(got.head));
    }
    if (answer.closeAfter || !answer.keepAlive) break;
  }
  emptyStore();
  return 0;
}
