// The Allow header of the router's 405 answers, made as routes are registered so that a 405 only
// looks it up. Its value for a path is every method registered on the templates that the path
// fits, each once, with HEAD wherever GET is (a GET route serves HEAD too): first the methods that
// HTTP defines, in the order of their definition (GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS,
// TRACE), then any other in byte order, whatever the order of registration.
//
// Paths that fit the same set of templates share one value. Each set is represented by the
// narrowest template that fits exactly those paths (the meet of the set), and the sets are kept
// closed under meets, so that the set a path fits is the one of the narrowest kept template that
// it fits. A table of a few templates, each overlapping few others, makes a few sets.
//
// Thread safety: filled on one thread, then only read, from any number of threads at once.
#pragma once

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
    std::string allow;
  };
  void renderAllow(Set& set) const;

  std::vector<std::pair<std::string, PathTemplate>> routes_;  // method and template, as added
  std::vector<Set> sets_;  // closed under meets; those of more literal segments first
};

}  // namespace corvane::http
