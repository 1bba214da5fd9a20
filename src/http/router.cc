#include "http/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cassert>

#include "http/limits.h"
#include "http/path_clean.h"

namespace corvane::http {
namespace {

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
  Route route;
  route.runs = runs;
  if (method) route.method = std::string(*method);
  // "/api/content/{id}" -> "", "api", "content", {id}: the leading empty segment keeps
  // the comparison of segment counts honest.
  std::string_view rest = pathTemplate;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    Route::Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segment.isVariable = true;
    } else {
      segment.literal = std::string(part);
    }
    route.segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    handler = (*layer)(std::move(handler));
  }
  maxSegments_ = std::max(maxSegments_, route.segments.size());
  route.pathTemplate = std::move(pathTemplate);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matchTemplate(const Route& route, std::span<const std::string_view> parts,
                           std::string_view* id) {
  if (parts.size() != route.segments.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Route::Segment& segment = route.segments[i];
    if (segment.isVariable) {
      if (parts[i].empty()) return false;
      *id = parts[i];
    } else if (parts[i] != segment.literal) {
      return false;
    }
  }
  return true;
}

bool Router::Match::mayBlock() const {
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
    if (parts.size() == maxSegments_) return found;
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const Route& route : routes_) {
    std::string_view id;
    if (!matchTemplate(route, parts, &id)) continue;
    if (route.method && *route.method != request.method) {
      found.kind = Match::Kind::kMethodNotAllowed;
      continue;
    }
    request.pathId = std::string(id);
    found.kind = Match::Kind::kRoute;
    found.route = &route;
    return found;
  }
  return found;
}

void Router::serve(ResponseWriter& response, Request& request, const Match& match) const {
  switch (match.kind) {
    case Match::Kind::kRoute:
      return match.route->handler(response, request);
    case Match::Kind::kUnclean: {
      std::string location = encodePath(cleanPath(request.path));
      if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
      if (location.size() > kMaxFieldBytes) {
        return answerPlainText(response, 414, "414 URI Too Long\n");
      }
      response.header().set("Location", location);
      return response.writeHeader(301);
    }
    case Match::Kind::kMethodNotAllowed:
      return response.writeHeader(405);
    case Match::Kind::kNotFound:
      return answerPlainText(response, 404, "404 page not found\n");
  }
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> infos;
  infos.reserve(routes_.size());
  for (const Route& route : routes_) infos.push_back({route.method, route.pathTemplate});
  return infos;
}

}  // namespace corvane::http
