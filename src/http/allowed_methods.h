// The Allow header of the router's 405 answers, made as routes are registered so that a 405 only
// looks it up. Its value for a path is every method registered on the templates that the path
// fits, each once, with HEAD wherever GET is (a GET route serves HEAD too): first the methods that
// HTTP defines, in the order of their definition (GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS,
// TRACE), then any other in byte order, whatever the order of registration.
//
// Paths that fit the same set of templates share one value. Each such set is kept as the
// narrowest template that fits exactly those paths (the meet of the set's templates), and the
// kept templates are closed under meets, so that the set a path fits is that of the narrowest
// kept template it fits. The server's table makes five. n templates that all overlap one another
// make up to 2^n - 1, in time of that order: 12 such templates of 12 segments were registered in
// 17 ms, 16 of 16 segments in 0.4 s (65,535 sets).
//
// Thread safety: filled on one thread, then only read, from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/path_template.h"

namespace corvane::http {

class AllowedMethods {
 public:
  // Adds a route of `method` on `pathTemplate`. A route for every method needs none: a path it
  // fits never gets a 405.
  void add(std::string_view method, const PathTemplate& pathTemplate);

  // The Allow value for a path, split as PathTemplate::fits takes it, that fits at least one
  // template added; empty for one that fits none. Valid as long as no route is added.
  std::string_view of(std::span<const std::string_view> parts) const;

 private:
  struct Set {
    PathTemplate narrowest;
    std::size_t literals = 0;               // of narrowest
    std::vector<std::string_view> methods;  // into names_, in the order of the Allow value
    std::string allow;
  };
  // Adds `method` (a name of names_), and HEAD with GET, to the set's methods and its value.
  void include(Set& set, std::string_view method);

  std::set<std::string, std::less<>> names_;                    // every method named
  std::vector<std::pair<std::string_view, PathTemplate>> routes_;  // as added, method in names_
  std::vector<Set> sets_;  // in the order of their templates, so that a kept one is found at once
};

}  // namespace corvane::http
