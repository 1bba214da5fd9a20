#include "http/allowed_methods.h"

#include <algorithm>
#include <array>

namespace corvane::http {
namespace {

// HTTP's own methods in the order of their definition; any other comes after them.
constexpr std::array<std::string_view, 8> kDefinedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

std::size_t rank(std::string_view method) {
  return static_cast<std::size_t>(
      std::find(kDefinedMethods.begin(), kDefinedMethods.end(), method) - kDefinedMethods.begin());
}

}  // namespace

void AllowedMethods::add(std::string_view method, const PathTemplate& pathTemplate) {
  routes_.emplace_back(std::string(method), pathTemplate);
  std::vector<PathTemplate> narrowed = {pathTemplate};
  for (const Set& set : sets_) {
    if (auto both = PathTemplate::meet(pathTemplate, set.narrowest)) narrowed.push_back(*both);
  }
  for (PathTemplate& candidate : narrowed) {
    const bool known = std::any_of(sets_.begin(), sets_.end(),
                                   [&](const Set& set) { return set.narrowest == candidate; });
    if (!known) sets_.push_back({std::move(candidate), {}});
  }
  // Of the kept templates that a path fits, the narrowest has the most literal segments.
  std::stable_sort(sets_.begin(), sets_.end(), [](const Set& a, const Set& b) {
    return a.narrowest.literals() > b.narrowest.literals();
  });
  for (Set& set : sets_) renderAllow(set);
}

void AllowedMethods::renderAllow(Set& set) const {
  std::vector<std::string_view> methods;
  for (const auto& [method, pathTemplate] : routes_) {
    if (!pathTemplate.covers(set.narrowest)) continue;
    methods.push_back(method);
    if (method == "GET") methods.push_back("HEAD");
  }
  std::sort(methods.begin(), methods.end(), [](std::string_view a, std::string_view b) {
    const std::size_t rankA = rank(a);
    const std::size_t rankB = rank(b);
    return rankA != rankB ? rankA < rankB : a < b;
  });
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  set.allow.clear();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i > 0) set.allow.append(", ");
    set.allow.append(methods[i]);
  }
}

std::string_view AllowedMethods::of(std::span<const std::string_view> parts) const {
  for (const Set& set : sets_) {
    if (set.narrowest.fits(parts)) return set.allow;
  }
  return {};
}

}  // namespace corvane::http
