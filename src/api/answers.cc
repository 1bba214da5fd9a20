#include "api/answers.h"

#include "api/entity_tags.h"
#include "api/preconditions.h"
#include "http/content_coding.h"
#include "http/limits.h"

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
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  addTag(headers, failure.tag);
  // A 401 names the scheme that would succeed; access control is the only source of one.
  if (status == 401) headers.set("WWW-Authenticate", "Bearer realm=\"corvane\"");
  // A 415 for a coded body says which coding a body may come in, which tells it from a 415 for a
  // media type.
  if (status == 415) headers.set("Accept-Encoding", "identity");
  response.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  response.write(body);
}

}  // namespace

std::string_view siteIdOf(const http::Request& request) {
  return request.query().first("site_id").value_or(std::string_view());
}

Outcome<std::string_view> requiredSiteIdOf(const http::Request& request) {
  std::string_view siteId = siteIdOf(request);
  if (siteId.empty()) return Failure{400, "site_id parameter is required"};
  return siteId;
}

Failure failure(int status, std::string_view prefix, const Error& cause) {
  return Failure{status, std::string(prefix) + ": " + cause.message()};
}

void answer(http::ResponseWriter& response, const http::Request& request, Outcome<Reply>&& outcome) {
  if (!outcome) return writeErrorAnswer(response, outcome.error());
  Reply& reply = *outcome;
  const bool gzip = reply.body && reply.body->view().size() > http::kMaxUncompressedBodyBytes &&
                    http::acceptsGzip(request);
  db::EntityTag tag = gzip ? gzipTagOf(reply.tag) : reply.tag;
  if (reply.read && noneMatchHolds(request, tag)) {
    reply.status = 304;
    reply.body.reset();
  } else if (gzip) {
    reply.body->toGzip([](std::string_view bytes) { return http::gzipOf(bytes); });
    if (!reply.body->gzip()) tag = reply.tag;
  }
  http::ResponseHeaders& headers = response.header();
  // A 304 describes the copy the client holds; it has no content of its own to type.
  if (reply.status == 304) headers.erase("Content-Type");
  if (reply.body) headers.set("Content-Type", "application/json");
  // Whether a body is compressed depends on the request's Accept-Encoding: a cache must not hand
  // one client's form to another that did not ask for it.
  if (reply.body || reply.status == 304) headers.addToList("Vary", "Accept-Encoding");
  if (reply.body && reply.body->gzip()) headers.add("Content-Encoding", "gzip");
  addTag(headers, tag);
  if (reply.read) headers.add("Cache-Control", "no-cache");
  response.writeHeader(reply.status);
  if (!reply.body) return;
  // A body of this read alone is handed over; one shared with the kept answers is copied.
  if (std::string* owned = reply.body->owned()) return response.writeOwned(std::move(*owned));
  response.write(reply.body->view());
}

}  // namespace corvane::api
