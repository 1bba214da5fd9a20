/*
 * Opens the pool from checked settings and runs single statements on leased connections.
 * ExecContext gives its lease back on return, while QueryContext hands it on to the row set.
 */
#include "db/sqlite/pool.h"

#include <utility>

#include "db/sqlite/errors.h"

namespace corvane::db::sqlite {

Result<std::unique_ptr<Pool>> Pool::open(std::string_view location) {
  Result<OpenSettings> settings = parseLocation(location);
  if (!settings) return settings.error();
  if (Status usable = checkUsable(*settings); !usable) return usable.error();
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Pool>(new Pool(std::move(*settings)));
}

Status Pool::ExecContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return lease->connection().exec(query, args);
}

Result<Rows> Pool::QueryContext(std::string_view query, std::span<const Arg> args) {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  // The lease moves into the row set, so the connection stays taken for as long as the Rows keeps
  // it.
  return Rows::open(std::move(*lease), query, args, &gate_);
}

CommitGate::Hold Pool::closeGateForCommit(const Connection& connection) {
  if (!connection.readersMeetCommits()) return CommitGate::Hold();
  return gate_.closeForCommit(std::chrono::milliseconds(settings().busyTimeoutMs));
}

}  // namespace corvane::db::sqlite

template class corvane::db::ConnectionPool<corvane::db::sqlite::Connection,
                                           corvane::db::sqlite::OpenSettings>;
