// The layers every matched request passes before its handler: CORS headers, the request log
// line, and the JSON content-type preset; and the handler of the CORS preflight (OPTIONS) routes.
//
// Thread safety: the layers keep no state between requests; each request gets its own
// responseWriter. The logger serialises its line writes.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "api/allowed_origins.h"
#include "http/message.h"

namespace corvane::api {

// The CORS headers of every answer for the pages of `origins`, which must outlive the handler;
// they are an answer's first fields, so this is the outermost layer.
http::Handler CORSMiddleware(http::Handler next,
                             const AllowedOrigins& origins = AllowedOrigins::development());
// The preflight answer, inside CORSMiddleware, which gives its CORS fields: how long a browser
// may keep them.
http::Handler CORSPreflightHandler();
// One log line per request: the method, the path as appendLoggedPath (api/logged_path.h) writes
// it, the status and the time taken; the same time counts in the route's request metrics
// (http/request_metrics.h).
http::Handler LoggingMiddleware(http::Handler next);
http::Handler ContentTypeMiddleware(http::Handler next);

// Wraps the response writer to remember the last status set through it.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}
  http::ResponseHeaders& header() override { return wrapped_.header(); }
  void write(std::string_view bytes) override { wrapped_.write(bytes); }
  void writeOwned(std::string&& bytes) override { wrapped_.writeOwned(std::move(bytes)); }
  void writeHeader(int status) override {
    statusCode = status;
    wrapped_.writeHeader(status);
  }
  void streamFrom(std::shared_ptr<http::StreamSource> source) override {
    statusCode = 200;
    wrapped_.streamFrom(std::move(source));
  }

  int statusCode = 200;

 private:
  http::ResponseWriter& wrapped_;
};

}  // namespace corvane::api
