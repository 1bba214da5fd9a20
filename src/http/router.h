// The request router: path templates with an {id} variable, optional methods, a route group
// under a path prefix, middleware around matched routes, and the router's own answers (301 for
// an unclean path, or 414 when its Location would not fit in a header field; 405 for a path whose
// template matches but not its method, with an Allow header (http/allowed_methods.h), else 404).
// A route for GET also serves HEAD, with the request's method kept, unless a HEAD route of the
// path comes before it; the exchange sends no body for HEAD. Each route says where its handler
// runs: on the event loop, or on the blocking pool when it may wait (a write waits for its
// durable commit); the router's own answers never wait.
//
// Thread safety: build it completely on one thread, then serve() may run on any number of
// threads at once; nothing changes after building.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/allowed_methods.h"
#include "http/message.h"
#include "http/path_template.h"

namespace corvane::http {

class Router;

// Where a route's handler runs.
enum class Runs {
  kOnLoop,  // answers from what is at hand: it would hold up the loop's other connections otherwise
  kMayBlock,  // may wait (for a commit, a lock): on the blocking pool
};

// Routes registered under one path prefix; templates are appended to the prefix.
class RouteGroup {
 public:
  void handle(std::string_view method, std::string_view pathTemplate, Handler handler,
              Runs runs = Runs::kOnLoop);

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
  // A route for every method (nullopt) or for one method, a token as HTTP defines methods,
  // compared case-sensitively; a GET route serves HEAD as well (a HEAD route registered before
  // it takes HEAD instead).
  void handle(std::optional<std::string_view> method, std::string_view pathTemplate,
              Handler handler, Runs runs = Runs::kOnLoop);
  // The group lives as long as the router.
  RouteGroup group(std::string_view prefix);

  struct Route;
  // What serves one request, found once: its route, or the router's own answer.
  class Match {
   public:
    bool mayBlock() const;

   private:
    friend class Router;
    enum class Kind { kRoute, kUnclean, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    const Route* route = nullptr;  // for kRoute
    std::string allow;             // for kMethodNotAllowed: the Allow header
  };
  // Finds what serves request, and sets its pathId when that is a route.
  Match match(Request& request) const;
  // Serves request as match (which match() gave for it) says.
  void serve(ResponseWriter& response, Request& request, const Match& match) const;
  void serve(ResponseWriter& response, Request& request) const {
    serve(response, request, match(request));
  }

  struct RouteInfo {
    std::optional<std::string> method;
    std::string path;  // full template, e.g. "/api/content/{id}"
  };
  // The routes as registered. The HEAD that each GET route also serves is not listed apart.
  std::vector<RouteInfo> routes() const;

 private:
  friend class RouteGroup;
  void add(std::optional<std::string_view> method, std::string pathTemplate, Handler handler,
           Runs runs);
  // The router's own answer (any match but a route's), counted with the unrouted requests by the
  // caller; its status.
  static int serveOwnAnswer(ResponseWriter& response, const Request& request, const Match& match);

  std::vector<Middleware> layers_;
  std::vector<Route> routes_;
  std::size_t maxSegments_ = 0;  // of any route
};

struct Router::Route {
  std::optional<std::string> method;
  std::string pathTemplate;
  PathTemplate parsed;
  Handler handler;  // already wrapped in the middleware
  Runs runs = Runs::kOnLoop;

  // Whether this route serves a request of `requestMethod`.
  bool serves(std::string_view requestMethod) const {
    return !method || *method == requestMethod || (*method == "GET" && requestMethod == "HEAD");
  }
};

}  // namespace corvane::http
