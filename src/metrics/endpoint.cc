/*
 * Answers a metrics request with a text page built from the counters of the HTTP server, the
 * database store and the process. watch() comes first: it records the server and maps each route
 * to its path template, without a lock, so it must end before requests are served on other
 * threads. serve() then checks the caller and has render() gather every part anew, so no page is
 * kept between requests. Parts whose source is absent are left out of the page.
 */
#include "metrics/endpoint.h"

#include <algorithm>
#include <array>
#include <optional>

#include "api/answers.h"
#include "http/request_metrics.h"
#include "metrics/exposition.h"
#include "metrics/process_stats.h"

namespace corvane::metrics {
namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr std::string_view kUnroutedLabel = "unmatched";

// unit is how many of the recorded units make one of the exposed unit: kNanosPerSecond for times
// recorded in nanoseconds, 1 for plain counts.
template <std::size_t N>
void writeHistogram(Exposition& out, std::string_view name, std::span<const Label> labels,
                    const HistogramBounds<N>& bounds, const typename Histogram<N>::Totals& totals,
                    double unit) {
  out.histogram(name, labels, bounds, totals.counts, totals.sum, unit);
}

// Adds the per-route counters up by template before anything is written, because two routes of one
// template would otherwise yield two samples with the same labels.
void writeRequests(Exposition& out, const std::vector<std::string>& templates,
                   const std::vector<std::size_t>& templateOfRoute) {
  const http::RequestTotals totals = http::requestTotals();
  // Routes of one template (GET and PUT of "/api/content/{id}") are one route label; the slot
  // past the templates is the unmatched one.
  const std::size_t labels = templates.size() + 1;
  // A slot is a route's index in registration order. With routes GET A, PUT A and GET B,
  // templateOfRoute is {0, 0, 1}: slots 0 and 1 go to A, slot 2 to B, and slot 3 onwards to index
  // 2, the unmatched label.
  auto templateOf = [&](std::size_t slot) {
    return slot < templateOfRoute.size() ? templateOfRoute[slot] : templates.size();
  };
  auto routeLabel = [&](std::size_t label) -> std::string_view {
    return label < templates.size() ? std::string_view(templates[label]) : kUnroutedLabel;
  };
  using Counts =
      std::array<std::array<std::uint64_t, http::kStatusSlots>, http::kMethodLabels.size()>;
  std::vector<Counts> requests(labels, Counts{});
  std::vector<http::DurationHistogram::Totals> durations(labels);
  for (std::size_t slot = 0; slot < http::kRouteSlots; ++slot) {
    const std::size_t label = templateOf(slot);
    for (std::size_t method = 0; method < http::kMethodLabels.size(); ++method) {
      for (std::size_t status = 0; status < http::kStatusSlots; ++status) {
        requests[label][method][status] += totals.requests[slot][method][status];
      }
    }
    // Every slot's histogram has the same buckets, so adding them index by index gives the
    // histogram of the template as a whole.
    for (std::size_t i = 0; i < totals.durations[slot].counts.size(); ++i) {
      durations[label].counts[i] += totals.durations[slot].counts[i];
    }
    durations[label].sum += totals.durations[slot].sum;
  }

  out.family("corvane_http_requests_total", "counter",
             "Requests answered, by route template (\"unmatched\" for the requests no route "
             "served), method and status.");
  for (std::size_t label = 0; label < labels; ++label) {
    for (std::size_t method = 0; method < http::kMethodLabels.size(); ++method) {
      for (std::size_t status = 0; status < http::kStatusSlots; ++status) {
        const std::uint64_t count = requests[label][method][status];
        // A combination appears only once it has been counted; writing the zeros would give a
        // sample for each label, method and status.
        if (count == 0) continue;
        const std::string statusText = http::statusLabel(status);
        out.sample("corvane_http_requests_total",
                   {{"route", routeLabel(label)},
                    {"method", http::kMethodLabels[method]},
                    {"status", statusText}},
                   count);
      }
    }
  }
  out.family("corvane_http_request_duration_seconds", "histogram",
             "Time the route's handler took to answer, by route template (of the templates "
             "that answered a request).");
  // Stops before the unmatched label: those requests show in the counter above but get no duration
  // histogram.
  for (std::size_t label = 0; label < templates.size(); ++label) {
    const auto& counts = durations[label].counts;
    if (std::all_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n == 0; })) continue;
    const Label route[] = {{"route", templates[label]}};
    writeHistogram(out, "corvane_http_request_duration_seconds", route, http::kDurationBounds,
                   durations[label], kNanosPerSecond);
  }
}

