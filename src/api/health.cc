/*
 * Returns a captureless handler that sets the content type before it writes the status and a
 * constant body.
 */
#include "api/health.h"

namespace corvane::api {

http::Handler HealthMiddleware() {
  return [](http::ResponseWriter& response, http::Request&) {
    response.header().set("Content-Type", "application/json");
    response.writeHeader(200);
    response.write(R"({"status":"healthy","service":"corvane-server"})");
  };
}

}  // namespace corvane::api
