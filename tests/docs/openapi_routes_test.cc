// The API description (docs/openapi.yaml) against the route table that the server really builds:
// every route is described, nothing is described that no route serves, and every path variable
// is a declared, required path parameter. The live answers are checked against the same
// description by the Node tests (tests/browser). HEAD, which every GET route serves too, is in
// neither the route table nor the operations: the description's introduction says so.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/content_handler.h"
#include "api/event_feed.h"
#include "api/events_handler.h"
#include "db/database.h"
#include "server/routes.h"

namespace corvane {
namespace {

const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// yaml-cpp reports a missing or malformed file only by exception; GoogleTest turns that into a
// failure of the test.
YAML::Node description() { return YAML::LoadFile(CORVANE_OPENAPI_PATH); }

// Follows a local "$ref" such as "#/components/parameters/id".
YAML::Node resolve(const YAML::Node& document, YAML::Node node) {
  while (node["$ref"]) {
    std::string ref = node["$ref"].as<std::string>();
    YAML::Node at = document;
    for (std::size_t start = 2; start <= ref.size();) {
      std::size_t slash = std::min(ref.find('/', start), ref.size());
      at.reset(at[ref.substr(start, slash - start)]);
      start = slash + 1;
    }
    node.reset(at);
  }
  return node;
}

// "GET /api/content/{id}" per route; "* /health" for a route that serves every method.
std::set<std::string> servedRoutes() {
  auto database = db::NewDatabase(":memory:");
  if (!database) {
    ADD_FAILURE() << database.error().message();
    return {};
  }
  api::ContentHandler content = api::NewContentHandler(**database);
  const api::AccessPolicy open;
  const metrics::Endpoint metrics(**database, open, "");
  api::EventFeed feed;
  const api::EventsHandler events(feed, open);
  std::unique_ptr<http::Router> router =
      server::buildRouter(content, api::AllowedOrigins::development(), &metrics, &events);
  std::set<std::string> routes;
  for (const http::Router::RouteInfo& route : router->routes()) {
    routes.insert((route.method ? *route.method : "*") + " " + route.path);
  }
  return routes;
}

TEST(OpenAPIRoutesTest, DescribesExactlyTheServedRoutes) {
  const std::set<std::string> served = servedRoutes();
  ASSERT_EQ(served.size(), 17u) << "the route table changed: describe the change in docs/openapi.yaml";

  std::set<std::string> described;
  for (const auto& path : description()["paths"]) {
    const std::string template_ = path.first.as<std::string>();
    for (const char* method : kMethods) {
      if (!path.second[method]) continue;
      // A route for every method is described by the operations that clients are meant to use.
      described.insert(served.count("* " + template_) ? "* " + template_
                                                      : upper(method) + " " + template_);
    }
  }
  EXPECT_EQ(described, served);
}

TEST(OpenAPIRoutesTest, EveryPathVariableIsARequiredPathParameter) {
  const YAML::Node document = description();
  std::vector<std::string> problems;
  for (const auto& path : document["paths"]) {
    const std::string template_ = path.first.as<std::string>();
    std::set<std::string> variables;
    for (std::size_t open = template_.find('{'); open != std::string::npos;
         open = template_.find('{', open + 1)) {
      variables.insert(template_.substr(open + 1, template_.find('}', open) - open - 1));
    }
    for (const char* method : kMethods) {
      const YAML::Node operation = path.second[method];
      if (!operation) continue;
      std::set<std::string> declared;
      for (const YAML::Node& list : {path.second["parameters"], operation["parameters"]}) {
        for (const YAML::Node& entry : list) {
          const YAML::Node parameter = resolve(document, entry);
          if (parameter["in"].as<std::string>() != "path") continue;
          declared.insert(parameter["name"].as<std::string>());
          if (!parameter["required"] || !parameter["required"].as<bool>()) {
            problems.push_back(upper(method) + " " + template_ + ": path parameter not required");
          }
        }
      }
      if (declared != variables) {
        problems.push_back(upper(method) + " " + template_ + ": path parameters do not match the template");
      }
    }
  }
  EXPECT_EQ(problems, std::vector<std::string>());
}

}  // namespace
}  // namespace corvane
