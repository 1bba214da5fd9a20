// The request router: path templates with an {id} variable, optional methods, a route group
// under a path prefix, middleware around matched routes, and the router's own answers (301 for
// an unclean path, or 414 when its Location would not fit in a header field; 405 for a path whose
// template matches but not its method, else 404).
//
// Thread safety: build it completely on one thread, then serve() may run on any number of
// threads at once; nothing changes after building.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace corvane::http {

class Router;

// Routes registered under one path prefix; templates are appended to the prefix.
class RouteGroup {
 public:
  void handle(std::string_view method, std::string_view pathTemplate, Handler handler);

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  // Middleware wraps every route registered after it; the first registered is the outermost.
  void use(Middleware layer);
  // A route for every method (nullopt) or for one method, compared case-sensitively.
  void handle(std::optional<std::string_view> method, std::string_view pathTemplate,
              Handler handler);
  // The group lives as long as the router.
  RouteGroup group(std::string_view prefix);

  void serve(ResponseWriter& response, Request& request) const;

  struct RouteInfo {
    std::optional<std::string> method;
    std::string path;  // full template, e.g. "/api/content/{id}"
  };
  std::vector<RouteInfo> routes() const;

 private:
  friend class RouteGroup;
  struct Segment {
    std::string literal;
    bool isVariable = false;
  };
  struct Route {
    std::optional<std::string> method;
    std::string pathTemplate;
    std::vector<Segment> segments;
    Handler handler;  // already wrapped in the middleware
  };
  void add(std::optional<std::string_view> method, std::string pathTemplate, Handler handler);
  static bool matchTemplate(const Route& route, std::span<const std::string_view> parts,
                            std::string_view* id);

  std::vector<Middleware> layers_;
  std::vector<Route> routes_;
  std::size_t maxSegments_ = 0;  // of any route
};

}  // namespace corvane::http
