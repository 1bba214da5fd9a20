// GET /metrics: the server's state in the exposition format (metrics/exposition.h), made at each
// scrape from the counters the request path keeps (http/request_metrics.h), the server's
// connections, the store's own figures (SQLite: write queue, kept answers, WAL file;
// PostgreSQL: its pool) and the process's (metrics/process_stats.h).
//
// A scrape is open to everyone, also while access control is on, unless the endpoint was given
// the name of a token (CORVANE_METRICS_TOKEN): then only a request with "Authorization: Bearer"
// and the secret of a token of that name in force is answered, and every other one gets the
// content API's 401. While no token of that name is in force (none was made, or it was revoked),
// every scrape is refused: naming a token closes the endpoint, and no state of the tokens opens
// it.
//
// Thread safety: watch() once, before serving; then serve() and render() from any number of
// threads at once.
#pragma once

#include <string>
#include <vector>

#include "api/access_policy.h"
#include "db/database.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace corvane::metrics {

class Endpoint {
 public:
  // `database` and `access` must outlive the endpoint; `tokenName` empty: no token is needed.
  Endpoint(const db::Database& database, const api::AccessPolicy& access, std::string tokenName)
      : database_(database), access_(access), tokenName_(std::move(tokenName)) {}

  // The router whose routes label the requests (by their templates), and the server whose
  // connections are counted; both must outlive the endpoint. Without it, no request and no
  // connection is reported.
  void watch(const http::Router& router, const http::Server& server);

  // The handler of GET /metrics.
  void serve(http::ResponseWriter& response, const http::Request& request) const;

  // The exposition a scrape answers with.
  std::string render() const;

 private:
  bool admits(const http::Request& request) const;

  const db::Database& database_;
  const api::AccessPolicy& access_;
  const std::string tokenName_;
  // Set by watch(): for each route slot, the index of its template in templates_.
  std::vector<std::size_t> templateOfRoute_;
  std::vector<std::string> templates_;
  const http::Server* server_ = nullptr;
};

}  // namespace corvane::metrics
