// corvane-micro-bench: Google Benchmark timings of the pure paths that every request crosses:
// the JSON writer for a 100-item site, the request body reader, path cleaning, route matching
// on the server's own route table, and the path of the request log line.
//
// Thread safety: each benchmark builds its own inputs; the shared router is only read.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/content_handler.h"
#include "api/logged_path.h"
#include "api/records.h"
#include "db/database.h"
#include "http/buffered_response.h"
#include "http/path_clean.h"
#include "http/router.h"
#include "server/routes.h"

namespace {

using namespace corvane;

constexpr std::size_t kValueBytes = 100;

api::ContentResponse siteOf(int items) {
  api::ContentResponse response;
  for (int i = 0; i < items; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "item-%04d", i);
    response.Content.push_back(api::ContentItem{id, "bench", std::string(kValueBytes, 'v'), "text",
                                                1700000000 + i, 1700000100 + i, "bench"});
  }
  return response;
}

void BM_WriteSiteList(benchmark::State& state) {
  const api::ContentResponse site = siteOf(100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (!api::appendJson(out, site)) state.SkipWithError("a time could not be written");
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSiteList);

void BM_ReadUpdateBody(benchmark::State& state) {
  const std::string body =
      R"({"value":")" + std::string(kValueBytes, 'v') + R"(","type":"text","updated_by":"bench"})";
  for (auto _ : state) {
    api::UpdateContentRequest request;
    if (!api::readRequestBody(body, request)) state.SkipWithError("the body was refused");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadUpdateBody);

// Indexed by the benchmark's argument; the label names the case.
constexpr std::array<std::string_view, 2> kPaths = {"/api/content/item-0042/versions",
                                                    "/api//content/./x/../item-0042/versions"};

void BM_CleanPath(benchmark::State& state) {
  const std::string_view path = kPaths[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(path));
  for (auto _ : state) benchmark::DoNotOptimize(http::cleanPath(path));
}
BENCHMARK(BM_CleanPath)->DenseRange(0, kPaths.size() - 1);

// The server's route table with handlers that do nothing, so that only finding the route is
// timed. The table is read from the server's own router, built over an in-memory store.
const http::Router& routeTable() {
  static const std::unique_ptr<http::Router> table = [] {
    auto database = db::NewDatabase(":memory:");
    if (!database) {
      std::fprintf(stderr, "open in-memory store: %s\n", database.error().message().c_str());
      std::abort();
    }
    const api::ContentHandler content((**database));
    auto router = std::make_unique<http::Router>();
    for (const http::Router::RouteInfo& route : server::buildRouter(content)->routes()) {
      router->handle(route.method, route.path, [](http::ResponseWriter&, http::Request&) {});
    }
    return router;
  }();
  return *table;
}

struct RouteCase {
  std::string_view method;
  std::string_view path;
};
constexpr std::array<RouteCase, 6> kRoutes = {{
    {"GET", "/health"},
    {"GET", "/api/content/item-0042"},
    {"PUT", "/api/content/item-0042"},
    {"GET", "/api/content/item-0042/versions"},
    {"HEAD", "/api/content/item-0042"},   // served by the GET route
    {"PATCH", "/api/content/item-0042"},  // 405, with its Allow header
}};

void BM_MatchRoute(benchmark::State& state) {
  const RouteCase& route = kRoutes[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(route.method) + " " + std::string(route.path));
  const http::Router& router = routeTable();
  http::Request request;
  request.method = std::string(route.method);
  request.path = std::string(route.path);
  for (auto _ : state) {
    http::BufferedResponse response;
    router.serve(response, request);
    benchmark::DoNotOptimize(response.status());
  }
}
BENCHMARK(BM_MatchRoute)->DenseRange(0, kRoutes.size() - 1);

// A path as most requests have it, one with non-ASCII characters, one with bytes that are escaped,
// and one of 64 KiB, which is cut.
struct LoggedPathCase {
  std::string_view label;
  std::string path;
};
const std::array<LoggedPathCase, 4> kLoggedPaths = {{
    {"ascii", "/api/content/item-0042/versions"},
    {"utf-8", "/api/content/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80"},
    {"escaped", "/api/content/a\nb\\x0a\xc2\x85\xff"},
    {"64 KiB", "/api/content/" + std::string(64 * 1024, 'x')},
}};

void BM_LogPath(benchmark::State& state) {
  const LoggedPathCase& c = kLoggedPaths[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(c.label));
  std::string line;
  for (auto _ : state) {
    line.assign("GET ");
    api::appendLoggedPath(line, c.path);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LogPath)->DenseRange(0, kLoggedPaths.size() - 1);

}  // namespace

BENCHMARK_MAIN();
