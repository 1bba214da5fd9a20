#include "api/middleware.h"

#include <boost/beast/core/string.hpp>

#include <chrono>
#include <optional>

#include "api/logged_path.h"
#include "base/comma_list.h"
#include "base/duration_text.h"
#include "base/logger.h"
#include "base/tuning.h"
#include "base/waiting.h"
#include "http/request_metrics.h"

namespace corvane::api {
namespace {

// Whether a preflight's Access-Control-Request-Headers names `field`, on any of its lines.
bool asksFor(const http::Request& request, std::string_view field) {
  if (request.method != "OPTIONS") return false;
  auto [line, end] = request.headers.equal_range("Access-Control-Request-Headers");
  for (; line != end; ++line) {
    const bool named = !eachCommaMember(line->value(), [&](std::string_view name) {
      return !boost::beast::iequals(trimmedBlanks(name), field);
    });
    if (named) return true;
  }
  return false;
}

// The first fields of an answer: added, since nothing set them yet.
void setCORSHeaders(http::ResponseWriter& response, const http::Request& request,
                    const AllowedOrigins& origins) {
  http::ResponseHeaders& headers = response.header();
  const std::string_view origin = request.header("Origin");
  if (std::optional<std::string_view> allowed = origins.allowOrigin(origin)) {
    headers.add("Access-Control-Allow-Origin", *allowed);
  }
  headers.add("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  // X-User-ID names the editor and the two conditions guard against lost updates; without them
  // here browsers refuse cross-origin edits that send them. A stream of changes that resumes
  // sends Last-Event-ID: a preflight that asks for it is told it may, and every other answer
  // keeps the list it always had.
  headers.add("Access-Control-Allow-Headers",
              asksFor(request, "Last-Event-ID")
                  ? "Content-Type, Authorization, X-User-ID, If-Match, If-None-Match, Last-Event-ID"
                  : "Content-Type, Authorization, X-User-ID, If-Match, If-None-Match");
  headers.add("Access-Control-Allow-Credentials", "true");
  // An answer to a page names that page's origin, or refuses it: a cache may hand it only to
  // requests from the same origin. Named origins decide even the answer to a request without
  // one (no Access-Control-Allow-Origin at all).
  if (origins.named() || !origin.empty()) headers.add("Vary", "Origin");
}

}  // namespace

http::Handler CORSMiddleware(http::Handler next, const AllowedOrigins& origins) {
  return [next = std::move(next), &origins](http::ResponseWriter& response,
                                            http::Request& request) {
    setCORSHeaders(response, request, origins);
    next(response, request);
  };
}

http::Handler LoggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& response, http::Request& request) {
    auto start = std::chrono::steady_clock::now();
    responseWriter recorder(response);
    next(recorder, request);
    // An attempt that gave up is answered, and logged, where it is repeated.
    if (waiting::gaveUp()) return;
    auto elapsed = std::chrono::steady_clock::now() - start;
    http::countRequest(request.route, request.method, recorder.statusCode, elapsed);
    // Built in the thread's own buffer, which keeps its room from line to line.
    thread_local std::string line;
    line.assign(request.method).push_back(' ');
    appendLoggedPath(line, request.path);
    line.append(" ").append(std::to_string(recorder.statusCode));
    line.append(" ").append(durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    logLine(line);
    // A line of a long path does not keep its room on the thread.
    if (line.capacity() > tuning::kKeptLogLineBytes) std::string().swap(line);
  };
}

http::Handler ContentTypeMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& response, http::Request& request) {
    // HEAD is answered as GET, by its route.
    const std::string_view method = request.method;
    if (request.path != "/" &&
        (method == "GET" || method == "HEAD" || method == "POST" || method == "PUT")) {
      response.header().add("Content-Type", "application/json");  // only CORS set fields before
    }
    next(response, request);
  };
}

http::Handler CORSPreflightHandler() {
  return [](http::ResponseWriter& response, http::Request&) {
    response.header().add("Access-Control-Max-Age", "86400");
    response.writeHeader(200);
  };
}

}  // namespace corvane::api
