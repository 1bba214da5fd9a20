// The request and response types that handlers see: a decoded request, the response writer
// interface (headers, status, body), and the handler and middleware shapes.
//
// Thread safety: a Request and its ResponseWriter belong to the one thread serving the request.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_headers.h"
#include "http/stream.h"
#include "http/url.h"

namespace corvane::http {

// A request's header map; names compare without regard to case, values keep their order.
using Headers = boost::beast::http::fields;

struct Request {
  std::string method;    // as sent: extension and lower-case methods are kept
  std::string path;      // percent-decoded, without the query string
  std::string rawQuery;  // after "?", undecoded; empty when absent
  Headers headers;
  std::string body;
  std::string pathId;    // the route's {id} variable, decoded; empty when the route has none
  // The place in Router::routes() of the route that serves it; SIZE_MAX when none does.
  std::size_t route = SIZE_MAX;

  const QueryParams& query() const {
    if (!query_) query_.emplace(rawQuery);
    return *query_;
  }
  // The first value of a header, or the empty text when absent.
  std::string_view header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->value());
  }

 private:
  mutable std::optional<QueryParams> query_;
};

// What a handler answers through. Headers changed after the status is sent are not sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual ResponseHeaders& header() = 0;
  // Appends to the body; sends status 200 first when no status was sent yet.
  virtual void write(std::string_view bytes) = 0;
  // The same for bytes the caller gives up, taken over where nothing was written yet.
  virtual void writeOwned(std::string&& bytes) = 0;
  // Sends the status with the headers as they are now; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Answers 200 with the headers as they are now and, in place of a body, what `source` gives
  // (http/stream.h), once the head is sent; only before anything else was sent.
  virtual void streamFrom(std::shared_ptr<StreamSource> source) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace corvane::http
