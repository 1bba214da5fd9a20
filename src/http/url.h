// URL pieces of a request target: percent-decoding of the path, percent-encoding of a path for a
// Location header, and the query string parsed into its key/value pairs.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// Decodes %XX escapes of a path ("+" stays "+"); nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);

// Percent-encodes a decoded path for use in a URL: unreserved characters and
// "$&+,/:;=@" stay, everything else becomes %XX (upper-case hex).
std::string encodePath(std::string_view path);

// The query string's parameters in the order they stand. Pairs are split at "&"; a pair holding
// ";" or a malformed escape is dropped, as is an empty pair; "+" decodes to a blank.
class QueryParams {
 public:
  QueryParams() = default;
  explicit QueryParams(std::string_view rawQuery);

  // The first value of `key`, or nullopt when the key is absent.
  std::optional<std::string_view> first(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string_view> all(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace corvane::http
