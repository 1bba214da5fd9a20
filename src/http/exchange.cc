#include "http/exchange.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "base/waiting.h"
#include "http/buffered_response.h"
#include "http/http_date.h"
#include "http/request_metrics.h"

namespace corvane::http {
namespace {

namespace beast = boost::beast;

// Splits the request-target into the decoded path and the raw query; false when malformed.
bool parseTarget(std::string_view target, Request& request) {
  if (target.empty()) return false;
  if (target.front() != '/' && target != "*") {
    // absolute-form: scheme "://" authority, then the path
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (question != std::string_view::npos)
    request.rawQuery = std::string(target.substr(question + 1));
  auto decoded = decodePath(rawPath);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  return true;
}

// The Host and framing rules that HTTP/1.1 has a server enforce with 400 and a close: one Host
// (required from HTTP/1.1 on), and a Transfer-Encoding only when chunked is its final coding, since
// otherwise the body's end cannot be known and its bytes would be read as the next request.
bool framedAsRequired(const RequestMessage& message) {
  const std::size_t hosts = message.count(beast::http::field::host);
  if (hosts > 1 || (message.version() >= 11 && hosts == 0)) return false;
  return message.count(beast::http::field::transfer_encoding) == 0 || message.chunked();
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and headers of an answer, with the Date, Content-Length and Connection fields,
// which are the exchange's own; a stream's (no `bodySize`) has no Content-Length.
std::string responseHead(int status, const ResponseHeaders& headers,
                         std::optional<std::size_t> bodySize, bool keepAlive, unsigned version) {
  std::string head;
  head.reserve(512);  // the usual answer's head is some 320 bytes
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head.append(beast::http::obsolete_reason(static_cast<beast::http::status>(status)));
  head.append("\r\n");
  headers.appendLinesTo(head);
  head.append("Date: ").append(currentHttpDate()).append("\r\n");
  if (bodyAllowed(status) && bodySize)
    head.append("Content-Length: ").append(std::to_string(*bodySize)).append("\r\n");
  if (!keepAlive && version >= 11) head.append("Connection: close\r\n");
  if (keepAlive && version < 11) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

Exchange::Exchange(const Router& router, RequestMessage&& message)
    : router_(router), keepAlive_(message.keep_alive()), version_(message.version()) {
  request_.method = std::string(message.method_string());
  if (!framedAsRequired(message) || !parseTarget(message.target(), request_)) {
    refused_ = true;
    return;
  }
  request_.body = std::move(message.body());
  request_.headers = std::move(message.base());
  match_ = router_.match(request_);
}

Answer Exchange::answer() {
  if (refused_) {
    countUnrouted(request_.method, 400);
    return protocolErrorAnswer(400, "400 Bad Request", request_.method == "HEAD");
  }
  BufferedResponse response;
  router_.serve(response, request_, match_);
  int status = response.status();
  Answer answer;
  if (response.stream()) {
    // A stream ends where its connection does.
    answer.keepAlive = false;
    answer.head = responseHead(status, response.sentHeaders(), std::nullopt, false, 11);
    if (request_.method != "HEAD") answer.stream = std::move(response.stream());
    return answer;
  }
  answer.keepAlive = keepAlive_;
  answer.head =
      responseHead(status, response.sentHeaders(), response.body().size(), keepAlive_, version_);
  if (request_.method != "HEAD" && bodyAllowed(status)) answer.body = std::move(response.body());
  return answer;
}

std::optional<Answer> Exchange::answerWithoutWaiting() {
  waiting::NoWaitScope noWaiting;
  Answer rendered = answer();
  if (noWaiting.gaveUp()) return std::nullopt;
  return rendered;
}

Answer serveRequest(const Router& router, RequestMessage&& message) {
  return Exchange(router, std::move(message)).answer();
}

namespace {

// A plain-text answer that closes; `retryAfter`, when given, tells the client when to try again.
Answer plainErrorAnswer(int status, std::string_view body, bool forHead,
                        std::string_view retryAfter) {
  ResponseHeaders headers;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  if (!retryAfter.empty()) headers.set("Retry-After", retryAfter);
  Answer answer;
  answer.head = responseHead(status, headers, body.size(), false, 11);
  if (!forHead) answer.body = std::string(body);
  answer.keepAlive = false;
  answer.closeAfter = true;
  return answer;
}

}  // namespace

Answer protocolErrorAnswer(int status, std::string_view body, bool forHead) {
  return plainErrorAnswer(status, body, forHead, {});
}

Answer busyAnswer() { return plainErrorAnswer(503, "Server busy\n", false, "1"); }

}  // namespace corvane::http
