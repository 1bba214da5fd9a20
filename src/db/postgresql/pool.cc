#include "db/postgresql/pool.h"

#include <utility>

#include "db/postgresql/errors.h"

namespace corvane::db::postgresql {

Result<std::unique_ptr<Pool>> Pool::open(std::string_view location) {
  Result<ConnectSettings> settings = parseLocation(location);
  if (!settings) return settings.error();
  return std::unique_ptr<Pool>(new Pool(std::move(*settings)));
}

Pool::~Pool() { (void)close(); }

Status Pool::ping() {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  return Status::success();
}

Result<Transaction> Pool::begin() {
  Result<Lease> lease = acquire();
  if (!lease) return lease.error();
  if (Status begun = execOn(lease->connection(), "BEGIN", {}); !begun) return begun.error();
  return Transaction(*this, std::move(*lease));
}

Status Pool::close() {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  closed_ = true;
  open_ -= idle_.size();
  closing.swap(idle_);
  return Status::success();
}

bool Pool::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

PoolStats Pool::stats() const {
  MutexLock lock(mu_);
  return PoolStats{open_, idle_.size()};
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

Result<Lease> Pool::acquire() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      MutexLock lock(mu_);
      if (closed_) return closedError();
      if (idle_.empty()) {
        ++open_;  // counted before the slow connect, as the new connection is on its way
        break;
      }
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked outside the lock: it reads from the socket.
    if (conn->reusable()) return Lease(std::move(conn), *this);
    discard(std::move(conn));
  }

  Result<std::unique_ptr<Connection>> conn = Connection::open(settings_);
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (!conn) {
    --open_;
    return conn.error();
  }
  if (closed_) {  // closed while this connection was opening
    --open_;
    closing = std::move(*conn);
    return closedError();
  }
  return Lease(std::move(*conn), *this);
}

void Pool::giveBack(std::unique_ptr<Connection> conn) noexcept {
  // A "BEGIN" sent through ExecContext would otherwise stay open on an idle connection.
  if (!conn->broken() && conn->inTransaction()) (void)conn->exec("ROLLBACK");
  const bool reusable = conn->reusable();
  std::unique_ptr<Connection> closing;  // closed after the lock is released
  MutexLock lock(mu_);
  if (closed_ || !reusable || idle_.size() >= kMaxIdleConnections) {
    --open_;
    closing = std::move(conn);
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::discard(std::unique_ptr<Connection> conn) noexcept {
  {
    MutexLock lock(mu_);
    --open_;
  }
  conn.reset();
}

}  // namespace corvane::db::postgresql
