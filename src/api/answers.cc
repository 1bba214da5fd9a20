#include "api/answers.h"

namespace corvane::api {
namespace {

// The handlers' own fields, set nowhere else, and last: nothing is set after them that would
// have to look past them.
void addTag(http::ResponseHeaders& headers, const db::EntityTag& tag) {
  if (tag.empty()) return;
  headers.add("ETag", tag.view());
  // Without it a page of another origin could not read the tag it needs for If-Match.
  headers.add("Access-Control-Expose-Headers", "ETag");
}

void writeErrorAnswer(http::ResponseWriter& response, const Failure& failure) {
  const int status = failure.status;
  const std::string_view message = failure.message;
  http::ResponseHeaders& headers = response.header();
  headers.erase("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  addTag(headers, failure.tag);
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
  if (!outcome) return writeErrorAnswer(response, outcome.error());
  Reply& reply = *outcome;
  http::ResponseHeaders& headers = response.header();
  // A 304 describes the copy the client holds; it has no content of its own to type.
  if (reply.status == 304) headers.erase("Content-Type");
  if (reply.body) headers.set("Content-Type", "application/json");
  addTag(headers, reply.tag);
  if (reply.revalidate) headers.add("Cache-Control", "no-cache");
  response.writeHeader(reply.status);
  if (!reply.body) return;
  // A body of this read alone is handed over; one shared with the kept answers is copied.
  if (std::string* owned = reply.body->owned()) return response.writeOwned(std::move(*owned));
  response.write(reply.body->view());
}

}  // namespace corvane::api
