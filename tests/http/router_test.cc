/*
 * Runs hand-built requests through a router into a buffered response and checks who answered and
 * how. Each fixture handler writes its own name and the path id, so the body shows which route was
 * picked and what its variable caught. The fixture's layer sets X-Layer, so that header tells an
 * answer given by a route from a 301, 404 or 405 that the router gives by itself. Choosing a route
 * can also be done apart from serving, and some tests look at that match alone.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/buffered_response.h"

namespace corvane::http {
namespace {

// A router shaped like the server's: a route for every method, a group with variables, a
// literal route that shadows a variable for one method, and a layer that marks its passage.
class RouterTest : public ::testing::Test {
 protected:
  // Registration order matters here. "/bulk" comes before "/{id}", so GET /api/content/bulk
  // reaches "bulk"; the other way round it would reach "get" with the id "bulk". The listing test
  // also reads routes by their position in this order, so a route inserted here shifts its indexes
  // and its count.
  RouterTest() {
    router_.use([](Handler next) {
      // The inner handler is called long after this function has returned, so it holds its own
      // copy of next.
      return [next](ResponseWriter& response, Request& request) {
        // Set before next runs, so the header is already in place when the handler writes its
        // body.
        response.header().set("X-Layer", "1");
        next(response, request);
      };
    });
    // With nullopt for the method the route takes any method, even one like PROPFIND that no other
    // route here names.
    router_.handle(std::nullopt, "/health", named("health"));
    RouteGroup group = router_.group("/api/content/");
    group.handle("GET", "/bulk", named("bulk"));
    group.handle("GET", "/{id}/versions", named("versions"));
    group.handle("POST", "/{id}/rollback", named("rollback"));
    group.handle("GET", "/{id}", named("get"));
    group.handle("PUT", "/{id}", named("put"), Runs::kMayBlock);
    group.handle("DELETE", "/{id}", named("delete"));
    // An empty template stands for the group's prefix without its closing slash: this route
    // answers /api/content, while /api/content/ gets a 404.
    group.handle("GET", "", named("list"));
    group.handle("OPTIONS", "/{id}", named("preflight"));
  }

  static Handler named(std::string name) {
    // Captures name by value, since the parameter is gone by the time a request arrives.
    return [name](ResponseWriter& response, Request& request) {
      // On a route without a variable pathId is empty, which gives bodies such as "health id=".
      response.write(name + " id=" + request.pathId);
    };
  }

  // Matches and serves in one step. The path is given already decoded, as in "/api/content/x y",
  // and the query goes in its own field without a question mark.
  BufferedResponse serve(std::string method, std::string path, std::string query = "") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.rawQuery = std::move(query);
    BufferedResponse response;
    router_.serve(response, request);
    return response;
  }

  Router router_;
};

TEST_F(RouterTest, DispatchesToTheFirstMatchingRoute) {
  struct Case {
    std::string method, path, body;
  };
  // PUT and DELETE on /api/content/bulk show that the literal route shadows {id} for GET only: for
  // other methods the search goes on to "/{id}", which catches "bulk" as the id.
  const Case cases[] = {
      {"GET", "/health", "health id="},
      {"DELETE", "/health", "health id="},
      {"PROPFIND", "/health", "health id="},
      {"GET", "/api/content/bulk", "bulk id="},
      {"PUT", "/api/content/bulk", "put id=bulk"},
      {"DELETE", "/api/content/bulk", "delete id=bulk"},
      {"GET", "/api/content/x y", "get id=x y"},
      {"GET", "/api/content/x/versions", "versions id=x"},
      {"POST", "/api/content/x/rollback", "rollback id=x"},
      {"GET", "/api/content", "list id="},
      {"OPTIONS", "/api/content/x", "preflight id=x"},
  };
  for (const Case& c : cases) {
    BufferedResponse response = serve(c.method, c.path);
    EXPECT_EQ(response.status(), 200) << c.method << " " << c.path;
    EXPECT_EQ(response.body(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(response.sentHeaders().value("X-Layer"), "1");
  }
}

TEST_F(RouterTest, AnswersItselfWithoutMiddleware) {
  struct Case {
    std::string method, path;
    int status;
    // The default lets the 404 rows leave this field out.
    std::string allow = "";  // of a 405
  };
  // A path that fits some template but not with this method gets 405, and a path that fits none
  // gets 404. Methods compare by case, so "get" is not GET. A closing slash is neither dropped nor
  // redirected, hence the 404 for /health/. The two long paths have far more segments than any
  // template.
  const Case cases[] = {
      {"PATCH", "/api/content/x", 405, "GET, HEAD, PUT, DELETE, OPTIONS"},
      {"PUT", "/api/content", 405, "GET, HEAD"},
      {"GET", "/api/content/x/rollback", 405, "POST"},
      // "bulk" is also an {id}: both templates' methods
      {"POST", "/api/content/bulk", 405, "GET, HEAD, PUT, DELETE, OPTIONS"},
      {"HEAD", "/api/content/x/rollback", 405, "POST"},
      {"get", "/api/content/x", 405, "GET, HEAD, PUT, DELETE, OPTIONS"},
      {"GET", "/", 404},
      {"GET", "/health/", 404},
      {"GET", "/api/content/", 404},
      {"GET", "/api/content/a/b", 404},
      {"GET", "/api/contentx", 404},
      {"GET", "/api/content/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o", 404},
      {"GET", "/api/content/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z", 404},
  };
  for (const Case& c : cases) {
    BufferedResponse response = serve(c.method, c.path);
    EXPECT_EQ(response.status(), c.status) << c.method << " " << c.path;
    // The router's own answers bypass the layers, so a layer cannot count on seeing each request.
    EXPECT_FALSE(response.sentHeaders().contains("X-Layer")) << c.path;
    if (c.status == 405) {
      EXPECT_EQ(response.body(), "");
      EXPECT_EQ(response.sentHeaders().value("Allow"), c.allow) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(response.body(), "404 page not found\n");
      EXPECT_EQ(response.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.sentHeaders().value("X-Content-Type-Options"), "nosniff");
    }
  }
}

// HEAD is served by the route that serves GET, with the request's own method; a path that only
// writes serve has no such route, so HEAD cannot reach a write.
TEST_F(RouterTest, HeadIsServedByTheGetRoute) {
  struct Case {
    std::string path, body;
  };
  const Case cases[] = {
      {"/health", "health id="},
      {"/api/content/bulk", "bulk id="},
      {"/api/content/x", "get id=x"},
      {"/api/content/x/versions", "versions id=x"},
      {"/api/content", "list id="},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "HEAD";
    request.path = c.path;
    // Matches first and hands the result to serve, the two-step use that lets a caller ask
    // mayBlock() before any handler runs.
    const Router::Match match = router_.match(request);
    EXPECT_FALSE(match.mayBlock()) << c.path;
    BufferedResponse response;
    router_.serve(response, request, match);
    EXPECT_EQ(response.status(), 200) << c.path;
    // The handler's body is still in the buffer: the router does not strip it for HEAD.
    EXPECT_EQ(response.body(), c.body) << c.path;
    EXPECT_EQ(response.sentHeaders().value("X-Layer"), "1") << c.path;
    EXPECT_EQ(request.method, "HEAD");
  }
  // Only POST is registered for this path, so there is no GET route for HEAD to fall back on.
  EXPECT_EQ(serve("HEAD", "/api/content/x/rollback").status(), 405);
}

// A HEAD route of its own, registered before the GET route of its path, serves HEAD instead.
TEST(RouterHead, ARouteOfItsOwnRegisteredFirstWins) {
  Router router;
  // A GET route would take HEAD as well, so both routes fit the request and the order of this list
  // decides.
  for (const char* method : {"HEAD", "GET"}) {
    router.handle(method, "/a", [method](ResponseWriter& response, Request&) { response.write(method); });
  }
  Request request;
  request.method = "HEAD";
  request.path = "/a";
  BufferedResponse response;
  router.serve(response, request);
  EXPECT_EQ(response.body(), "HEAD");
}

// The methods of every template that fits the path, each once, HEAD wherever GET is: first the
// methods that HTTP itself defines, in the order it defines them, then any other in byte order,
// whatever the order of registration.
TEST(RouterAllow, NamesEveryMethodOfTheFittingTemplatesInAFixedOrder) {
  Router router;
  const Handler nothing = [](ResponseWriter&, Request&) {};
  // The order is jumbled on purpose, so that an Allow header built in order of registration would
  // fail.
  for (const char* method : {"PROPFIND", "DELETE", "OPTIONS", "GET", "POST", "PATCH", "PUT"}) {
    router.handle(method, "/a/{id}", nothing);
  }
  // HEAD is registered here next to GET, which would already bring it in, so this checks that it
  // is listed once.
  for (const char* method : {"TRACE", "HEAD", "CONNECT", "GET"}) router.handle(method, "/{id}/b", nothing);
  router.handle("COPY", "/{id}/b", nothing);
  router.handle("PUT", "/c", nothing);
  struct Case {
    std::string path, allow;
  };
  // /a/b fits both "/a/{id}" and "/{id}/b", so its header joins the two sets: GET is in both but
  // appears once, and COPY, PATCH and PROPFIND close the list in byte order. /c has no GET, so
  // HEAD is absent too.
  const Case cases[] = {
      {"/a/x", "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH, PROPFIND"},
      {"/x/b", "GET, HEAD, CONNECT, TRACE, COPY"},
      {"/a/b", "GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, COPY, PATCH, PROPFIND"},
      {"/c", "PUT"},
  };
  for (const Case& c : cases) {
    Request request;
    // No route is registered for MOVE, so each path ends in a 405.
    request.method = "MOVE";
    request.path = c.path;
    BufferedResponse response;
    router.serve(response, request);
    EXPECT_EQ(response.status(), 405) << c.path;
    EXPECT_EQ(response.sentHeaders().value("Allow"), c.allow) << c.path;
  }
}

// Repeated slashes, "." and ".." are resolved before any route is chosen. The cleaned path is
// percent-encoded again for Location, so "a b" becomes "a%20b", and the question mark is added
// only when there is a query.
TEST_F(RouterTest, RedirectsUncleanPathsKeepingTheQuery) {
  struct Case {
    std::string path, query, location;
  };
  const Case cases[] = {
      {"//api//content", "", "/api/content"},
      {"/api/content/./x", "site_id=s", "/api/content/x?site_id=s"},
      {"/api/content/../content/a b", "", "/api/content/a%20b"},
      {"/api/content/x/..", "", "/api/content"},
  };
  for (const Case& c : cases) {
    BufferedResponse response = serve("GET", c.path, c.query);
    EXPECT_EQ(response.status(), 301) << c.path;
    EXPECT_EQ(response.sentHeaders().value("Location"), c.location) << c.path;
    EXPECT_EQ(response.body(), "");
    EXPECT_FALSE(response.sentHeaders().contains("X-Layer"));
  }
}

TEST_F(RouterTest, ListsRoutesWithFullPaths) {
  auto routes = router_.routes();
  // Stops the test here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(routes.size(), 9u);
  EXPECT_EQ(routes[0].path, "/health");
  // A route for any method is listed with an empty method.
  EXPECT_FALSE(routes[0].method);
  EXPECT_EQ(routes[2].path, "/api/content/{id}/versions");
  EXPECT_EQ(routes[7].path, "/api/content");
  EXPECT_EQ(routes[7].method, "GET");
}

// Only a route registered as one that may block is served off the event loop; the router's own
// answers never are, whatever the method.
TEST_F(RouterTest, AMatchMayBlockOnlyForARouteThatSaysSo) {
  struct Case {
    std::string method, path;
    bool mayBlock;
  };
  // PUT on /api/content/x/versions fits only the template with two segments after the prefix,
  // which has GET alone, so the PUT route that may block is not the one matched. /api/content//x
  // would reach that route once cleaned, but the match is the redirect.
  const Case cases[] = {
      {"PUT", "/api/content/x", true},
      {"GET", "/api/content/x", false},
      {"POST", "/api/content/x/rollback", false},  // registered without saying so
      {"PUT", "/api/content/x/versions", false},   // 405
      {"PUT", "/nowhere", false},                  // 404
      {"PUT", "/api/content//x", false},           // 301
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    EXPECT_EQ(router_.match(request).mayBlock(), c.mayBlock) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace corvane::http
