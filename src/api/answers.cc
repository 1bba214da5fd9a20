#include "api/answers.h"

namespace corvane::api {
namespace {

void writeErrorAnswer(http::ResponseWriter& response, int status, std::string_view message) {
  http::ResponseHeaders& headers = response.header();
  headers.erase("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  // A 401 names the scheme that would succeed; access control is the only source of one.
  if (status == 401) headers.set("WWW-Authenticate", "Bearer realm=\"corvane\"");
  response.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  response.write(body);
}

}  // namespace

Failure failure(int status, std::string_view prefix, const Error& cause) {
  return Failure{status, std::string(prefix) + ": " + cause.message()};
}

void answer(http::ResponseWriter& response, Outcome<Reply>&& outcome) {
  if (!outcome) return writeErrorAnswer(response, outcome.error().status, outcome.error().message);
  Reply& reply = *outcome;
  if (!reply.body) return response.writeHeader(reply.status);
  response.header().set("Content-Type", "application/json");
  response.writeHeader(reply.status);
  // A body of this read alone is handed over; one shared with the kept answers is copied.
  if (std::string* owned = reply.body->owned()) return response.writeOwned(std::move(*owned));
  response.write(reply.body->view());
}

}  // namespace corvane::api
