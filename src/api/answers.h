// How every content handler answers: the JSON answer (the record, compact, one trailing
// newline) and the error answer (plain text message and newline).
//
// Thread safety: functions over one request's response writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "http/message.h"

namespace corvane::api {

void writeErrorAnswer(http::ResponseWriter& response, int status, std::string_view message);

// The body of record's JSON answer; nullopt when a time in it cannot be written.
template <class Record>
std::optional<std::string> jsonBody(const Record& record) {
  std::string body;
  if (!appendJson(body, record)) return std::nullopt;
  body.push_back('\n');
  return body;
}

// Sets "application/json", then the status when `status` is non-zero (else 200 goes out with
// the body), then writes the record in one write. A record whose time cannot be written leaves
// the body empty under the status already chosen.
template <class Record>
void writeJSONAnswer(http::ResponseWriter& response, const Record& record, int status = 0) {
  response.header().set("Content-Type", "application/json");
  if (status != 0) response.writeHeader(status);
  std::optional<std::string> body = jsonBody(record);
  if (!body) {
    if (status == 0) response.writeHeader(200);
    return;
  }
  response.writeOwned(std::move(*body));
}

// The 200 JSON answer with a body made earlier by jsonBody.
void writeJSONBody(http::ResponseWriter& response, std::string_view body);

}  // namespace corvane::api
