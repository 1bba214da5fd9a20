#include "http/allowed_methods.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace corvane::http {
namespace {

// HTTP's own methods in the order of their definition; any other comes after them.
constexpr std::array<std::string_view, 8> kDefinedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool comesBefore(std::string_view a, std::string_view b) {
  const auto rank = [](std::string_view method) {
    return std::find(kDefinedMethods.begin(), kDefinedMethods.end(), method) -
           kDefinedMethods.begin();
  };
  const auto rankA = rank(a);
  const auto rankB = rank(b);
  return rankA != rankB ? rankA < rankB : a < b;
}

}  // namespace

void AllowedMethods::add(std::string_view method, const PathTemplate& pathTemplate) {
  const std::string_view name = *names_.emplace(method).first;
  routes_.emplace_back(name, pathTemplate);
  // The new sets: the template itself and its meets with the kept ones, unless already kept. A
  // kept set that the template covers is its own meet with it, and gains the method: the paths
  // that fit it fit the template too.
  std::vector<PathTemplate> fresh = {pathTemplate};
  for (Set& set : sets_) {
    if (pathTemplate.covers(set.narrowest)) {
      include(set, name);
    } else if (std::optional<PathTemplate> both = PathTemplate::meet(pathTemplate, set.narrowest)) {
      fresh.push_back(std::move(*both));
    }
  }
  std::ranges::sort(fresh);
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  std::erase_if(fresh, [this](const PathTemplate& candidate) {
    return std::ranges::binary_search(sets_, candidate, {}, &Set::narrowest);
  });
  const auto kept = static_cast<std::ptrdiff_t>(sets_.size());
  for (PathTemplate& narrowest : fresh) {
    Set set{.narrowest = std::move(narrowest), .literals = 0, .methods = {}, .allow = {}};
    set.literals = set.narrowest.literals();
    for (const auto& [routeMethod, routeTemplate] : routes_) {
      if (routeTemplate.covers(set.narrowest)) include(set, routeMethod);
    }
    sets_.push_back(std::move(set));
  }
  std::ranges::inplace_merge(sets_, sets_.begin() + kept, {}, &Set::narrowest);
}

void AllowedMethods::include(Set& set, std::string_view method) {
  const auto insert = [&set](std::string_view name) {
    const auto at = std::lower_bound(set.methods.begin(), set.methods.end(), name, comesBefore);
    if (at == set.methods.end() || *at != name) set.methods.insert(at, name);
  };
  insert(method);
  if (method == "GET") insert(*names_.emplace("HEAD").first);
  set.allow.clear();
  for (std::size_t i = 0; i < set.methods.size(); ++i) {
    if (i > 0) set.allow.append(", ");
    set.allow.append(set.methods[i]);
  }
}

std::string_view AllowedMethods::of(std::span<const std::string_view> parts) const {
  // Of the kept templates that a path fits, the narrowest has the most literal segments.
  const Set* narrowest = nullptr;
  for (const Set& set : sets_) {
    if ((narrowest == nullptr || set.literals > narrowest->literals) && set.narrowest.fits(parts)) {
      narrowest = &set;
    }
  }
  return narrowest == nullptr ? std::string_view() : std::string_view(narrowest->allow);
}

}  // namespace corvane::http
