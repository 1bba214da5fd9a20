#include "api/answers.h"

namespace corvane::api {

void writeErrorAnswer(http::ResponseWriter& response, int status, std::string_view message) {
  http::ResponseHeaders& headers = response.header();
  headers.erase("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  response.write(body);
}

void writeJSONBody(http::ResponseWriter& response, std::string_view body) {
  response.header().set("Content-Type", "application/json");
  response.write(body);
}

}  // namespace corvane::api
