// Which pages of other origins may read the server's answers (CORS). By default the four
// development origins of the inline editor are echoed and every other origin gets "*". A
// deployment names its own origins instead (CORVANE_ALLOWED_ORIGINS): then only those are echoed,
// a request from any other origin gets no Access-Control-Allow-Origin at all (browsers then keep
// the answer from the page), and answers say "Vary: Origin" so that caches keep them apart.
//
// Thread safety: built once before serving, then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::api {

class AllowedOrigins {
 public:
  // The default: the development origins, and "*" for others. Lives as long as the process.
  static const AllowedOrigins& development();

  // A deployment's list, origins separated by commas
  // ("https://www.example.com,https://example.com"), blanks around them ignored. Each must be
  // scheme://host or scheme://host:port with the scheme http or https, as browsers send it; scheme
  // and host are compared without regard to case. The error names the first entry that is not such
  // an origin.
  static Result<AllowedOrigins> parse(std::string_view list);

  // The Access-Control-Allow-Origin value for a request with this Origin header (empty when it
  // has none); nullopt: the header is not sent.
  std::optional<std::string_view> allowOrigin(std::string_view origin) const;

  // Whether the answer depends on the request's Origin beyond the development default, so that
  // it says "Vary: Origin".
  bool named() const { return named_; }

 private:
  AllowedOrigins(std::vector<std::string> origins, bool named)
      : origins_(std::move(origins)), named_(named) {}

  std::vector<std::string> origins_;  // scheme and host in lower case
  bool named_;
};

}  // namespace corvane::api
