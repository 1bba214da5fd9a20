#include "db/postgresql/pool.h"

#include <utility>

#include "db/postgresql/errors.h"

namespace corvane::db::postgresql {

Result<std::unique_ptr<Pool>> Pool::open(std::string_view location, bool prepareStatements) {
  Result<ConnectSettings> settings = parseLocation(location);
  if (!settings) return settings.error();
  settings->prepareStatements = prepareStatements;
  return std::unique_ptr<Pool>(new Pool(std::move(*settings)));
}

Status Pool::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return execOn(lease->connection(), query, args);
}

Result<Rows> Pool::QueryContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return queryOn(lease->connection(), query, args);
}

}  // namespace corvane::db::postgresql

template class corvane::db::ConnectionPool<corvane::db::postgresql::Connection,
                                           corvane::db::postgresql::ConnectSettings>;
