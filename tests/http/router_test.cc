#include "http/router.h"

#include <gtest/gtest.h>

#include "http/buffered_response.h"

namespace corvane::http {
namespace {

// A router shaped like the server's: a route for every method, a group with variables, a
// literal route that shadows a variable for one method, and a layer that marks its passage.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.use([](Handler next) {
      return [next](ResponseWriter& response, Request& request) {
        response.header().set("X-Layer", "1");
        next(response, request);
      };
    });
    router_.handle(std::nullopt, "/health", named("health"));
    RouteGroup group = router_.group("/api/content/");
    group.handle("GET", "/bulk", named("bulk"));
    group.handle("GET", "/{id}/versions", named("versions"));
    group.handle("POST", "/{id}/rollback", named("rollback"));
    group.handle("GET", "/{id}", named("get"));
    group.handle("PUT", "/{id}", named("put"), Runs::kMayBlock);
    group.handle("DELETE", "/{id}", named("delete"));
    group.handle("GET", "", named("list"));
    group.handle("OPTIONS", "/{id}", named("preflight"));
  }

  static Handler named(std::string name) {
    return [name](ResponseWriter& response, Request& request) {
      response.write(name + " id=" + request.pathId);
    };
  }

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
  };
  const Case cases[] = {
      {"PATCH", "/api/content/x", 405},
      {"PUT", "/api/content", 405},
      {"GET", "/api/content/x/rollback", 405},
      {"POST", "/api/content/bulk", 405},
      {"HEAD", "/api/content/bulk", 405},
      {"get", "/api/content/x", 405},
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
    EXPECT_FALSE(response.sentHeaders().contains("X-Layer")) << c.path;
    if (c.status == 405) {
      EXPECT_EQ(response.body(), "");
      EXPECT_FALSE(response.sentHeaders().contains("Allow"));
    } else {
      EXPECT_EQ(response.body(), "404 page not found\n");
      EXPECT_EQ(response.sentHeaders().value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.sentHeaders().value("X-Content-Type-Options"), "nosniff");
    }
  }
}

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
  ASSERT_EQ(routes.size(), 9u);
  EXPECT_EQ(routes[0].path, "/health");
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