void writeConnections(Exposition& out, const http::Server::ConnectionCounts& counts) {
  out.family("corvane_http_connections_open", "gauge", "Client connections open.");
  out.sample("corvane_http_connections_open", {}, static_cast<std::uint64_t>(counts.open));
  out.family("corvane_http_connections_in_flight", "gauge",
             "Client connections with a request begun and not yet answered in full (open and "
             "not idle between requests).");
  // The subtraction is unsigned, and relies on connectionCounts() capping idle at open so that it
  // cannot wrap. With 10 open and 7 idle it gives 3.
  out.sample("corvane_http_connections_in_flight", {},
             static_cast<std::uint64_t>(counts.open - counts.idle));
}

void writeSQLite(Exposition& out, const db::sqlite::Store& store) {
  using db::sqlite::WriteQueue;
  // Taken once, so the depth and both histograms below come from the same call.
  const WriteQueue::Stats writes = store.writeStats();
  out.family("corvane_sqlite_write_queue_depth", "gauge",
             "Writes queued for a commit or in the commit under way.");
  out.sample("corvane_sqlite_write_queue_depth", {}, static_cast<std::uint64_t>(writes.depth));
  out.family("corvane_sqlite_writes_per_commit", "histogram", "Writes that one commit took.");
  writeHistogram(out, "corvane_sqlite_writes_per_commit", {}, WriteQueue::kWritesPerCommitBounds,
                 writes.writesPerCommit, 1);
  out.family("corvane_sqlite_commit_duration_seconds", "histogram",
             "Time of a commit of the write queue, from its BEGIN IMMEDIATE to its COMMIT's end.");
  writeHistogram(out, "corvane_sqlite_commit_duration_seconds", {}, WriteQueue::kCommitTimeBounds,
                 writes.commitTime, kNanosPerSecond);
  // A store without an answer cache gives null here; its three families are then left out, so that
  // they don't read as a cache that is never hit.
  if (const db::sqlite::AnswerCache* answers = store.answers()) {
    const db::sqlite::AnswerCache::Stats kept = answers->stats();
    out.family("corvane_sqlite_answer_cache_hits_total", "counter",
               "Reads answered from the kept answers.");
    out.sample("corvane_sqlite_answer_cache_hits_total", {}, kept.hits);
    out.family("corvane_sqlite_answer_cache_misses_total", "counter",
               "Reads that found no kept answer.");
    out.sample("corvane_sqlite_answer_cache_misses_total", {}, kept.misses);
    out.family("corvane_sqlite_answer_cache_bytes", "gauge", "Bytes of the answers kept.");
    out.sample("corvane_sqlite_answer_cache_bytes", {}, static_cast<std::uint64_t>(kept.bytes));
  }
  // Without a size to report the family is missing, which a reader can tell apart from a WAL file
  // of 0 bytes.
  if (const std::optional<std::uint64_t> wal = store.walBytes()) {
    out.family("corvane_sqlite_wal_bytes", "gauge", "Size of the database's WAL file.");
    out.sample("corvane_sqlite_wal_bytes", {}, *wal);
  }
}

