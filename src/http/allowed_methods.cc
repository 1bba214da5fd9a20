/*
 * Sorts a copy of the method views, drops repeats and joins the rest, leaving the caller's span
 * untouched.
 */
#include "http/allowed_methods.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>

namespace corvane::http {
namespace {

// HTTP's own methods in the order of their definition; any other comes after them.
constexpr std::array<std::string_view, 8> kDefinedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool comesBefore(std::string_view a, std::string_view b) {
  const auto rank = [](std::string_view method) {
    // An unlisted method such as PATCH gets 8, the array's size, and so follows TRACE at 7.
    return std::find(kDefinedMethods.begin(), kDefinedMethods.end(), method) -
           kDefinedMethods.begin();
  };
  const auto rankA = rank(a);
  const auto rankB = rank(b);
  return rankA != rankB ? rankA < rankB : a < b;
}

}  // namespace

std::string allowValue(std::span<const std::string_view> methods) {
  boost::container::small_vector<std::string_view, 8> sorted(methods.begin(), methods.end());
  // May repeat a HEAD already registered; the erase below drops it.
  if (std::find(sorted.begin(), sorted.end(), "GET") != sorted.end()) sorted.push_back("HEAD");
  std::sort(sorted.begin(), sorted.end(), comesBefore);
  // Only adjacent repeats are dropped, which suffices because the order ties identical names
  // alone.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string allow;
  for (std::string_view method : sorted) {
    if (!allow.empty()) allow.append(", ");
    allow.append(method);
  }
  return allow;
}

}  // namespace corvane::http
