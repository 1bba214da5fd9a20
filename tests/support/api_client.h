// The content API as end-to-end tests use it: requests over a kept-alive connection and the
// answers' JSON parsed for assertions.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace corvane::testing {

struct ApiAnswer {
  int status = 0;
  std::string body;
  HttpResponse raw;
  boost::json::value json;  // null unless the body is JSON

  const boost::json::object& object() const { return json.as_object(); }
  const boost::json::array& list(std::string_view key) const { return json.at(key).as_array(); }
  std::string text(std::string_view key) const;  // a string member of the top object
};

class ApiClient {
 public:
  explicit ApiClient(int port) : client_(std::make_unique<HttpClient>(port)) {}

  ApiAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Creates an item and returns the answer (201 expected).
  ApiAnswer create(std::string_view site, std::string_view id, std::string_view value,
                   std::string_view type = "text", std::string_view editor = "");
  ApiAnswer update(std::string_view site, std::string_view id, std::string_view value,
                   std::string_view editor = "");
  ApiAnswer versions(std::string_view site, std::string_view id, std::string_view limit = "");

 private:
  std::unique_ptr<HttpClient> client_;
};

// Percent-encodes a query value or path segment.
std::string encode(std::string_view text);
// A JSON string literal for `text` (for building request bodies).
std::string jsonText(std::string_view text);

}  // namespace corvane::testing
