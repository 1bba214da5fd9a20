/*
 * Registers handlers under path templates and picks the one that answers a request. Registration
 * wraps a handler in the middleware layers and appends it to a list, whose order decides which of
 * several fitting routes wins. match() classifies the request and notes the route and its variable
 * in it; serve() then calls the handler, or writes the redirect, 404, 405 or 414 itself and counts
 * it as unrouted. A Match points into the route list, so no route may be added between the two
 * calls.
 */
#include "http/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cassert>

#include "http/limits.h"
#include "http/path_clean.h"
#include "http/request_metrics.h"

namespace corvane::http {
namespace {

// The headers are set first, since changes made after writeHeader() are not sent.
void answerPlainText(ResponseWriter& response, int status, std::string_view body) {
  ResponseHeaders& headers = response.header();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(status);
  response.write(body);
}

}  // namespace

void RouteGroup::handle(std::string_view method, std::string_view pathTemplate, Handler handler,
                        Runs runs) {
  // Trailing slashes are dropped so that "/api/" and "/items" join as "/api/items", without an
  // empty segment between.
  std::string full = prefix_;
  while (!full.empty() && full.back() == '/') full.pop_back();
  full.append(pathTemplate);
  router_.add(method, std::move(full), std::move(handler), runs);
}

void Router::use(Middleware layer) {
  assert(routes_.empty() && "middleware is registered before the routes it wraps");
  layers_.push_back(std::move(layer));
}

void Router::handle(std::optional<std::string_view> method, std::string_view pathTemplate,
                    Handler handler, Runs runs) {
  add(method, std::string(pathTemplate), std::move(handler), runs);
}

RouteGroup Router::group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

void Router::add(std::optional<std::string_view> method, std::string pathTemplate, Handler handler,
                 Runs runs) {
  // Wraps from the last layer to the first: with A then B registered, the result is A(B(handler)),
  // A outermost.
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    handler = (*layer)(std::move(handler));
  }
  // Parsed while pathTemplate still holds its text, which is moved away below.
  PathTemplate parsed(pathTemplate);
  maxSegments_ = std::max(maxSegments_, parsed.segments());
  routes_.push_back({.method = method ? std::optional<std::string>(*method) : std::nullopt,
                     .pathTemplate = std::move(pathTemplate),
                     .parsed = std::move(parsed),
                     .handler = std::move(handler),
                     .runs = runs});
}

bool Router::Match::mayBlock() const {
  // The kind is tested first because match() sets route only for kRoute.
  return kind == Kind::kRoute && route->runs == Runs::kMayBlock;
}

Router::Match Router::match(Request& request) const {
  Match found;
  if (!isCleanPath(request.path)) {
    found.kind = Match::Kind::kUnclean;
    return found;
  }
  // Split once, for every route to compare against; a path with more segments than any route
  // matches none.
  boost::container::small_vector<std::string_view, 8> parts;
  for (std::string_view rest = request.path;;) {
    // With a maximum of 4, "/a/b/c/d" makes five parts, the first empty, and stops here before the
    // fifth is stored.
    if (parts.size() == maxSegments_) return found;
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const Route& route : routes_) {
    std::string_view id;
    if (!route.parsed.fits(parts, &id)) continue;
    if (!route.serves(request.method)) {
      // The search goes on, since a later route may fit the same path and serve this method;
      // kRoute then replaces this kind.
      found.kind = Match::Kind::kMethodNotAllowed;
      continue;
    }
    request.pathId = std::string(id);
    request.route = static_cast<std::size_t>(&route - routes_.data());
    found.kind = Match::Kind::kRoute;
    found.route = &route;
    return found;
  }
  if (found.kind == Match::Kind::kMethodNotAllowed) {
    // A route for every method never leaves a path without one; the others say what is allowed.
    boost::container::small_vector<std::string_view, 8> methods;
    for (const Route& route : routes_) {
      if (route.method && route.parsed.fits(parts)) methods.push_back(*route.method);
    }
    found.allow = allowValue(methods);
  }
  return found;
}

void Router::serve(ResponseWriter& response, Request& request, const Match& match) const {
  if (match.kind == Match::Kind::kRoute) return match.route->handler(response, request);
  // The answer is written while the argument is evaluated, so the count gets the status that was
  // sent.
  countUnrouted(request.method, serveOwnAnswer(response, request, match));
}

int Router::serveOwnAnswer(ResponseWriter& response, const Request& request, const Match& match) {
  switch (match.kind) {
    case Match::Kind::kUnclean: {
      std::string location = encodePath(cleanPath(request.path));
      if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
      // Measured after encoding and with the query, since percent-encoding can make the path
      // longer than the one received.
      if (location.size() > kMaxFieldBytes) {
        answerPlainText(response, 414, "414 URI Too Long\n");
        return 414;
      }
      response.header().set("Location", location);
      response.writeHeader(301);
      return 301;
    }
    case Match::Kind::kMethodNotAllowed:
      response.header().set("Allow", match.allow);
      response.writeHeader(405);
      return 405;
    case Match::Kind::kRoute:
    case Match::Kind::kNotFound:
      break;
  }
  answerPlainText(response, 404, "404 page not found\n");
  return 404;
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> infos;
  infos.reserve(routes_.size());
  // Keeps the order of routes_, so Request::route is an index into this list too.
  for (const Route& route : routes_) infos.push_back({route.method, route.pathTemplate});
  return infos;
}

}  // namespace corvane::http
