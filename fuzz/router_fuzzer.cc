// Path cleaning and route matching, on any path, query, method and route table. The input is lines:
// the method, the decoded path, the raw query, then routes as "METHOD template" ("*" for every
// method), with "G prefix" opening a group for the routes after it. Properties: a cleaned path is
// canonical (rooted, no empty, "." or ".." segments, cleaning it again changes nothing) and its
// Location survives encoding; an unclean path is redirected (414 when the Location would not fit
// in a header field) and reaches no route; a clean one reaches, through the middleware exactly
// once, the first route whose template and method fit (a GET route takes HEAD too), or else gets
// 405 (a template fits but no method) with an Allow header naming each method of the fitting
// templates once, HEAD wherever GET is, in HTTP's order and then byte order, or 404; neither
// passes the middleware.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/buffered_response.h"
#include "http/limits.h"
#include "http/path_clean.h"
#include "http/router.h"
#include "http/url.h"

namespace {

using namespace corvane;

constexpr std::size_t kMaxRoutes = 16;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

bool isVariable(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The reference match: segment for segment, a variable taking any non-empty segment. Sets `id`
// to the variable's segment when the template has exactly one.
bool templateFits(std::string_view pathTemplate, std::string_view path,
                  std::optional<std::string>& id) {
  const std::vector<std::string_view> wanted = segmentsOf(pathTemplate);
  const std::vector<std::string_view> given = segmentsOf(path);
  if (wanted.size() != given.size()) return false;
  std::size_t variables = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (isVariable(wanted[i])) {
      if (given[i].empty()) return false;
      if (++variables == 1) id = std::string(given[i]);
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  if (variables == 0) id = std::string();
  if (variables > 1) id.reset();
  return true;
}

// A method as HTTP defines it: one or more of its token characters.
bool isToken(std::string_view text) {
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

bool routeServes(const std::optional<std::string>& routeMethod, std::string_view method) {
  return !routeMethod || *routeMethod == method || (*routeMethod == "GET" && method == "HEAD");
}

// The reference Allow value: the methods sorted by their place in kOrder, any other after them
// in byte order, each once.
std::string allowOf(std::vector<std::string> methods) {
  static const std::vector<std::string> kOrder = {"GET",     "HEAD",    "POST",  "PUT",
                                                  "DELETE",  "CONNECT", "OPTIONS", "TRACE"};
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  const auto place = [](const std::string& method) {
    return std::find(kOrder.begin(), kOrder.end(), method) - kOrder.begin();
  };
  std::sort(methods.begin(), methods.end(), [&](const std::string& a, const std::string& b) {
    return place(a) != place(b) ? place(a) < place(b) : a < b;
  });
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (std::size_t i = 0; i < methods.size(); ++i) allow.append(i > 0 ? ", " : "").append(methods[i]);
  return allow;
}

void checkCleanPath(std::string_view path, const std::string& cleaned) {
  FUZZ_CHECK(!cleaned.empty() && cleaned.front() == '/');
  FUZZ_CHECK(http::cleanPath(cleaned) == cleaned);
  const std::vector<std::string_view> segments = segmentsOf(std::string_view(cleaned).substr(1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    FUZZ_CHECK(segments[i] != "." && segments[i] != "..");
    FUZZ_CHECK(!segments[i].empty() || (last && (cleaned == "/" || path.ends_with('/'))));
  }
  FUZZ_CHECK(http::decodePath(http::encodePath(cleaned)) == cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines =
      splitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() < 3) return 0;
  // The raw query comes from a request target, which the request parser lets through only
  // without blanks and control characters.
  for (const char c : lines[2]) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 0;
  }

  int layerRuns = 0;
  std::vector<std::size_t> handled;  // indexes of the routes whose handler ran
  http::Router router;
  router.use([&layerRuns](http::Handler next) -> http::Handler {
    return [&layerRuns, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      ++layerRuns;
      next(w, r);
    };
  });
  std::optional<http::RouteGroup> group;
  std::size_t routeCount = 0;
  for (std::size_t i = 3; i < lines.size() && routeCount < kMaxRoutes; ++i) {
    const std::size_t blank = lines[i].find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view word = lines[i].substr(0, blank);
    const std::string_view rest = lines[i].substr(blank + 1);
    if (word == "G") {
      group.emplace(router.group(rest));
      continue;
    }
    if (word != "*" && !isToken(word)) continue;  // the router takes only what a request can send
    http::Handler handler = [&handled, index = routeCount](http::ResponseWriter& w,
                                                           http::Request&) {
      handled.push_back(index);
      w.write("handled");
    };
    if (group) {
      group->handle(word, rest, std::move(handler));
    } else {
      router.handle(word == "*" ? std::nullopt : std::optional(word), rest, std::move(handler));
    }
    ++routeCount;
  }

  http::Request request;
  request.method = std::string(lines[0]);
  request.path = std::string(lines[1]);
  request.rawQuery = std::string(lines[2]);
  http::BufferedResponse response;
  router.serve(response, request);

  const std::string cleaned = http::cleanPath(lines[1]);
  checkCleanPath(lines[1], cleaned);
  if (cleaned != lines[1]) {
    FUZZ_CHECK(handled.empty() && layerRuns == 0);
    std::string location = http::encodePath(cleaned);
    if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
    if (location.size() > http::kMaxFieldBytes) {
      FUZZ_CHECK(response.status() == 414);
    } else {
      FUZZ_CHECK(response.status() == 301 && response.sentHeaders().value("Location") == location);
    }
    return 0;
  }

  const std::vector<http::Router::RouteInfo> routes = router.routes();
  FUZZ_CHECK(routes.size() == routeCount);
  bool templateMatched = false;
  std::vector<std::string> allowed;  // the methods of the fitting templates' routes
  for (std::size_t index = 0; index < routes.size(); ++index) {
    std::optional<std::string> id;
    if (!templateFits(routes[index].path, request.path, id)) continue;
    templateMatched = true;
    if (routes[index].method) allowed.push_back(*routes[index].method);
    if (!routeServes(routes[index].method, request.method)) continue;
    FUZZ_CHECK(handled.size() == 1 && handled.front() == index && layerRuns == 1);
    FUZZ_CHECK(!id || request.pathId == *id);
    FUZZ_CHECK(response.status() == 200 && response.body() == "handled");
    return 0;
  }
  FUZZ_CHECK(handled.empty() && layerRuns == 0);
  if (templateMatched) {
    FUZZ_CHECK(response.status() == 405 && response.body().empty());
    FUZZ_CHECK(response.sentHeaders().value("Allow") == allowOf(allowed));
  } else {
    FUZZ_CHECK(response.status() == 404 && response.body() == "404 page not found\n");
  }
  return 0;
}
