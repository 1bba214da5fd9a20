/*
 * Sends each statement down one of two paths: through the pipeline when LoopReads::here() gives
 * one, else over a connection leased for that statement alone. Both give the same result types, so
 * callers need not know which path was taken. forLoop() builds the per-loop objects behind the
 * first path.
 */
#include "db/postgresql/pool.h"

#include <utility>

#include "db/postgresql/errors.h"
#include "db/postgresql/loop_reads.h"
#include "db/postgresql/loop_writes.h"

namespace corvane::db::postgresql {

Result<std::unique_ptr<Pool>> Pool::open(std::string_view location, bool prepareStatements) {
  Result<ConnectSettings> settings = parseLocation(location);
  if (!settings) return settings.error();
  settings->prepareStatements = prepareStatements;
  return std::unique_ptr<Pool>(new Pool(std::move(*settings)));
}

std::shared_ptr<void> Pool::forLoop(boost::asio::io_context& loop, std::size_t writeConnections) {
  // Holds both under one shared_ptr<void>, which still runs this type's destructor. Members are
  // destroyed in reverse order, so writes go before reads.
  struct OfLoop {
    OfLoop(boost::asio::io_context& loop, const ConnectSettings& settings, std::size_t connections,
           const std::function<void()>& broke)
        : reads(loop, settings, broke), writes(loop, settings, connections, broke) {}
    LoopReads reads;
    LoopWrites writes;
  };
  return std::make_shared<OfLoop>(loop, settings(), writeConnections, [this] { dropIdle(); });
}

Status Pool::ExecContext(std::string_view query, std::span<const Arg> args) {
  if (Pipeline* pipeline = LoopReads::here()) {
    Result<ResultHandle> result = pipeline->exec(query, args);
    if (!result) return result.error();
    return Status::success();
  }
  // The lease is a local, so the connection stays held until execOn has returned its status.
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return execOn(lease->connection(), query, args);
}

Result<Rows> Pool::QueryContext(std::string_view query, std::span<const Arg> args) {
  if (Pipeline* pipeline = LoopReads::here()) {
    Result<ResultHandle> result = pipeline->exec(query, args);
    if (!result) return result.error();
    return Rows(std::move(*result));
  }
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return queryOn(lease->connection(), query, args);
}

}  // namespace corvane::db::postgresql

// Stands at global scope because an explicit instantiation must be in a namespace that encloses
// the template's own.
template class corvane::db::ConnectionPool<corvane::db::postgresql::Connection,
                                           corvane::db::postgresql::ConnectSettings>;