void writePostgreSQL(Exposition& out, db::postgresql::Store& store) {
  const db::PoolStats pool = store.pool().stats();
  // One row for each metric without labels; a new one needs only a row here, as the loop below
  // writes its family and sample.
  const struct {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    std::uint64_t value;
  } samples[] = {
      {"corvane_postgresql_pool_open_connections", "gauge",
       "Connections to PostgreSQL open, lent or idle.", pool.open},
      {"corvane_postgresql_pool_idle_connections", "gauge",
       "Connections to PostgreSQL waiting for reuse.", pool.idle},
      {"corvane_postgresql_pool_waiting_callers", "gauge",
       "Callers waiting for a connection to PostgreSQL to come back.", pool.waiting},
      {"corvane_postgresql_pool_connect_failures_total", "counter",
       "Attempts to open a connection to PostgreSQL that failed.", pool.failedOpens},
  };
  for (const auto& [name, type, help, value] : samples) {
    out.family(name, type, help);
    out.sample(name, {}, value);
  }
}

void writeProcess(Exposition& out) {
  const std::optional<ProcessStats> process = readProcessStats();
  // Without readings the whole process part is omitted rather than written as zeros, and the rest
  // of the page still stands.
  if (!process) return;
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", {}, process->cpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, process->residentBytes);
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", {}, process->virtualBytes);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, process->openFiles);
  // The limit is optional on its own: when there is none, only this family is left out.
  if (process->maxFiles) {
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, *process->maxFiles);
  }
  out.family("process_threads", "gauge", "Number of OS threads in the process.");
  out.sample("process_threads", {}, process->threads);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, process->startTimeSeconds);
}

}  // namespace

// Keeps a pointer to the server, which must therefore stay alive while pages are rendered, but
// copies the router's templates. A later call replaces what an earlier one recorded.
void Endpoint::watch(const http::Router& router, const http::Server& server) {
  server_ = &server;
  templates_.clear();
  templateOfRoute_.clear();
  for (const http::Router::RouteInfo& route : router.routes()) {
    // Routes past the bound get no entry, so writeRequests() puts any slot from there on under the
    // unmatched label.
    if (templateOfRoute_.size() == http::kMaxCountedRoutes) break;
    auto known = std::find(templates_.begin(), templates_.end(), route.path);
    // For a new template, known is the end, so the index equals the current size, just where
    // push_back then puts it: with two templates known, a third gets 2. The push comes last
    // because it may invalidate known.
    templateOfRoute_.push_back(static_cast<std::size_t>(known - templates_.begin()));
    if (known == templates_.end()) templates_.push_back(route.path);
  }
}

// With no token name configured everyone is admitted. Otherwise the request must authenticate for
// reading and carry the token of exactly that name: another valid token is refused, and so is a
// caller accepted without a token. The order of the tests keeps an absent caller or token from
// being dereferenced.
bool Endpoint::admits(const http::Request& request) const {
  if (tokenName_.empty()) return true;
  api::Outcome<api::Caller> caller = access_.authenticate(request, api::Operation::kRead);
  return caller && caller->token && caller->token->name == tokenName_;
}

void Endpoint::serve(http::ResponseWriter& response, const http::Request& request) const {
  // Each refusal gets the same 401, whether authentication failed or the token has another name,
  // and no counters are read for it.
  if (!admits(request)) {
    return api::answer(response, request, api::Failure{401, "Authentication required"});
  }
  response.header().set("Content-Type", kContentType);
  response.writeHeader(200);
  response.writeOwned(render());
}

std::string Endpoint::render() const {
  Exposition out;
  out.family("corvane_build_info", "gauge", "The server's version; always 1.");
  out.sample("corvane_build_info", {{"version", CORVANE_VERSION}}, std::uint64_t{1});
  writeRequests(out, templates_, templateOfRoute_);
  // Until watch() has run there is no server to ask, and both connection gauges read 0.
  writeConnections(
      out, server_ != nullptr ? server_->connectionCounts() : http::Server::ConnectionCounts());
  // Each accessor yields null when the database is not of its kind, so the store's own families
  // follow the backend in use.
  if (const db::sqlite::Store* sqlite = database_.sqlite()) writeSQLite(out, *sqlite);
  if (db::postgresql::Store* postgresql = database_.postgresql()) writePostgreSQL(out, *postgresql);
  writeProcess(out);
  return out.take();
}

}  // namespace corvane::metrics
