// How every content handler answers. Each step of a handler gives an Outcome: its value, or the
// Failure that the handler answers with (a status and a one-line text); the handler ends in one
// answer() call with the outcome of its last step. A success is a Reply: the status and the JSON
// answer's body (the record, compact, one trailing newline); a failure is the error answer (the
// plain-text message and a newline). Either may carry the entity tag of the item or list it
// answers for, sent as its ETag (and exposed to the pages of other origins).
//
// A reply's body goes out gzip-compressed to a client that accepts it, when it is long enough to
// gain from it, under the gzip form's own tag; a read's If-None-Match is weighed against the tag
// of the form chosen, as HTTP's conditional requests are (the 304 then stands for that form).
//
// Thread safety: values, and functions over one request's response writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/result.h"
#include "db/store.h"
#include "http/message.h"

namespace corvane::api {

struct Failure {
  int status;
  std::string message;
  db::EntityTag tag{};  // the current item's, on a 412 of a write
};

template <class T>
using Outcome = Result<T, Failure>;

// The failure "prefix: cause" of a storage error.
Failure failure(int status, std::string_view prefix, const Error& cause);

struct Reply {
  int status;
  std::optional<db::RenderedBody> body;  // none: the status alone (204, 304)
  db::EntityTag tag{};
  // A read's answer: a 304 when the request's If-None-Match names its tag; caches may keep it but
  // must ask again before they reuse it.
  bool read = false;
};

// The request's "site_id"; empty when absent.
std::string_view siteIdOf(const http::Request& request);
// The "site_id" that every route but the create requires: the 400 failure without one.
Outcome<std::string_view> requiredSiteIdOf(const http::Request& request);

// The body of record's JSON answer; empty when a time in it cannot be written, so that the
// answer goes out with its status and no body.
template <class Record>
db::RenderedBody jsonBody(const Record& record) {
  std::string body;
  if (!appendJson(body, record)) return db::RenderedBody(std::string());
  body.push_back('\n');
  return db::RenderedBody(std::move(body));
}

// Writes outcome as the request's answer: a Reply with "application/json" when it has a body, a
// Failure as the error answer.
void answer(http::ResponseWriter& response, const http::Request& request, Outcome<Reply>&& outcome);

}  // namespace corvane::api
